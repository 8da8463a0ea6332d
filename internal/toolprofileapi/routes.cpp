#include <re2/re2.h>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/restrictions.h"
#include "internal/toolprofileapi/toolprofile_api.h"

namespace halyx::toolprofileapi {

namespace json = boost::json;

namespace {

constexpr std::string_view unavailableText = "The tools gateway is unavailable.";
constexpr std::string_view managedText = "Edit this managed tool profile in the Velmor Console.";

struct toolProfileInput {
  std::string Name;
  std::vector<domain::ToolAccessRule> ToolAccess;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &toolProfileInput::Name),
                           jsonx::field("toolAccess", &toolProfileInput::ToolAccess));
  }
};

// Absent and null members are left unchanged.
struct toolProfileUpdate {
  std::optional<std::string> Name;
  std::optional<std::vector<domain::ToolAccessRule>> ToolAccess;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &toolProfileUpdate::Name),
                           jsonx::field("toolAccess", &toolProfileUpdate::ToolAccess));
  }
};

struct toolProfileList {
  std::vector<domain::ToolProfile> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &toolProfileList::Data)); }
};

// Replies always carry a rule list, empty when the profile has none.
domain::ToolProfile forReply(domain::ToolProfile p) {
  if (!p.ToolAccess) p.ToolAccess.emplace();
  return p;
}

bool isManagedID(std::string_view id) { return id.starts_with("tpm_"); }

std::string newLocalProfileID() {
  auto uuid = actionjobs::new_uuid();
  std::erase(uuid, '-');
  return "tpf_" + uuid;
}

}  // namespace

bool validToolProfileID(std::string_view id) {
  static const re2::RE2 pattern("^tp[fm]_[0-9a-f]{32}$");
  return re2::RE2::FullMatch(id, pattern);
}

errs::Result<std::optional<domain::ToolProfile>> effectiveToolProfile(const Deps& deps, const ctx::Context& c,
                                                                      std::string_view id) {
  if (isManagedID(id)) {
    if (!deps.ManagedProfiles) return std::optional<domain::ToolProfile>();
    for (auto& p : deps.ManagedProfiles()) {
      if (p.ID == id) return std::optional<domain::ToolProfile>(std::move(p));
    }
    return std::optional<domain::ToolProfile>();
  }
  return deps.Store->FindToolProfile(c, id);
}

bool ToolProfileAPI::available(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.Store && deps_.Audit) return true;
  httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", unavailableText);
  return false;
}

std::optional<domain::ToolProfile> ToolProfileAPI::findToolProfile(http::ResponseWriter& w, const http::Request& r) {
  if (!available(w, r)) return std::nullopt;
  std::string id = r.path_value("id");
  auto not_found = [&] {
    httpapi::writeAPIError(w, &r, 404, "TOOL_PROFILE_NOT_FOUND", "Tool profile was not found.",
                           json::value(json::object{{"toolProfileId", id}}));
  };
  if (!validToolProfileID(id)) {
    not_found();
    return std::nullopt;
  }
  auto found = effectiveToolProfile(deps_, r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the tool profile.");
    return std::nullopt;
  }
  if (!*found) {
    not_found();
    return std::nullopt;
  }
  return std::move(*found);
}

bool ToolProfileAPI::applyToolProfileInput(http::ResponseWriter& w, const http::Request& r,
                                           domain::ToolProfile& profile, const std::optional<std::string>& name,
                                           const std::optional<std::vector<domain::ToolAccessRule>>& tool_access) {
  if (name) {
    std::string trimmed = textfmt::trimmed(*name);
    if (trimmed.empty() || trimmed.size() > maxToolProfileNameBytes) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool profile name must be 1 to 128 characters.",
                             json::value(json::object{{"field", "name"}}));
      return false;
    }
    profile.Name = std::move(trimmed);
  }
  if (tool_access) {
    auto normalized = tokens::normalizeTokenToolAccess(*tool_access);
    if (!normalized) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "Tool profile rules must contain valid, unique tool IDs, allow, ask, admin_approves, or "
                             "block policies, valid input limits, and hourly limits from 0 to 100000.",
                             json::value(json::object{{"field", "toolAccess"}}));
      return false;
    }
    profile.ToolAccess = std::move(*normalized);
  }
  if (!profile.ToolAccess) profile.ToolAccess.emplace();
  return true;
}

errs::Status ToolProfileAPI::writeToolGatewayAudit(const http::Request& r, std::string_view action,
                                                   const domain::ToolProfile& p,
                                                   toolstore::ToolIntegrationWriteFunc write) {
  auto actor = httpapi::auditActorFromContext(r.context);
  int64_t rules = p.ToolAccess ? static_cast<int64_t>(p.ToolAccess->size()) : 0;
  auto event = actionjobs::NewAuditEvent(r.context, actionjobs::AuditEventOptions{
                                                        .Action = std::string(action),
                                                        .ResourceType = std::string(domain::AuditResourceToolProfile),
                                                        .ResourceID = p.ID,
                                                        .ActorType = actor.Type,
                                                        .ActorID = actor.ID,
                                                        .Metadata = json::object{{"ruleCount", rules}},
                                                    });
  return deps_.Audit->WithToolIntegrationAuditEvent(r.context, event, std::move(write));
}

void ToolProfileAPI::listToolProfiles(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  auto local = deps_.Store->ListToolProfiles(r.context);
  if (!local) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tool profiles.");
    return;
  }
  toolProfileList out;
  for (auto& p : *local) out.Data.push_back(forReply(std::move(p)));
  if (deps_.ManagedProfiles) {
    for (auto& p : deps_.ManagedProfiles()) out.Data.push_back(forReply(std::move(p)));
  }
  httpapi::writeJSON(w, 200, out);
}

void ToolProfileAPI::createToolProfile(http::ResponseWriter& w, http::Request& r) {
  if (!available(w, r)) return;
  toolProfileInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid tool profile.");
    return;
  }
  auto existing = deps_.Store->ListToolProfiles(r.context);
  if (!existing) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to evaluate tool profiles.");
    return;
  }
  if (existing->size() >= maxToolProfiles) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "The tool profile limit has been reached.",
                           json::value(json::object{{"limit", static_cast<int64_t>(maxToolProfiles)}}));
    return;
  }
  domain::ToolProfile p;
  p.ID = newLocalProfileID();
  p.CreatedAt = p.UpdatedAt = timex::now();
  if (!applyToolProfileInput(w, r, p, in.Name, in.ToolAccess)) return;
  auto st = writeToolGatewayAudit(r, domain::AuditActionToolProfileCreated, p,
                                  [&p](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) {
                                    return tx.PutToolProfile(c, p);
                                  });
  if (!st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the tool profile.");
    return;
  }
  httpapi::writeJSON(w, 201, p);
}

void ToolProfileAPI::getToolProfile(http::ResponseWriter& w, http::Request& r) {
  auto p = findToolProfile(w, r);
  if (p) httpapi::writeJSON(w, 200, forReply(std::move(*p)));
}

void ToolProfileAPI::updateToolProfile(http::ResponseWriter& w, http::Request& r) {
  auto p = findToolProfile(w, r);
  if (!p) return;
  if (p->Managed || isManagedID(p->ID)) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", managedText);
    return;
  }
  toolProfileUpdate in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid tool profile update.");
    return;
  }
  if (!in.Name && !in.ToolAccess) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool profile update must include name or tool access.");
    return;
  }
  if (!applyToolProfileInput(w, r, *p, in.Name, in.ToolAccess)) return;
  p->UpdatedAt = timex::now();
  auto st = writeToolGatewayAudit(r, domain::AuditActionToolProfileUpdated, *p,
                                  [&p](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) {
                                    return tx.PutToolProfile(c, *p);
                                  });
  if (!st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to update the tool profile.");
    return;
  }
  httpapi::writeJSON(w, 200, *p);
  // The keys that use the profile may now see other tools.
  if (deps_.NotifyToolListChanged) deps_.NotifyToolListChanged();
}

void ToolProfileAPI::deleteToolProfile(http::ResponseWriter& w, http::Request& r) {
  auto p = findToolProfile(w, r);
  if (!p) return;
  if (p->Managed || isManagedID(p->ID)) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", managedText);
    return;
  }
  auto all = deps_.ListTokens ? deps_.ListTokens(r.context) : errs::Result<std::vector<domain::Token>>();
  if (!all) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to check which tokens use this profile.");
    return;
  }
  int64_t users = 0;
  for (const auto& t : *all) users += t.ToolProfileID == p->ID ? 1 : 0;
  if (users > 0) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE",
                           "Detach this tool profile from every token before you delete it.",
                           json::value(json::object{{"toolProfileId", p->ID}, {"tokenCount", users}}));
    return;
  }
  auto st = writeToolGatewayAudit(r, domain::AuditActionToolProfileDeleted, *p,
                                  [id = p->ID](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) {
                                    return tx.DeleteToolProfile(c, id);
                                  });
  if (!st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove the tool profile.");
    return;
  }
  w.write_header(204);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolProfileAPI> api) {
  auto h = [&api](void (ToolProfileAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/tool-profiles", "", h(&ToolProfileAPI::listToolProfiles)},
      {"POST", "/v1/tool-profiles", "", h(&ToolProfileAPI::createToolProfile)},
      {"GET", "/v1/tool-profiles/{id}", "", h(&ToolProfileAPI::getToolProfile)},
      {"PATCH", "/v1/tool-profiles/{id}", "", h(&ToolProfileAPI::updateToolProfile)},
      {"DELETE", "/v1/tool-profiles/{id}", "", h(&ToolProfileAPI::deleteToolProfile)},
  };
}

}  // namespace halyx::toolprofileapi
