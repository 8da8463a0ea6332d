// What a connected app is given and how it is recognised afterwards: its
// credential (an "app" token beside a credential record that outlives the
// token, so an ended credential can still be explained), the check of what
// an app may be granted, and the explanation of a secret no token has.
#include "internal/accessapi/access_api.h"
#include "internal/accessapi/connected_app_internal.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/restrictions.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace json = boost::json;

errs::Result<AccessAPI::appCredentialIssue> AccessAPI::issueAppCredential(const http::Request& r,
                                                                          domain::ConnectedApp& app,
                                                                          std::string_view action, timex::Time now) {
  auto existing = deps_.Apps->ListAppCredentials(r.context, app.ID);
  if (!existing) return errs::fail(existing.error());
  auto minted = tokens::New(appTokenName(app), domain::ScopeLocal, now);
  if (!minted) return errs::fail(minted.error());
  domain::Token& token = minted->Record;
  token.Role = std::string(domain::TokenRoleApp);
  token.AppID = app.ID;
  token.AppAccess = app.GrantedAccess;
  token.AllowedModels = app.AllowedModels;
  token.ToolAccess = app.ToolAccess;
  token.ToolProfileID = app.ToolProfileID;
  token.ExpiresAt = now + domain::AppCredentialTTL;

  domain::AppCredential fresh{token.ID, app.ID, token.Hash, now, *token.ExpiresAt, std::nullopt};

  // A collection replaces the credential outright; a rotation leaves the
  // earlier one working for a short grace, so the app can switch over.
  bool collection = action == domain::AuditActionAppCredentialIssued;
  timex::Time grace_end = collection ? now : now + domain::AppCredentialRotationGrace;
  if (collection) app.CollectedAt = now;

  std::vector<domain::AppCredential> retired;
  std::vector<domain::Token> shortened;
  std::vector<std::string> deleted;
  for (auto cred : *existing) {
    if (cred.RetiredAt) {
      if (!cred.ExpiresAt.after(now)) deleted.push_back(cred.TokenID);
      continue;
    }
    cred.RetiredAt = now;
    if (cred.ExpiresAt.after(grace_end)) cred.ExpiresAt = grace_end;
    if (cred.ExpiresAt.after(now)) {
      auto old = deps_.Store->FindTokenByID(r.context, cred.TokenID);
      if (!old) return errs::fail(old.error());
      if (*old) {
        (*old)->ExpiresAt = cred.ExpiresAt;
        shortened.push_back(std::move(**old));
      }
    } else {
      deleted.push_back(cred.TokenID);
    }
    retired.push_back(std::move(cred));
  }

  json::object metadata = appAuditMetadata(app);
  metadata["tokenId"] = token.ID;
  auto written = writeConnectedApp(
      r, action,
      [&](const ctx::Context& c, store::ConnectedAppWriter& tx) -> errs::Status {
        for (const auto& cred : retired) {
          if (auto st = tx.PutAppCredential(c, cred); !st) return st;
        }
        for (const auto& t : shortened) {
          if (auto st = tx.PutToken(c, t); !st) return st;
        }
        for (const auto& id : deleted) {
          if (auto st = tx.DeleteToken(c, id); !st) return st;
        }
        if (auto st = tx.PutToken(c, token); !st) return st;
        return tx.PutAppCredential(c, fresh);
      },
      std::move(metadata), app);
  if (!written) return errs::fail(written.error());

  appCredentialIssue out;
  out.Credential = json::object{{"object", "quav.halyx.app_credential"},
                                {"token", minted->Plaintext},
                                {"tokenType", "Bearer"},
                                {"tokenId", token.ID},
                                {"expiresAt", timex::format_rfc3339nano(*token.ExpiresAt)},
                                {"rotateAfter", timex::format_rfc3339nano(now + domain::AppCredentialRotateAfter)}};
  out.View = appCredentialView(token.TokenPrefix, fresh);
  return out;
}

std::optional<appGrant> AccessAPI::validateAppGrant(http::ResponseWriter& w, const http::Request& r,
                                                    const std::vector<std::string>& access,
                                                    const std::vector<std::string>& allowed_models,
                                                    const std::optional<std::vector<domain::ToolAccessRule>>& tool_access,
                                                    std::string_view tool_profile_id) {
  for (const auto& kind : access) {
    if (!validAppAccessKind(kind)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Access must be inference, web, or tools.",
                             json::value(json::object{{"field", "access"}, {"access", kind}}));
      return std::nullopt;
    }
  }
  appGrant g;
  g.Access = orderedAppAccess(access);
  g.ToolProfileID = textfmt::trimmed(tool_profile_id);
  auto models = tokens::normalizeTokenAllowedModels(allowed_models);
  if (!models) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Allowed models must be up to 64 non-empty model ids or aliases.",
                           json::value(json::object{{"field", "allowedModels"}}));
    return std::nullopt;
  }
  g.AllowedModels = std::move(*models);
  bool tools = std::find(g.Access.begin(), g.Access.end(), "tools") != g.Access.end();
  if (!tools) {
    // Tool rules and profiles mean nothing without tool access.
    g.ToolProfileID.clear();
  } else {
    std::vector<domain::ToolAccessRule> rules;
    if (tool_access) {
      rules = *tool_access;
    } else {
      domain::ToolAccessRule all;
      all.ToolID = "*";
      all.Policy = "allow";
      rules.push_back(std::move(all));
    }
    auto normalized = tokens::normalizeTokenToolAccess(rules);
    if (!normalized) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "Tool access must contain valid, unique tool IDs, allow, ask, or block policies, and "
                             "hourly limits from 0 to 100000.",
                             json::value(json::object{{"field", "toolAccess"}}));
      return std::nullopt;
    }
    g.ToolAccess = std::move(*normalized);
  }
  if (!requireKnownToolProfile(w, r, g.ToolProfileID)) return std::nullopt;
  return g;
}

errs::Error AccessAPI::unknownCredentialError(const ctx::Context& c, std::string_view token_hash) {
  if (!deps_.Apps) return httpapi::errUnauthorized;
  auto cred = deps_.Apps->FindAppCredentialByHash(c, token_hash);
  if (!cred || !*cred) return httpapi::errUnauthorized;
  auto app = deps_.Apps->FindConnectedApp(c, (*cred)->AppID);
  if (!app || !*app) return httpapi::errUnauthorized;
  if ((*app)->Status == domain::ConnectedAppStatusRevoked) return httpapi::newAppRevokedError((*app)->RevokedBy);
  return httpapi::errTokenExpired;
}

}  // namespace halyx::accessapi
