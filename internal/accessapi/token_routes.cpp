// Client tokens: the credentials that chat, coding and agent tools present
// to the gateway. Only roles "admin" and "inference" are client tokens; the
// tokens of other roles do not exist for these routes. Every change runs
// under one lock, and a change never inserts a row or rewrites the secret,
// so a change racing a rotation or a delete cannot bring back a dead secret.
#include <boost/json/object.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/restrictions.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace {

namespace json = boost::json;

struct createTokenRequest {
  std::string Name;
  std::string Scope;
  std::string Role;
  domain::TokenLimits Limits;
  std::vector<std::string> AllowedModels;
  std::vector<domain::ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
  std::vector<std::string> Labels;
  template <class = void>
  static constexpr auto json_fields() {
    using R = createTokenRequest;
    using jsonx::field;
    return std::make_tuple(field("name", &R::Name), field("scope", &R::Scope), field("role", &R::Role),
                           field("limits", &R::Limits), field("allowedModels", &R::AllowedModels),
                           field("toolAccess", &R::ToolAccess), field("toolProfileId", &R::ToolProfileID),
                           field("labels", &R::Labels));
  }
};

// Absent and null keys leave their field as it is.
struct updateTokenRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Role;
  std::optional<domain::TokenLimits> Limits;
  std::optional<std::vector<std::string>> AllowedModels;
  std::optional<std::vector<domain::ToolAccessRule>> ToolAccess;
  std::optional<std::string> ToolProfileID;
  std::optional<std::vector<std::string>> Labels;
  bool empty() const {
    return !Name && !Role && !Limits && !AllowedModels && !ToolAccess && !ToolProfileID && !Labels;
  }
  template <class = void>
  static constexpr auto json_fields() {
    using R = updateTokenRequest;
    using jsonx::field;
    return std::make_tuple(field("name", &R::Name), field("role", &R::Role), field("limits", &R::Limits),
                           field("allowedModels", &R::AllowedModels), field("toolAccess", &R::ToolAccess),
                           field("toolProfileId", &R::ToolProfileID), field("labels", &R::Labels));
  }
};

struct createTokenResponse {
  std::string Token;
  domain::Token Record;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("token", &createTokenResponse::Token),
                           jsonx::field("record", &createTokenResponse::Record));
  }
};

struct tokenList {
  std::vector<domain::Token> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &tokenList::Data)); }
};

// The restriction checks whose answer is {"field": <name>}.
constexpr std::string_view kLimitsMessage = "Token request limits are outside the supported range.";
constexpr std::string_view kAllowedModelsMessage =
    "Token allowed models must be up to 64 non-empty model ids or aliases.";
constexpr std::string_view kToolAccessMessage =
    "Token tool access must contain valid, unique tool IDs, allow, ask, admin_approves, or block policies, valid "
    "input limits, and hourly limits from 0 to 100000.";
constexpr std::string_view kLabelsMessage =
    "Token labels must be up to 16 words of lowercase letters, numbers, dots, underscores, or hyphens, each up to 32 "
    "characters.";

json::value field_details(std::string_view field) { return json::value(json::object{{"field", field}}); }
json::value token_id_details(std::string_view id) { return json::value(json::object{{"tokenId", id}}); }

void invalid_field(http::ResponseWriter& w, const http::Request& r, std::string_view message, std::string_view field) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, field_details(field));
}

void invalid_role(http::ResponseWriter& w, const http::Request& r, std::string_view role) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token role must be admin or inference.",
                         json::value(json::object{{"field", "role"}, {"role", role}}));
}

bool valid_scope(std::string_view s) {
  return s == domain::ScopeLocal || s == domain::ScopeTeam || s == domain::ScopeAccount;
}

json::object scope_and_role(const domain::Token& t) {
  return json::object{{"scope", t.Scope}, {"role", t.Role.empty() ? domain::TokenRoleAdmin : t.Role}};
}

// The id of a token route, or false after answering 400.
bool token_route_id(http::ResponseWriter& w, const http::Request& r, std::string& id) {
  id = r.path_value("id");
  if (tokens::validTokenID(id)) return true;
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token ID is invalid.", token_id_details(id));
  return false;
}

void token_not_found(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  httpapi::writeAPIError(w, &r, 404, "TOKEN_NOT_FOUND", "Token was not found.", token_id_details(id));
}

// A token row that vanished inside a change: answered as a missing token.
inline const errs::Error& errTokenGone = errs::sentinel("token was deleted");

constexpr std::string_view kToolProfileNotFound = "Tool profile was not found.";

// "tp" then "f" or "m", "_" and 32 lower-case hex digits.
bool valid_tool_profile_id(std::string_view id) {
  if (id.size() != 36 || !id.starts_with("tp") || (id[2] != 'f' && id[2] != 'm') || id[3] != '_') return false;
  for (char c : id.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool AccessAPI::requireKnownToolProfile(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  if (id.empty()) return true;
  if (!deps_.Tools || !valid_tool_profile_id(id)) {
    invalid_field(w, r, kToolProfileNotFound, "toolProfileId");
    return false;
  }
  auto known = deps_.Tools->ToolProfileExists(r.context, id);
  if (!known) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the tool profile.");
    return false;
  }
  if (!*known) {
    invalid_field(w, r, kToolProfileNotFound, "toolProfileId");
    return false;
  }
  return true;
}

bool AccessAPI::loadClientToken(http::ResponseWriter& w, const http::Request& r, const std::string& id,
                                domain::Token& out) {
  auto found = deps_.Store->FindTokenByID(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load token.");
    return false;
  }
  if (!*found || !tokens::isClientTokenRole((*found)->Role)) {
    token_not_found(w, r, id);
    return false;
  }
  out = std::move(**found);
  return true;
}

void AccessAPI::listTokens(http::ResponseWriter& w, http::Request& r) {
  auto all = deps_.Store->ListTokens(r.context);
  if (!all) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tokens.");
    return;
  }
  tokenList out;
  for (auto& t : *all) {
    if (tokens::isClientTokenRole(t.Role)) out.Data.push_back(std::move(t));
  }
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::createToken(http::ResponseWriter& w, http::Request& r) {
  createTokenRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid token object.");
    return;
  }
  std::string name(textfmt::trim_space(req.Name));
  if (name.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token name is required.");
    return;
  }
  std::string scope = req.Scope.empty() ? std::string(domain::ScopeLocal) : req.Scope;
  if (!valid_scope(scope)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Token scope is not supported.",
                           json::value(json::object{{"scope", req.Scope}}));
    return;
  }
  std::string role = req.Role.empty() ? std::string(domain::TokenRoleAdmin) : req.Role;
  if (role != domain::TokenRoleAdmin && role != domain::TokenRoleInference) {
    invalid_role(w, r, req.Role);
    return;
  }
  if (!tokens::validTokenLimits(req.Limits)) return invalid_field(w, r, kLimitsMessage, "limits");
  auto models = tokens::normalizeTokenAllowedModels(req.AllowedModels);
  if (!models) return invalid_field(w, r, kAllowedModelsMessage, "allowedModels");
  auto tools = tokens::normalizeTokenToolAccess(req.ToolAccess);
  if (!tools) return invalid_field(w, r, kToolAccessMessage, "toolAccess");
  auto labels = tokens::normalizeTokenLabels(req.Labels);
  if (!labels) return invalid_field(w, r, kLabelsMessage, "labels");
  if (!requireKnownToolProfile(w, r, req.ToolProfileID)) return;

  std::lock_guard lock(tokenMu_);
  auto minted = tokens::New(name, scope, server_.clock()->now());
  if (!minted) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to generate token.");
    return;
  }
  domain::Token& t = minted->Record;
  t.Role = role;
  t.Limits = req.Limits;
  t.AllowedModels = std::move(*models);
  t.ToolAccess = std::move(*tools);
  t.ToolProfileID = req.ToolProfileID;
  t.Labels = std::move(*labels);
  auto saved = server_.writeWithAuditEvent(r, domain::AuditActionTokenCreated, domain::AuditResourceToken, t.ID,
                                           scope_and_role(t), [&t](const ctx::Context& c, store::Writer& sw) {
                                             return sw.PutToken(c, t);
                                           });
  if (!saved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save token.");
    return;
  }
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSON(w, 201, createTokenResponse{std::move(minted->Plaintext), std::move(t)});
}

void AccessAPI::getToken(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!token_route_id(w, r, id)) return;
  domain::Token t;
  if (!loadClientToken(w, r, id, t)) return;
  httpapi::writeJSON(w, 200, t);
}

void AccessAPI::updateToken(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!token_route_id(w, r, id)) return;
  updateTokenRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid token update object.");
    return;
  }
  if (req.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Token update must include name, role, limits, allowed models, tool access, a tool "
                           "profile, or labels.");
    return;
  }
  // Everything is checked before the token is loaded.
  std::optional<std::vector<std::string>> labels;
  if (req.Labels) {
    labels = tokens::normalizeTokenLabels(*req.Labels);
    if (!labels) return invalid_field(w, r, kLabelsMessage, "labels");
  }
  std::optional<std::string> name;
  if (req.Name) {
    name = std::string(textfmt::trim_space(*req.Name));
    if (name->empty()) return invalid_field(w, r, "Token name is required.", "name");
  }
  if (req.Role && *req.Role != domain::TokenRoleAdmin && *req.Role != domain::TokenRoleInference) {
    invalid_role(w, r, *req.Role);
    return;
  }
  if (req.Limits && !tokens::validTokenLimits(*req.Limits)) return invalid_field(w, r, kLimitsMessage, "limits");
  std::optional<std::vector<std::string>> models;
  if (req.AllowedModels) {
    models = tokens::normalizeTokenAllowedModels(*req.AllowedModels);
    if (!models) return invalid_field(w, r, kAllowedModelsMessage, "allowedModels");
  }
  std::optional<std::vector<domain::ToolAccessRule>> tools;
  if (req.ToolAccess) {
    tools = tokens::normalizeTokenToolAccess(*req.ToolAccess);
    if (!tools) return invalid_field(w, r, kToolAccessMessage, "toolAccess");
  }
  if (req.ToolProfileID && !requireKnownToolProfile(w, r, *req.ToolProfileID)) return;

  std::lock_guard lock(tokenMu_);
  domain::Token t;
  if (!loadClientToken(w, r, id, t)) return;
  if (name) t.Name = std::move(*name);
  if (req.Role) t.Role = *req.Role;
  if (req.Limits) t.Limits = *req.Limits;
  if (models) t.AllowedModels = std::move(*models);
  if (tools) t.ToolAccess = std::move(*tools);
  if (req.ToolProfileID) t.ToolProfileID = *req.ToolProfileID;
  if (labels) t.Labels = std::move(*labels);
  auto saved = server_.writeWithAuditEvent(
      r, domain::AuditActionTokenUpdated, domain::AuditResourceToken, id, scope_and_role(t),
      [&t](const ctx::Context& c, store::Writer& sw) -> errs::Status {
        auto* updater = store::as<store::TokenUpdater>(&sw);
        if (!updater) return errs::fail("token updates are unavailable");
        auto updated = updater->UpdateTokenSettings(c, t);
        if (!updated) return errs::fail(updated.error());
        if (!*updated) return errs::fail(errTokenGone);
        return {};
      });
  if (!saved) {
    if (errs::is(saved.error(), errTokenGone)) return token_not_found(w, r, id);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to update token.");
    return;
  }
  if ((req.ToolAccess || req.ToolProfileID) && deps_.Tools) {
    deps_.Tools->ForgetToken(id);
    deps_.Tools->NotifyToolListChanged();
  }
  httpapi::writeJSON(w, 200, t);
}

void AccessAPI::deleteToken(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!token_route_id(w, r, id)) return;
  std::lock_guard lock(tokenMu_);
  domain::Token t;
  if (!loadClientToken(w, r, id, t)) return;

  std::vector<std::string> removed;
  if (deps_.Tools) {
    deps_.Tools->CancelSignInFlows(id);
    if (deps_.Tools->HasSignInStore()) {
      auto signIns = deps_.Tools->ListTokenSignIns(r.context, id);
      if (!signIns) {
        httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load tool sign-ins for this token.");
        return;
      }
      // In order; the first failure keeps the token, and what was removed stays removed.
      for (const auto& integration : *signIns) {
        if (auto st = deps_.Tools->DeleteTokenSignIn(r.context, integration, id); !st) {
          for (const auto& gone : removed) deps_.Tools->ForgetIntegration(gone);
          httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove tool credentials for this token.");
          return;
        }
        removed.push_back(integration);
      }
    }
  }
  auto deleted = server_.writeWithAuditEvent(r, domain::AuditActionTokenDeleted, domain::AuditResourceToken, id,
                                             json::object{{"scope", t.Scope}},
                                             [&id](const ctx::Context& c, store::Writer& sw) {
                                               return sw.DeleteToken(c, id);
                                             });
  if (deps_.Tools) {
    for (const auto& gone : removed) deps_.Tools->ForgetIntegration(gone);
  }
  if (!deleted) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to delete token.");
    return;
  }
  if (deps_.Tools) {
    deps_.Tools->ForgetToken(id);
    deps_.Tools->CloseToolListSubscribersForActor(id);
  }
  w.write_header(204);
}

void AccessAPI::rotateToken(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  if (!token_route_id(w, r, id)) return;
  std::lock_guard lock(tokenMu_);
  domain::Token t;
  if (!loadClientToken(w, r, id, t)) return;
  auto fresh = tokens::New(t.Name, t.Scope, server_.clock()->now());
  if (!fresh) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to generate token.");
    return;
  }
  // Only the secret changes: id, name, restrictions and times stay.
  t.TokenPrefix = fresh->Record.TokenPrefix;
  t.Hash = fresh->Record.Hash;
  auto saved = server_.writeWithAuditEvent(
      r, domain::AuditActionTokenRotated, domain::AuditResourceToken, id, scope_and_role(t),
      [&t](const ctx::Context& c, store::Writer& sw) -> errs::Status {
        auto* updater = store::as<store::TokenUpdater>(&sw);
        if (!updater) return errs::fail("token updates are unavailable");
        auto replaced = updater->ReplaceTokenSecret(c, t.ID, t.TokenPrefix, t.Hash);
        if (!replaced) return errs::fail(replaced.error());
        if (!*replaced) return errs::fail(errTokenGone);
        return {};
      });
  if (!saved) {
    if (errs::is(saved.error(), errTokenGone)) return token_not_found(w, r, id);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to rotate token.");
    return;
  }
  // The tool sign-ins stay: they belong to the token id, not to the secret.
  if (deps_.Tools) {
    deps_.Tools->ForgetToken(id);
    deps_.Tools->CloseToolListSubscribersForActor(id);
  }
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSON(w, 200, createTokenResponse{std::move(fresh->Plaintext), std::move(t)});
}

}  // namespace halyx::accessapi
