// Provider routes: list, read, create or replace, delete and check providers,
// and the control model list. Secrets live in the vault; a provider record
// holds a credential reference, and vault changes made before a store write
// are undone when the write fails.
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <set>

#include <locale.h>

#include <boost/url/parse.hpp>

#include "internal/credentials/credentials.h"
#include "internal/controlapi/control_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/cloud.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::controlapi {

namespace controlproviders {

namespace json = boost::json;

inline constexpr std::string_view kManagedCredentialRef = "credential://service:cliproxy/api-key";

struct putProviderRequest {
  std::string ID;
  bool CreateOnly = false;
  std::string Name;
  std::string Kind;
  std::string Scope;
  std::string BaseURL;
  std::optional<bool> Enabled;
  std::optional<bool> AutoProxyModels;
  std::optional<json::value> ModelSelection;
  std::optional<std::string> LocalityOverride;
  bool ClearLocalityOverride = false;
  std::optional<std::string> Credential;
  bool ClearCredential = false;
  std::optional<json::object> Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = putProviderRequest;
    return std::make_tuple(field("id", &P::ID), field("createOnly", &P::CreateOnly), field("name", &P::Name),
                           field("kind", &P::Kind), field("scope", &P::Scope), field("baseUrl", &P::BaseURL),
                           field("enabled", &P::Enabled), field("autoProxyModels", &P::AutoProxyModels),
                           field("modelSelection", &P::ModelSelection),
                           field("localityOverride", &P::LocalityOverride),
                           field("clearLocalityOverride", &P::ClearLocalityOverride),
                           field("credential", &P::Credential), field("clearCredential", &P::ClearCredential),
                           field("metadata", &P::Metadata));
  }
};

struct providerActionRequest {
  std::string Action;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("action", &providerActionRequest::Action)); }
};

struct ProviderList {
  std::vector<domain::Provider> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &ProviderList::Data)); }
};

struct ModelList {
  std::vector<domain::Model> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &ModelList::Data)); }
};

// The provider view with "credentialCleared" when the write removed the secret.
struct ProviderMutation {
  domain::Provider Provider;
  bool CredentialCleared = false;
  void to_json(jsonx::Writer& w) const {
    std::string view = jsonx::encode(Provider);
    if (CredentialCleared) {
      view.pop_back();  // the closing brace
      view += view.size() > 1 ? ",\"credentialCleared\":true}" : "\"credentialCleared\":true}";
    }
    w.raw(view);
  }
};

// The text as an absolute URL with a non-empty host; the view refers to text.
// Unicode simple case folding of one rune, through the C.UTF-8 tables.
char32_t fold_rune(char32_t r) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (loc == static_cast<locale_t>(0)) return r;
  auto up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(up), loc));
}

std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = textfmt::decode_rune(s, i);
    out.push_back(fold_rune(r));
    i += n;
  }
  return out;
}

json::value one_detail(std::string_view key, std::string_view value) {
  json::object o;
  o[key] = json::string(value);
  return o;
}

void write_invalid_provider_id(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Provider ID must use letters, numbers, dots, underscores, or hyphens.",
                one_detail("providerId", id));
}

// The stored provider a route names; answers 500 when the lookup failed and
// 404 when there is no such provider, and then gives nothing.
std::optional<domain::Provider> found_provider_or_answer(http::ResponseWriter& w, const http::Request& r,
                                                         std::string_view id,
                                                         errs::Result<std::optional<domain::Provider>> found) {
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return std::nullopt;
  }
  if (!*found) httpapi::writeAPIError(w, &r, 404, "PROVIDER_NOT_FOUND", "Provider was not found.", one_detail("providerId", id));
  return std::move(*found);
}

// What the vault held under a reference before a change.
struct providerCredentialRollback {
  std::string ref;
  credentials::Secret secret;
  bool hadValue = false;
};

errs::Result<providerCredentialRollback> snapshot_credential(credentials::Vault& vault, const ctx::Context& c,
                                                             const std::string& ref) {
  auto got = vault.Resolve(c, ref);
  if (got) return providerCredentialRollback{ref, *got, true};
  if (credentials::IsNotFound(got.error())) return providerCredentialRollback{ref, {}, false};
  return errs::fail(got.error());
}

errs::Status restore_credential(credentials::Vault& vault, const ctx::Context& c,
                                const providerCredentialRollback& rb) {
  if (rb.hadValue) return vault.Store(c, rb.ref, rb.secret);
  auto st = vault.Delete(c, rb.ref);
  if (!st && credentials::IsNotFound(st.error())) return {};
  return st;
}

// The earlier value is kept as pending before the vault changes, so a crash
// before the record is written is undone at the next start; the caller ends
// the pending change (finish_credential) once the record is written or the
// change undone.
errs::Status begin_credential_change(credentials::PendingChanges& pending, const ctx::Context& c,
                                     const providerCredentialRollback& rb) {
  return pending.Begin(c, rb.ref, rb.hadValue ? std::optional(rb.secret) : std::nullopt);
}

errs::Result<providerCredentialRollback> store_credential(credentials::Vault& vault,
                                                          credentials::PendingChanges& pending,
                                                          const ctx::Context& c, const std::string& ref,
                                                          const std::string& value) {
  auto rb = snapshot_credential(vault, c, ref);
  if (!rb) return errs::fail(rb.error());
  auto secret = credentials::NewSecret(value);
  if (!secret) return errs::fail(secret.error());
  if (auto st = begin_credential_change(pending, c, *rb); !st) return errs::fail(st.error());
  if (auto st = vault.Store(c, ref, *secret); !st) {
    if (restore_credential(vault, c, *rb)) (void)pending.Done(c, ref);
    return errs::fail(st.error());
  }
  return *rb;
}

errs::Result<std::optional<providerCredentialRollback>> delete_credential(credentials::Vault& vault,
                                                                          credentials::PendingChanges& pending,
                                                                          const ctx::Context& c,
                                                                          const std::string& ref) {
  using Out = std::optional<providerCredentialRollback>;
  if (ref == kManagedCredentialRef) return Out();
  auto rb = snapshot_credential(vault, c, ref);
  if (!rb) return errs::fail(rb.error());
  if (auto st = begin_credential_change(pending, c, *rb); !st) return errs::fail(st.error());
  if (auto st = vault.Delete(c, ref); !st && !credentials::IsNotFound(st.error())) {
    if (restore_credential(vault, c, *rb)) (void)pending.Done(c, ref);
    return errs::fail(st.error());
  }
  return Out(*rb);
}

// Ends a pending change: after the record was written (the change stands) or
// after a failed write was undone. A failure leaves the change to be undone
// at the next start, so the caller must not report success.
errs::Status finish_credential(credentials::PendingChanges& pending, const ctx::Context& c,
                               const std::optional<providerCredentialRollback>& rb) {
  if (!rb) return {};
  return pending.Done(c, rb->ref);
}

bool route_pack_uses(const domain::RoutePack& p, const std::set<std::string, std::less<>>& ids) {
  if (ids.contains(p.FallbackModelID)) return true;
  for (const auto& [family, id] : p.EndpointFallbackModelIDs) {
    if (ids.contains(id)) return true;
  }
  for (const auto& route : p.Routes) {
    if (ids.contains(route.TargetModelID)) return true;
  }
  for (const auto& rule : p.Rules) {
    if (ids.contains(rule.Then.Target)) return true;
  }
  if (p.DataProtection && p.DataProtection->PrivateTarget && ids.contains(p.DataProtection->PrivateTarget->ModelID)) {
    return true;
  }
  return false;
}

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(json::string(s));
  return a;
}

// The first model of the provider that lists an endpoint family the kind
// does not serve: (model id, family); nullopt when there is none.
errs::Result<std::optional<std::pair<std::string, std::string>>> first_model_with_unsupported_endpoint(
    store::Reader& st, const ctx::Context& c, std::string_view provider_id, std::string_view provider_kind) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  auto models = st.ListModels(c);
  if (!models) return errs::fail(models.error());
  for (const auto& m : *models) {
    if (m.ProviderID != provider_id) continue;
    for (const auto& family : m.EndpointFamilies) {
      if (!providers::KindServesEndpoint(provider_kind, family)) return Found(std::pair(m.ID, std::string(family)));
    }
  }
  return Found();
}

}  // namespace controlproviders

// ---- helpers offered to other route families

domain::Provider providerForResponse(const domain::Provider& provider) {
  domain::Provider out = provider;
  out.Locality = providers::ProviderLocality(provider);
  out.CredentialConfigured = !provider.CredentialRef.empty();
  out.CredentialRef.clear();
  if (out.Kind == "cluster") out.BaseURL.clear();
  return out;
}

std::vector<domain::Provider> providersForResponse(const std::vector<domain::Provider>& list) {
  std::vector<domain::Provider> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(providerForResponse(p));
  return out;
}

bool sameProviderName(std::string_view a, std::string_view b) {
  return controlproviders::folded(textfmt::trim_space(a)) == controlproviders::folded(textfmt::trim_space(b));
}

std::vector<domain::Model> withoutSmartRouteClassifierModels(const std::vector<domain::Model>& models) {
  std::vector<domain::Model> out;
  for (const auto& m : models) {
    if (!jobmeta::is_router_model_id(m.ID)) out.push_back(m);
  }
  return out;
}

bool providerCredentialTrustTargetChanged(const domain::Provider& stored, const domain::Provider& next) {
  if (stored.Kind != next.Kind) return true;
  return canonicalCredentialTarget(stored.BaseURL) != canonicalCredentialTarget(next.BaseURL);
}

errs::Result<std::vector<std::string>> modelIDsForProvider(store::Reader& st, const ctx::Context& c,
                                                           std::string_view provider_id) {
  auto models = st.ListModels(c);
  if (!models) return errs::fail(models.error());
  std::vector<std::string> ids;
  for (const auto& m : *models) {
    if (m.ProviderID == provider_id) ids.push_back(m.ID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

errs::Result<std::vector<std::string>> presetSlugsForModels(store::Reader& st, const ctx::Context& c,
                                                            const std::vector<std::string>& model_ids) {
  if (model_ids.empty()) return std::vector<std::string>{};
  std::set<std::string, std::less<>> ids(model_ids.begin(), model_ids.end());
  auto presets = st.ListPresets(c);
  if (!presets) return errs::fail(presets.error());
  std::vector<std::string> slugs;
  for (const auto& p : *presets) {
    bool uses = ids.contains(p.ModelID) || (p.Acceleration && !p.Acceleration->DraftModelID.empty() &&
                                            ids.contains(p.Acceleration->DraftModelID));
    if (uses) slugs.push_back(p.Slug);
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

std::vector<std::string> routePackSlugsForModels(const std::vector<domain::RoutePack>& packs,
                                                 const std::vector<std::string>& model_ids) {
  std::set<std::string, std::less<>> ids(model_ids.begin(), model_ids.end());
  std::vector<std::string> slugs;
  if (ids.empty()) return slugs;
  for (const auto& p : packs) {
    if (controlproviders::route_pack_uses(p, ids)) slugs.push_back(p.Slug);
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

errs::Result<providerModelDependencies> modelDependenciesForModelIDs(store::Reader& st, const ctx::Context& c,
                                                                     const std::vector<std::string>& model_ids) {
  providerModelDependencies out;
  out.modelIDs = model_ids;
  if (model_ids.empty()) return out;
  auto presets = presetSlugsForModels(st, c, model_ids);
  if (!presets) return errs::fail(presets.error());
  auto packs = st.ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  auto* pools = dynamic_cast<store::InferencePoolReader*>(&st);
  if (!pools) return errs::fail("inference pool storage is unavailable");
  auto listed = pools->ListInferencePools(c);
  if (!listed) return errs::fail(listed.error());
  std::set<std::string, std::less<>> ids(model_ids.begin(), model_ids.end());
  std::vector<std::string> pool_slugs;
  for (const auto& pool : *listed) {
    bool uses = std::any_of(pool.Targets.begin(), pool.Targets.end(),
                            [&](const domain::InferenceTarget& t) { return ids.contains(t.ModelID); });
    if (uses) pool_slugs.push_back(pool.Slug);
  }
  std::sort(pool_slugs.begin(), pool_slugs.end());
  out.presetSlugs = std::move(*presets);
  out.routePackSlugs = routePackSlugsForModels(*packs, model_ids);
  out.inferencePoolSlugs = std::move(pool_slugs);
  return out;
}

errs::Result<providerModelDependencies> modelDependenciesForProvider(store::Reader& st, const ctx::Context& c,
                                                                     std::string_view provider_id) {
  auto ids = modelIDsForProvider(st, c, provider_id);
  if (!ids) return errs::fail(ids.error());
  return modelDependenciesForModelIDs(st, c, *ids);
}

// ---- handlers

std::mutex& ControlAPI::credentialLock(const std::string& ref) {
  std::lock_guard lock(credentialLocksMu_);
  auto& slot = credentialLocks_[ref];
  if (!slot) slot = std::make_shared<std::mutex>();
  return *slot;
}

void ControlAPI::listProviders(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.Store->ListProviders(r.context);
  if (!list) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list providers.");
    return;
  }
  httpapi::writeJSON(w, 200, controlproviders::ProviderList{providersForResponse(*list)});
}

void ControlAPI::listControlModels(http::ResponseWriter& w, http::Request& r) {
  auto models = deps_.Store->ListModels(r.context);
  auto provs = deps_.Store->ListProviders(r.context);
  if (!models || !provs) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list models.");
    return;
  }
  std::map<std::string, domain::Provider, std::less<>> taking_part;
  for (const auto& p : *provs) {
    if (providers::IsPublicProviderKind(p.Kind)) taking_part.emplace(p.ID, p);
  }
  std::string provider_id = r.query_value("provider_id");
  std::vector<domain::Model> list;
  for (auto& m : withoutSmartRouteClassifierModels(*models)) {
    if (!taking_part.contains(m.ProviderID)) continue;
    if (!provider_id.empty() && m.ProviderID != provider_id) continue;
    list.push_back(std::move(m));
  }
  if (r.query_value("include_discovered") == "true" && deps_.ProviderState) {
    std::set<std::string, std::less<>> known;
    for (const auto& m : list) known.insert(m.ID);
    for (const auto& [id, p] : taking_part) {
      if (!provider_id.empty() && id != provider_id) continue;
      domain::Provider forced = p;
      forced.AutoProxyModels = true;
      for (auto& m : withoutSmartRouteClassifierModels(deps_.ProviderState->AutoProxyModelsForProvider(r.context, forced))) {
        if (!known.contains(m.ID)) list.push_back(std::move(m));
      }
    }
  }
  for (auto& m : list) {
    // A model may leave the machine when its provider is not local.
    auto it = taking_part.find(m.ProviderID);
    m.CanLeaveMachine = it == taking_part.end() || !providers::IsLocalProvider(it->second);
  }
  httpapi::writeJSON(w, 200, controlproviders::ModelList{std::move(list)});
}

void ControlAPI::getProvider(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  if (!validProviderID(id)) {
    controlproviders::write_invalid_provider_id(w, r, id);
    return;
  }
  auto found = controlproviders::found_provider_or_answer(w, r, id, deps_.Store->FindProvider(r.context, id));
  if (!found) return;
  httpapi::writeJSON(w, 200, providerForResponse(*found));
}

// ---- writing a provider

// What one provider write has read and decided so far.
struct ControlAPI::providerPut {
  std::string id;
  controlproviders::putProviderRequest req;
  std::string scope;
  std::string baseURL;
  bool credentialForbidden = false;
  bool creating = false;
  domain::Provider stored;
  domain::Provider next;
};

// The vault steps of one write: how to undo them, whether the secret went,
// and the lock of the credential reference, held until the record is saved.
struct ControlAPI::providerCredentialOutcome {
  std::optional<controlproviders::providerCredentialRollback> rollback;
  bool cleared = false;
  std::unique_lock<std::mutex> vaultLock;
};

namespace controlproviders {

void write_bad_provider(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                        std::optional<json::value> details = std::nullopt) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

}  // namespace controlproviders

void ControlAPI::putProvider(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  if (!validProviderID(id)) {
    controlproviders::write_invalid_provider_id(w, r, id);
    return;
  }
  auto put = readProviderPut(w, r, id);
  if (!put || !checkProviderConflicts(w, r, *put) || !buildNextProvider(w, r, *put) ||
      !applyProviderModelSelection(w, r, *put)) {
    return;
  }
  auto credential = applyProviderCredential(w, r, *put);
  if (!credential) return;
  saveProvider(w, r, *put, std::move(*credential));
}

// Every field of the body is checked before anything is read or written, so
// a refused write leaves the vault and the store as they were.
std::optional<ControlAPI::providerPut> ControlAPI::readProviderPut(http::ResponseWriter& w, http::Request& r,
                                                                   const std::string& id) {
  using namespace controlproviders;
  providerPut put;
  put.id = id;
  putProviderRequest& req = put.req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid provider object.");
    return std::nullopt;
  }
  auto bad = [&](std::string_view message, std::optional<json::value> details = std::nullopt) {
    write_bad_provider(w, r, message, std::move(details));
    return std::nullopt;
  };
  if (!req.ID.empty() && req.ID != id) {
    return bad("Provider ID in path and body must match.", json::object{{"pathId", id}, {"bodyId", req.ID}});
  }
  if (req.Credential && req.ClearCredential) return bad("Use credential or clearCredential, not both.");
  if (req.LocalityOverride && req.ClearLocalityOverride) {
    return bad("Use localityOverride or clearLocalityOverride, not both.");
  }
  if (req.LocalityOverride && *req.LocalityOverride != "local" && *req.LocalityOverride != "cloud") {
    return bad("Provider locality override must be local or cloud.", one_detail("localityOverride", *req.LocalityOverride));
  }
  if (textfmt::trim_space(req.Name).empty()) return bad("Provider name is required.");
  if (!providers::IsPublicProviderKind(req.Kind)) return bad("Provider kind is not supported.", one_detail("kind", req.Kind));
  put.credentialForbidden = providers::CredentialPolicy(req.Kind) == providers::CredentialForbidden;
  if (req.Credential && put.credentialForbidden) {
    return bad("Provider kind does not accept credentials.", one_detail("kind", req.Kind));
  }
  put.scope = req.Scope.empty() ? "local" : req.Scope;
  if (put.scope != "local" && put.scope != "team" && put.scope != "account") {
    return bad("Provider scope is not supported.", one_detail("scope", put.scope));
  }
  auto [base_url, url_ok] = normalizeProviderBaseURL(req.BaseURL);
  if (!url_ok) {
    return bad("Provider base URL must be an HTTP or HTTPS URL with scheme and host.", one_detail("field", "baseUrl"));
  }
  put.baseURL = std::move(base_url);
  if (req.Metadata) {
    json::value meta(*req.Metadata);
    if (httpapi::rejectSecretFields(w, r, "metadata", &meta)) return std::nullopt;
  }
  return put;
}

// Ids and names are unique among providers, and a kind may change only while
// the provider's models list endpoint families the new kind serves.
bool ControlAPI::checkProviderConflicts(http::ResponseWriter& w, http::Request& r, providerPut& put) {
  using namespace controlproviders;
  const putProviderRequest& req = put.req;
  auto stored_found = deps_.Store->FindProvider(r.context, put.id);
  if (!stored_found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return false;
  }
  put.creating = !stored_found->has_value();
  put.stored = put.creating ? domain::Provider{} : **stored_found;
  if (!put.creating && req.CreateOnly) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Provider ID is already in use.", one_detail("providerId", put.id));
    return false;
  }
  if (put.creating || !sameProviderName(req.Name, put.stored.Name)) {
    auto all = deps_.Store->ListProviders(r.context);
    if (!all) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect providers.");
      return false;
    }
    for (const auto& p : *all) {
      if (p.ID != put.id && sameProviderName(p.Name, req.Name)) {
        httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Provider name is already in use.",
                               json::object{{"providerName", p.Name}, {"conflictingProviderId", p.ID}});
        return false;
      }
    }
  }
  if (!put.creating && put.stored.Kind != req.Kind) {
    auto hit = first_model_with_unsupported_endpoint(*deps_.Store, r.context, put.id, req.Kind);
    if (!hit) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect provider models.");
      return false;
    }
    if (*hit) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE",
                             "Provider kind cannot change while existing models advertise unsupported endpoint families.",
                             json::object{{"providerId", put.id}, {"kind", req.Kind}, {"modelId", (*hit)->first},
                                          {"endpoint", (*hit)->second}});
      return false;
    }
  }
  return true;
}

// The record to save: the request's fields over the stored ones, with the
// base URL a cloud kind derives from its metadata.
bool ControlAPI::buildNextProvider(http::ResponseWriter& w, http::Request& r, providerPut& put) {
  const controlproviders::putProviderRequest& req = put.req;
  const domain::Provider& stored = put.stored;
  domain::Provider& next = put.next;
  next.ID = put.id;
  next.Name = req.Name;
  next.Kind = req.Kind;
  next.Scope = put.scope;
  next.BaseURL = put.baseURL;
  next.Enabled = req.Enabled ? *req.Enabled : (put.creating ? true : stored.Enabled);
  next.AutoProxyModels = req.AutoProxyModels ? *req.AutoProxyModels : (put.creating ? true : stored.AutoProxyModels);
  if (req.ClearLocalityOverride) {
    next.LocalityOverride.clear();
  } else if (req.LocalityOverride) {
    next.LocalityOverride = *req.LocalityOverride;
  } else {
    next.LocalityOverride = stored.LocalityOverride;
  }
  next.CredentialRef = stored.CredentialRef;
  next.Metadata = req.Metadata ? *req.Metadata : stored.Metadata;
  if (next.Kind == "bedrock" || next.Kind == "azure") {
    auto resolved = providers::CloudProviderBaseURL(next);
    if (!resolved) {
      controlproviders::write_bad_provider(w, r, resolved.error().message());
      return false;
    }
    next.BaseURL = *resolved;
    if (next.Kind == "azure") {
      if (auto names = providers::AzureDeploymentNames(next); !names) {
        controlproviders::write_bad_provider(w, r, names.error().message());
        return false;
      }
    }
  }
  if (next.Kind == "bedrock") {
    const json::object& meta = req.Metadata ? *req.Metadata : stored.Metadata;
    std::optional<std::string_view> cred;
    if (req.Credential) cred = *req.Credential;
    if (auto st = providers::ValidateBedrockProviderCredential(stored, meta, cred); !st) {
      controlproviders::write_bad_provider(w, r, st.error().message());
      return false;
    }
  }
  return true;
}

// The models the provider offers: the request's selection, else the stored
// one, each model one of this provider's.
bool ControlAPI::applyProviderModelSelection(http::ResponseWriter& w, http::Request& r, providerPut& put) {
  const controlproviders::putProviderRequest& req = put.req;
  std::optional<domain::ProviderModelSelection> selection;
  if (req.ModelSelection && !req.ModelSelection->is_null()) {
    domain::ProviderModelSelection sel;
    const json::value& v = *req.ModelSelection;
    bool ok = v.is_object();
    if (ok) {
      const json::object& o = v.get_object();
      for (const auto& kv : o) ok = ok && (kv.key() == "mode" || kv.key() == "modelIds");
      const json::value* mode = o.if_contains("mode");
      if (mode && !mode->is_string()) ok = false;
      if (ok && mode) sel.Mode = std::string(mode->get_string());
      if (const json::value* ids = o.if_contains("modelIds"); ok && ids && !ids->is_null()) {
        if (!ids->is_array()) ok = false;
        for (const auto& e : ok ? ids->get_array() : json::array{}) {
          if (!e.is_string()) {
            ok = false;
            break;
          }
          sel.ModelIDs.emplace_back(e.get_string());
        }
      }
    }
    if (!ok) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid provider object.");
      return false;
    }
    selection = std::move(sel);
  } else if (!put.creating) {
    selection = put.stored.ModelSelection();
  }
  if (!selection) return true;
  if (selection->Mode != "all" && selection->Mode != "custom") {
    controlproviders::write_bad_provider(w, r, "Choose all or custom models.");
    return false;
  }
  for (const auto& model_id : selection->ModelIDs) {
    if (!domain::IsValidModelID(model_id)) {
      controlproviders::write_bad_provider(w, r, "Choose models from this provider.");
      return false;
    }
    if (model_id.starts_with(put.id + "/")) continue;
    auto m = deps_.Store->FindModel(r.context, model_id);
    if (!m) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to verify selected models.");
      return false;
    }
    if (!*m || (*m)->ProviderID != put.id) {
      controlproviders::write_bad_provider(w, r, "Choose models from this provider.");
      return false;
    }
  }
  json::object meta = put.next.Metadata;
  meta["modelSelection"] = jsonx::parse(jsonx::encode(*selection)).value();
  put.next.Metadata = std::move(meta);
  return true;
}

// The secret to keep, replace or drop. The vault steps of one reference are
// serialised across concurrent writes, from the snapshot to the store write,
// so two writes cannot restore each other's secrets.
std::optional<ControlAPI::providerCredentialOutcome> ControlAPI::applyProviderCredential(http::ResponseWriter& w,
                                                                                          http::Request& r,
                                                                                          providerPut& put) {
  using namespace controlproviders;
  const putProviderRequest& req = put.req;
  domain::Provider& next = put.next;
  providerCredentialOutcome out;
  out.cleared = req.ClearCredential;
  const bool trust_changed = !put.creating && providerCredentialTrustTargetChanged(put.stored, next);
  const bool managed =
      put.stored.Kind == "cliproxy" && put.stored.CredentialRef == kManagedCredentialRef && !trust_changed;
  if (managed && req.ClearCredential) {
    write_bad_provider(w, r, "This provider credential is managed by its runtime service.");
    return std::nullopt;
  }
  std::string lock_ref = next.CredentialRef;
  if (req.Credential && (lock_ref.empty() || lock_ref == kManagedCredentialRef)) {
    lock_ref = std::string(credentials::ProviderRef(put.id));
  }
  if (!lock_ref.empty()) out.vaultLock = std::unique_lock(credentialLock(lock_ref));
  auto delete_ref = [&]() -> bool {
    auto rb = delete_credential(*deps_.Vault, *deps_.PendingCredentials, r.context, next.CredentialRef);
    if (!rb) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to delete provider credential.");
      return false;
    }
    out.rollback = *rb;
    next.CredentialRef.clear();
    return true;
  };
  if (req.ClearCredential && !next.CredentialRef.empty()) {
    if (!delete_ref()) return std::nullopt;
  } else if (put.credentialForbidden && !next.CredentialRef.empty() && !managed) {
    if (!delete_ref()) return std::nullopt;
    out.cleared = true;
  } else if (!req.Credential && !next.CredentialRef.empty() && trust_changed) {
    if (!delete_ref()) return std::nullopt;
    out.cleared = true;
  } else if (req.Credential) {
    if (textfmt::trim_space(*req.Credential).empty()) {
      write_bad_provider(w, r, "Provider credential must not be empty.");
      return std::nullopt;
    }
    std::string ref = lock_ref;
    auto rb = store_credential(*deps_.Vault, *deps_.PendingCredentials, r.context, ref, *req.Credential);
    if (!rb) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to store provider credential.");
      return std::nullopt;
    }
    out.rollback = *rb;
    next.CredentialRef = ref;
  }
  return out;
}

// The record and its audit event are written together; a failed write puts
// the vault back as it was before the secret changed.
void ControlAPI::saveProvider(http::ResponseWriter& w, http::Request& r, providerPut& put,
                              providerCredentialOutcome credential) {
  using namespace controlproviders;
  const domain::Provider& next = put.next;
  json::object audit{{"kind", next.Kind},
                     {"scope", next.Scope},
                     {"credentialUpdated", put.req.Credential.has_value()},
                     {"credentialCleared", credential.cleared}};
  auto saved = server_.writeWithAuditEvent(r, put.creating ? "provider.created" : "provider.updated",
                                           domain::AuditResourceProvider, put.id, std::move(audit),
                                           [&next](const ctx::Context& c, store::Writer& tx) {
                                             return tx.PutProvider(c, next);
                                           });
  if (!saved) {
    if (credential.rollback && !restore_credential(*deps_.Vault, r.context, *credential.rollback)) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR",
                             "Unable to restore provider credential after save failure.");
      return;
    }
    (void)finish_credential(*deps_.PendingCredentials, r.context, credential.rollback);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save provider.");
    return;
  }
  if (!finish_credential(*deps_.PendingCredentials, r.context, credential.rollback)) {
    // Undone at the next start: the change is not reported as made.
    httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to store provider credential.");
    return;
  }
  if (credential.vaultLock.owns_lock()) credential.vaultLock.unlock();
  if (deps_.ProviderState) deps_.ProviderState->ProviderChanged(put.id);
  httpapi::writeJSON(w, put.creating ? 201 : 200, ProviderMutation{providerForResponse(next), credential.cleared});
}

void ControlAPI::deleteProvider(http::ResponseWriter& w, http::Request& r) {
  using namespace controlproviders;
  std::string id = r.path_value("id");
  if (!validProviderID(id)) {
    write_invalid_provider_id(w, r, id);
    return;
  }
  auto found = found_provider_or_answer(w, r, id, deps_.Store->FindProvider(r.context, id));
  if (!found) return;
  const domain::Provider provider = *found;
  auto model_ids = modelIDsForProvider(*deps_.Store, r.context, id);
  if (!model_ids) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect provider models.");
    return;
  }
  auto presets = presetSlugsForModels(*deps_.Store, r.context, *model_ids);
  if (!presets) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect presets.");
    return;
  }
  if (!presets->empty()) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Provider cannot be deleted while presets reference its models.",
                  json::object{{"providerId", id},
                               {"modelIds", string_array(*model_ids)},
                               {"presetSlugs", string_array(*presets)}});
    return;
  }
  auto packs = deps_.Store->ListRoutePacks(r.context);
  if (!packs) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect route packs.");
    return;
  }
  if (auto slugs = routePackSlugsForModels(*packs, *model_ids); !slugs.empty()) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Provider cannot be deleted while route packs reference its models.",
                  json::object{{"providerId", id},
                               {"modelIds", string_array(*model_ids)},
                               {"routePackSlugs", string_array(slugs)}});
    return;
  }
  std::unique_lock<std::mutex> vault_lock;
  std::optional<providerCredentialRollback> rollback;
  if (!provider.CredentialRef.empty()) {
    vault_lock = std::unique_lock(credentialLock(provider.CredentialRef));
    auto rb = delete_credential(*deps_.Vault, *deps_.PendingCredentials, r.context, provider.CredentialRef);
    if (!rb) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to delete provider credential.");
      return;
    }
    rollback = *rb;
  }
  json::object audit{{"kind", provider.Kind},
                     {"scope", provider.Scope},
                     {"models", static_cast<int64_t>(model_ids->size())}};
  auto st = server_.writeWithAuditEvent(r, "provider.deleted", domain::AuditResourceProvider, id, std::move(audit),
                                        [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
                                          for (const auto& m : *model_ids) {
                                            if (auto d = tx.DeleteModel(c, m); !d) return d;
                                          }
                                          return tx.DeleteProvider(c, id);
                                        });
  if (!st) {
    if (rollback && !restore_credential(*deps_.Vault, r.context, *rollback)) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR",
                    "Unable to restore provider credential after delete failure.");
      return;
    }
    (void)finish_credential(*deps_.PendingCredentials, r.context, rollback);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to delete provider.");
    return;
  }
  // The record is gone: the secret stays deleted even if ending the pending
  // change fails (undoing it would only bring back a secret nothing names).
  (void)finish_credential(*deps_.PendingCredentials, r.context, rollback);
  if (vault_lock.owns_lock()) vault_lock.unlock();
  if (deps_.ProviderState) deps_.ProviderState->ProviderRemoved(id);
  w.write_header(204);
}

void ControlAPI::requestProviderAction(http::ResponseWriter& w, http::Request& r) {
  using namespace controlproviders;
  std::string id = r.path_value("id");
  if (!validProviderID(id)) {
    write_invalid_provider_id(w, r, id);
    return;
  }
  providerActionRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid provider action object.");
    return;
  }
  if (req.Action != "check") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Provider action is not supported.", one_detail("action", req.Action));
    return;
  }
  auto found = found_provider_or_answer(w, r, id, deps_.Store->FindProvider(r.context, id));
  if (!found) return;
  const domain::Provider& provider = *found;
  credentials::Secret secret;
  if (!provider.CredentialRef.empty()) {
    auto got = deps_.Vault ? deps_.Vault->Resolve(r.context, provider.CredentialRef)
                           : errs::Result<credentials::Secret>(errs::fail("credential vault is unavailable"));
    if (!got) {
      httpapi::writeAPIError(w, &r, 500, "CREDENTIAL_STORE_ERROR", "Unable to resolve provider credential.");
      return;
    }
    secret = std::move(*got);
  }
  ProviderCheckReply result;
  if (deps_.Checker) {
    result = deps_.Checker->Check(r.context, provider, !provider.CredentialRef.empty(), secret);
  } else {
    // No checker in this build: the check reports itself disabled.
    result.ProviderID = provider.ID;
    result.Kind = provider.Kind;
    result.Action = "check";
    result.Status = "disabled";
    result.MessageKey = "provider.check.disabled";
    result.Enabled = provider.Enabled;
    result.CredentialRequired = providers::RequiresCredential(provider.Kind);
    result.CredentialPresent = !provider.CredentialRef.empty();
    result.EndpointFamilies = providers::EndpointFamiliesForKind(provider.Kind);
  }
  if (result.Status != "ready") {
    logging::debug("provider check failed", {{"providerId", result.ProviderID},
                                             {"kind", result.Kind},
                                             {"status", result.Status},
                                             {"statusCode", static_cast<int64_t>(result.StatusCode)},
                                             {"credentialPresent", result.CredentialPresent}});
  }
  httpapi::writeJSON(w, 200, result);
}

}  // namespace halyx::controlapi
