// The search provider routes: kinds and providers listed, providers added,
// changed, ordered and removed, with their API keys kept in the credential
// vault only. Every change empties the gateway's result cache.
#include <algorithm>

#include <boost/url/parse.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/searchapi/search_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchapi {

namespace {

constexpr size_t maxSearchProviders = 32;
constexpr size_t maxSearchCredentialBytes = 4096;
constexpr std::string_view localProviderID = "local";

struct providerCheckView {
  std::string Status;
  std::string Code;
  timex::Time CheckedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = providerCheckView;
    return std::make_tuple(field("status", &T::Status, omitempty), field("code", &T::Code, omitempty),
                           field("checkedAt", &T::CheckedAt));
  }
};

// A provider as the routes show it: never its key reference.
struct providerView {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  std::map<std::string, std::string> Settings;
  bool Enabled = false;
  int64_t Priority = 0;
  bool CredentialConfigured = false;
  std::optional<providerCheckView> LastCheck;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = providerView;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("kind", &T::Kind),
                           field("baseUrl", &T::BaseURL, omitempty), field("settings", &T::Settings, omitempty),
                           field("enabled", &T::Enabled), field("priority", &T::Priority),
                           field("credentialConfigured", &T::CredentialConfigured),
                           field("lastCheck", &T::LastCheck, omitempty), field("createdAt", &T::CreatedAt),
                           field("updatedAt", &T::UpdatedAt));
  }
};

providerView view_of(const domain::SearchProvider& p) {
  providerView v{p.ID,       p.Name,     p.Kind,     p.BaseURL, p.Settings, p.Enabled,
                 p.Priority, !p.CredentialRef.empty(), {}, p.CreatedAt, p.UpdatedAt};
  if (p.LastCheck) v.LastCheck = providerCheckView{p.LastCheck->Status, p.LastCheck->Code, p.LastCheck->CheckedAt};
  return v;
}

struct kindView {
  std::string Kind;
  std::string Name;
  bool RequiresKey = false;
  std::vector<std::string> Settings;
  std::vector<std::string> RequiredSettings;
  int64_t MaxLimit = 0;
  std::vector<std::string> Options;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = kindView;
    return std::make_tuple(field("kind", &T::Kind), field("name", &T::Name), field("requiresKey", &T::RequiresKey),
                           field("settings", &T::Settings, omitempty),
                           field("requiredSettings", &T::RequiredSettings, omitempty),
                           field("maxLimit", &T::MaxLimit), field("options", &T::Options));
  }
};

struct providerList {
  std::vector<providerView> Data;
  std::vector<kindView> Kinds;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("data", &providerList::Data), field("kinds", &providerList::Kinds));
  }
};

std::vector<kindView> searchProviderKinds() {
  std::vector<kindView> out;
  for (const auto& k : searchgateway::Kinds()) {
    kindView v{k.Kind, k.Name, k.RequiresKey, k.Settings, k.RequiredSettings, k.MaxLimit, {}};
    const auto& s = k.Supports;
    if (s.IncludeDomains || s.SiteOperator) v.Options.push_back("includeDomains");
    if (s.ExcludeDomains) v.Options.push_back("excludeDomains");
    if (s.Freshness) v.Options.push_back("freshness");
    if (s.Country) v.Options.push_back("country");
    if (s.Language) v.Options.push_back("language");
    if (s.SafeSearch) v.Options.push_back("safeSearch");
    if (s.Content) v.Options.push_back("content");
    out.push_back(std::move(v));
  }
  return out;
}

struct searchProviderInput {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  std::map<std::string, std::string> Settings;
  std::string Credential;
  std::optional<bool> Enabled;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = searchProviderInput;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("kind", &T::Kind),
                           field("baseUrl", &T::BaseURL), field("settings", &T::Settings),
                           field("credential", &T::Credential), field("enabled", &T::Enabled));
  }
};

struct searchProviderUpdate {
  std::optional<std::string> Name;
  std::optional<std::string> BaseURL;
  std::optional<std::map<std::string, std::string>> Settings;
  std::optional<std::string> Credential;
  bool ClearCredential = false;
  std::optional<bool> Enabled;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = searchProviderUpdate;
    return std::make_tuple(field("name", &T::Name), field("baseUrl", &T::BaseURL), field("settings", &T::Settings),
                           field("credential", &T::Credential), field("clearCredential", &T::ClearCredential),
                           field("enabled", &T::Enabled));
  }
};

struct orderInput {
  std::vector<std::string> IDs;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("ids", &orderInput::IDs)); }
};

bool valid_provider_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; });
}

bool valid_setting_value(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

bool valid_credential(std::string_view key) {
  return key.size() <= maxSearchCredentialBytes && key.find_first_of("\r\n") == std::string_view::npos;
}

std::map<std::string, std::string> trimSettings(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    auto value = textfmt::trimmed(v);
    if (value.empty()) continue;
    out[textfmt::trimmed(k)] = std::move(value);
  }
  return out;
}

std::string setting_of(const domain::SearchProvider& p, const std::string& name) {
  auto it = p.Settings.find(name);
  return it == p.Settings.end() ? "" : it->second;
}

// The first rule the record breaks, or "".
std::string validateSearchProvider(const domain::SearchProvider& p, const searchgateway::KindInfo& kind,
                                   bool has_key) {
  if (!valid_provider_id(p.ID)) return "Search provider ID must use lowercase letters, numbers, and hyphens.";
  if (p.Name.empty() || p.Name.size() > 100) {
    return "Search provider name is required and must be 100 characters or fewer.";
  }
  if (p.Kind == "searxng" && p.BaseURL.empty() && p.ID != localProviderID) {
    return "Enter the address of your SearXNG server.";
  }
  if (!p.BaseURL.empty()) {
    auto u = boost::urls::parse_uri(p.BaseURL);
    bool ok = u.has_value();
    if (ok) {
      auto scheme = textfmt::ascii_lower(u->scheme());
      ok = (scheme == "http" || scheme == "https") && u->has_authority() && !u->encoded_host().empty() &&
           !u->has_userinfo() && !u->has_query() && !u->has_fragment();
    }
    if (!ok) return "The address must be an http or https URL without a user name, query, or fragment.";
  }
  for (const auto& [name, value] : p.Settings) {
    if (std::find(kind.Settings.begin(), kind.Settings.end(), name) == kind.Settings.end()) {
      return "Search provider setting " + textfmt::quote(name) + " is not supported.";
    }
    if (!valid_setting_value(value)) return "Search provider setting " + textfmt::quote(name) + " is invalid.";
  }
  for (const auto& name : kind.RequiredSettings) {
    if (setting_of(p, name).empty()) return "Search provider setting " + textfmt::quote(name) + " is required.";
  }
  if (auto up = setting_of(p, "searchProvider"); !up.empty() && up != "ceramic" && up != "exa" && up != "linkup") {
    return "Cloudflare search provider must be ceramic, exa, or linkup.";
  }
  if (kind.RequiresKey && !has_key) return "Enter an API key for this search provider.";
  return "";
}

std::string generatedSearchProviderID(const std::string& kind, const std::vector<domain::SearchProvider>& stored) {
  auto taken = [&](const std::string& id) {
    if (id == localProviderID) return true;
    return std::any_of(stored.begin(), stored.end(), [&](const auto& p) { return p.ID == id; });
  };
  if (!taken(kind)) return kind;
  for (int n = 2;; ++n) {
    auto id = kind + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

int64_t nextSearchPriority(const std::vector<domain::SearchProvider>& stored) {
  int64_t top = 0;
  bool any = false;
  for (const auto& p : stored) {
    if (p.ID == localProviderID) continue;
    top = any ? std::max(top, p.Priority) : p.Priority;
    any = true;
  }
  return any ? top + 10 : 10;
}

boost::json::object searchProviderAuditMetadata(const domain::SearchProvider& p) {
  return {{"kind", p.Kind},
          {"enabled", p.Enabled},
          {"credentialConfigured", !p.CredentialRef.empty()},
          {"customAddress", !p.BaseURL.empty()}};
}

errs::Status storeSearchCredential(credentials::Vault& vault, const ctx::Context& c, const credentials::Ref& ref,
                                   const std::string& key) {
  auto secret = credentials::NewSecret(key);
  if (!secret) return errs::fail(secret.error());
  return vault.Store(c, ref, *secret);
}

}  // namespace

bool SearchAPI::requireSearchStore(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.Store && deps_.Gateway) return true;
  httpapi::writeAPIError(w, &r, 503, "SEARCH_GATEWAY_UNAVAILABLE", "The search gateway is unavailable.");
  return false;
}

std::optional<domain::SearchProvider> SearchAPI::findSearchProvider(http::ResponseWriter& w, const http::Request& r,
                                                                    const std::string& id) {
  if (!requireSearchStore(w, r)) return std::nullopt;
  if (!valid_provider_id(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Search provider ID is invalid.",
                           boost::json::object{{"providerId", id}});
    return std::nullopt;
  }
  auto found = deps_.Store->FindSearchProvider(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the search provider.");
    return std::nullopt;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "SEARCH_PROVIDER_NOT_FOUND", "Search provider was not found.",
                           boost::json::object{{"providerId", id}});
    return std::nullopt;
  }
  return **found;
}

void SearchAPI::writeProviderList(http::ResponseWriter& w, const http::Request& r) {
  auto all = deps_.Store->ListSearchProviders(r.context);
  if (!all) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list search providers.");
    return;
  }
  providerList out;
  for (const auto& p : *all) out.Data.push_back(view_of(p));
  out.Kinds = searchProviderKinds();
  httpapi::writeJSON(w, 200, out);
}

void SearchAPI::listSearchProviders(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  writeProviderList(w, r);
}

void SearchAPI::getSearchProvider(http::ResponseWriter& w, http::Request& r) {
  auto p = findSearchProvider(w, r, r.path_value("id"));
  if (!p) return;
  httpapi::writeJSON(w, 200, view_of(*p));
}

void SearchAPI::createSearchProvider(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  searchProviderInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid search provider.");
    return;
  }
  auto kind = searchgateway::Kind(in.Kind);
  if (!kind) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Search provider kind is not supported.",
                           boost::json::object{{"kind", in.Kind}});
    return;
  }
  auto stored = deps_.Store->ListSearchProviders(r.context);
  if (!stored) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to evaluate search providers.");
    return;
  }
  if (stored->size() >= maxSearchProviders) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "The search provider limit has been reached.",
                           boost::json::object{{"limit", maxSearchProviders}});
    return;
  }
  auto now = timex::now();
  domain::SearchProvider p;
  p.ID = textfmt::trimmed(in.ID);
  p.Name = textfmt::trimmed(in.Name);
  p.Kind = in.Kind;
  p.BaseURL = textfmt::trimmed(in.BaseURL);
  p.Settings = trimSettings(in.Settings);
  p.Priority = nextSearchPriority(*stored);
  p.CreatedAt = now;
  p.UpdatedAt = now;
  p.Enabled = in.Enabled.value_or(true);
  if (p.ID.empty()) p.ID = generatedSearchProviderID(p.Kind, *stored);
  if (p.Name.empty()) p.Name = kind->Name;
  if (p.ID == localProviderID) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "This search provider ID is reserved.",
                           boost::json::object{{"providerId", p.ID}});
    return;
  }
  if (std::any_of(stored->begin(), stored->end(), [&](const auto& s) { return s.ID == p.ID; })) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "A search provider with this ID already exists.",
                           boost::json::object{{"providerId", p.ID}});
    return;
  }
  auto key = textfmt::trimmed(in.Credential);
  if (!valid_credential(key)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "The API key is too long or has line breaks.");
    return;
  }
  if (auto msg = validateSearchProvider(p, *kind, !key.empty()); !msg.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", msg);
    return;
  }
  auto ref = credentials::SearchProviderRef(p.ID);
  if (!key.empty()) {
    if (!deps_.Vault || !storeSearchCredential(*deps_.Vault, r.context, ref, key)) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to save the search provider key.");
      return;
    }
    p.CredentialRef = ref;
    p.CredentialConfigured = true;
  }
  if (auto st = deps_.Store->PutSearchProvider(r.context, p); !st) {
    if (!key.empty()) (void)deps_.Vault->Delete(r.context, ref);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the search provider.");
    return;
  }
  server_.recordAuditEvent(r, "search_provider.created", "search_provider", p.ID, searchProviderAuditMetadata(p));
  deps_.Gateway->ForgetCache();
  httpapi::writeJSON(w, 201, view_of(p));
}

void SearchAPI::updateSearchProvider(http::ResponseWriter& w, http::Request& r) {
  auto found = findSearchProvider(w, r, r.path_value("id"));
  if (!found) return;
  const auto& old = *found;
  searchProviderUpdate in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid search provider update.");
    return;
  }
  if (!in.Name && !in.BaseURL && !in.Settings && !in.Credential && !in.Enabled && !in.ClearCredential) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Search provider update has no changes.");
    return;
  }
  if (old.ID == localProviderID && (in.BaseURL || in.Settings || in.Credential || in.ClearCredential)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Local search can only be renamed, turned on, or turned off.");
    return;
  }
  auto kind = searchgateway::Kind(old.Kind).value_or(searchgateway::KindInfo{});
  domain::SearchProvider p = old;
  if (in.Name) p.Name = textfmt::trimmed(*in.Name);
  if (in.BaseURL) p.BaseURL = textfmt::trimmed(*in.BaseURL);
  if (in.Settings) p.Settings = trimSettings(*in.Settings);
  if (in.Enabled) p.Enabled = *in.Enabled;
  auto key = in.Credential ? textfmt::trimmed(*in.Credential) : std::string();
  if (!valid_credential(key)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "The API key is too long or has line breaks.");
    return;
  }
  bool destination_changed =
      p.BaseURL != old.BaseURL || setting_of(p, "accountId") != setting_of(old, "accountId");
  bool had_key = !old.CredentialRef.empty();
  if (destination_changed && had_key && key.empty() && !in.ClearCredential) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Enter the key again when you change the address or account.");
    return;
  }
  bool keep_key = had_key && !in.ClearCredential && key.empty() && !destination_changed;
  if (auto msg = validateSearchProvider(p, kind, !key.empty() || keep_key); !msg.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", msg);
    return;
  }
  auto ref = credentials::SearchProviderRef(p.ID);
  // The key the vault held before, put back when the record cannot be saved:
  // a failed change never leaves the new key behind.
  std::optional<credentials::Secret> previous;
  if (!key.empty()) {
    if (deps_.Vault) {
      if (auto prior = deps_.Vault->Resolve(r.context, ref)) previous = *prior;
    }
    if (!deps_.Vault || !storeSearchCredential(*deps_.Vault, r.context, ref, key)) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to save the search provider key.");
      return;
    }
    p.CredentialRef = ref;
    p.CredentialConfigured = true;
  } else if (in.ClearCredential) {
    p.CredentialRef.clear();
    p.CredentialConfigured = false;
  }
  if (in.BaseURL || in.Settings || in.Credential || in.ClearCredential) p.LastCheck.reset();
  p.UpdatedAt = timex::now();
  if (auto st = deps_.Store->PutSearchProvider(r.context, p); !st) {
    if (!key.empty()) {
      auto restored = previous ? deps_.Vault->Store(r.context, ref, *previous) : deps_.Vault->Delete(r.context, ref);
      if (!restored) logging::warn("search provider key restore failed", {{"providerId", p.ID}});
    }
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to update the search provider.");
    return;
  }
  // A cleared key leaves the vault too.
  if (had_key && p.CredentialRef.empty() && deps_.Vault) {
    if (auto st = deps_.Vault->Delete(r.context, old.CredentialRef); !st && !credentials::IsNotFound(st.error())) {
      logging::warn("cleared search provider key cleanup failed", {{"providerId", p.ID}});
    }
  }
  server_.recordAuditEvent(r, "search_provider.updated", "search_provider", p.ID, searchProviderAuditMetadata(p));
  deps_.Gateway->ForgetCache();
  httpapi::writeJSON(w, 200, view_of(p));
}

void SearchAPI::deleteSearchProvider(http::ResponseWriter& w, http::Request& r) {
  auto found = findSearchProvider(w, r, r.path_value("id"));
  if (!found) return;
  if (found->ID == localProviderID) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Local search cannot be removed. Turn it off instead.",
                           boost::json::object{{"providerId", found->ID}});
    return;
  }
  if (auto st = deps_.Store->DeleteSearchProvider(r.context, found->ID); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove the search provider.");
    return;
  }
  if (!found->CredentialRef.empty() && deps_.Vault) {
    if (auto st = deps_.Vault->Delete(r.context, found->CredentialRef); !st && !credentials::IsNotFound(st.error())) {
      logging::warn("deleted search provider key cleanup failed", {{"providerId", found->ID}});
    }
  }
  server_.recordAuditEvent(r, "search_provider.deleted", "search_provider", found->ID,
                           searchProviderAuditMetadata(*found));
  deps_.Gateway->ForgetCache();
  w.write_header(204);
}

void SearchAPI::orderSearchProviders(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  orderInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must list provider IDs.");
    return;
  }
  auto stored = deps_.Store->ListSearchProviders(r.context);
  if (!stored) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list search providers.");
    return;
  }
  std::vector<std::string> want = in.IDs, have;
  for (const auto& p : *stored) have.push_back(p.ID);
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  if (want != have) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "List every search provider ID once.");
    return;
  }
  if (auto st = deps_.Store->OrderSearchProviders(r.context, in.IDs, timex::now()); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the search provider order.");
    return;
  }
  server_.recordAuditEvent(r, "search_provider.reordered", "search_provider", "",
                           boost::json::object{{"count", in.IDs.size()}});
  deps_.Gateway->ForgetCache();
  writeProviderList(w, r);
}

}  // namespace halyx::searchapi
