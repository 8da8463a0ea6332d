// Connected apps: server applications that pair with this runtime in a
// device-code style flow (the app asks without a token, an administrator
// approves by its user code, the app polls and collects its credential once),
// and their management afterwards by administrators and by the app itself.
// Every change of an app's state holds appMu_ from before the app is loaded
// until the reply is written.
#include "internal/accessapi/access_api.h"
#include "internal/accessapi/connected_app_internal.h"
#include "internal/actionjobs/audit.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonsplice/jsonsplice.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

#include <limits>

#include <openssl/crypto.h>

namespace halyx::accessapi {

namespace json = boost::json;

namespace {

struct createAppPairingRequest {
  std::string ClientID;
  std::string Name;
  std::string InstanceURL;
  std::string InstanceID;
  std::string Version;
  std::vector<std::string> Access;
  std::string InviteCode;
  std::string AccountGrant;
  template <class = void>
  static constexpr auto json_fields() {
    using R = createAppPairingRequest;
    using jsonx::field;
    return std::make_tuple(field("clientId", &R::ClientID), field("name", &R::Name),
                           field("instanceUrl", &R::InstanceURL), field("instanceId", &R::InstanceID),
                           field("version", &R::Version), field("access", &R::Access),
                           field("inviteCode", &R::InviteCode), field("accountGrant", &R::AccountGrant));
  }
};

struct pollAppPairingRequest {
  std::string PollSecret;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("pollSecret", &pollAppPairingRequest::PollSecret));
  }
};

struct approveAppBody {
  std::vector<std::string> Access;
  std::vector<std::string> AllowedModels;
  std::optional<std::vector<domain::ToolAccessRule>> ToolAccess;
  std::string ToolProfileID;
  template <class = void>
  static constexpr auto json_fields() {
    using R = approveAppBody;
    using jsonx::field;
    return std::make_tuple(field("access", &R::Access), field("allowedModels", &R::AllowedModels),
                           field("toolAccess", &R::ToolAccess), field("toolProfileId", &R::ToolProfileID));
  }
};

struct appHeartbeatRequest {
  std::optional<std::string> Status;
  std::string Version;
  template <class = void>
  static constexpr auto json_fields() {
    using R = appHeartbeatRequest;
    return std::make_tuple(jsonx::field("status", &R::Status), jsonx::field("version", &R::Version));
  }
};

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z0-9]+(\.[a-z0-9-]+)+$" of at most 128 bytes.
bool valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  size_t dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (!std::all_of(id.begin(), id.begin() + dot, lower_alnum)) return false;
  std::string_view rest = id.substr(dot);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the dot
    size_t next = rest.find('.');
    std::string_view label = rest.substr(0, next);
    if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) { return lower_alnum(c) || c == '-'; })) {
      return false;
    }
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return true;
}

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"
bool valid_instance_id(std::string_view id) {
  auto alnum = [](char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); };
  if (id.empty() || id.size() > 128 || !alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// The identity and access of a pairing request checked in order; the name of
// the first field that fails, or "" with the app filled in.
// body is the request's JSON text: the decoder turns invalid UTF-8 into
// replacement characters, so the name's bytes are checked as they came.
std::string normalizeAppPairingRequest(const createAppPairingRequest& req, std::string_view body,
                                       domain::ConnectedApp& app) {
  std::string client_id = textfmt::trimmed(req.ClientID);
  if (!valid_client_id(client_id)) return "clientId";
  auto name = cleanAppDisplayName(req.Name);
  auto name_span = jsonsplice::Field(body, "name");
  if (!name || (name_span && name_span->found && !textfmt::valid_utf8(name_span->value(body)))) return "name";
  auto url = parseAppURL(req.InstanceURL);
  if (!url) return "instanceUrl";
  std::string instance_id = textfmt::trimmed(req.InstanceID);
  if (!instance_id.empty() && !valid_instance_id(instance_id)) return "instanceId";
  std::string version = textfmt::trimmed(req.Version);
  if (!version.empty() && !validAppVersion(version)) return "version";
  if (req.Access.empty() || !std::all_of(req.Access.begin(), req.Access.end(), validAppAccessKind)) return "access";
  app.ClientID = std::move(client_id);
  app.Name = std::move(*name);
  app.InstanceURL = std::string(url->buffer());
  app.InstanceID = std::move(instance_id);
  app.Version = std::move(version);
  app.RequestedAccess = orderedAppAccess(req.Access);
  return "";
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void pairing_not_found(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 404, "APP_PAIRING_NOT_FOUND", "App pairing request was not found.");
}

}  // namespace

// ---- pairing

void AccessAPI::createAppPairing(http::ResponseWriter& w, http::Request& r) {
  if (!requireAppStore(w, r)) return;
  if (!r.header.get("Origin").empty()) {
    httpapi::writeAPIError(w, &r, 403, "PAIRING_REQUEST_NOT_ALLOWED",
                           "App pairing requests must come from a server application.");
    return;
  }
  createAppPairingRequest req;
  std::string body;
  if (!decodeBoundedJSON(w, r, req, maxAppPairingBodyBytes, &body)) return;
  domain::ConnectedApp app;
  if (std::string field = normalizeAppPairingRequest(req, body, app); !field.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "App pairing request is invalid.",
                           json::value(json::object{{"field", field}}));
    return;
  }
  timex::Time now = server_.clock()->now();
  auto secret = tokens::randomURLString(32);
  auto id = secret ? tokens::randomURLString(16) : secret;
  auto code = id ? newAppUserCode() : id;
  if (!secret || !id || !code) return writeInternal(w, r, "Unable to create pairing request.");
  std::string poll_secret = std::string(appPollSecretPrefix) + *secret;
  app.ID = "app_" + *id;
  app.Status = std::string(domain::ConnectedAppStatusPending);
  app.UserCode = *code;
  app.PollSecretHash = tokens::Hash(poll_secret);
  app.CreatedAt = now;
  app.PairingExpiresAt = now + domain::AppPairingTTL;

  std::lock_guard lock(appMu_);
  int64_t limit = domain::MaxPendingAppPairings;
  std::string invite = textfmt::trimmed(req.InviteCode);
  std::string account = textfmt::trimmed(req.AccountGrant);
  if (!invite.empty()) {
    // The code is spent by this lookup, whatever happens after it.
    auto link = appInvites_.consume(invite, now);
    if (!link) {
      httpapi::writeAPIError(w, &r, 401, "APP_INVITE_INVALID", "Connect link is invalid, expired, or already used.");
      return;
    }
    app.GrantedAccess = intersectAppAccess(app.RequestedAccess, link->Grant.Access);
    if (app.GrantedAccess.empty()) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "The connect link grants none of the access this app asks for.",
                             json::value(json::object{{"field", "access"}}));
      return;
    }
    app.AllowedModels = link->Grant.AllowedModels;
    app.ToolAccess = link->Grant.ToolAccess;
    app.ToolProfileID = link->Grant.ToolProfileID;
    app.Status = std::string(domain::ConnectedAppStatusApproved);
    app.ApprovedAt = now;
    app.ViaInvite = true;
    limit = std::numeric_limits<int64_t>::max();
  } else if (!account.empty()) {
    if (!claimAccountPairingGrant(r.context, account, now)) {
      httpapi::writeAPIError(w, &r, 401, "APP_ACCOUNT_GRANT_INVALID",
                             "The Quav Account grant is invalid, expired, already used, or for another machine.");
      return;
    }
    auto grant = validateAppGrant(w, r, app.RequestedAccess, {}, std::nullopt, "");
    if (!grant) return;
    app.GrantedAccess = grant->Access;
    app.AllowedModels = grant->AllowedModels;
    app.ToolAccess = grant->ToolAccess;
    app.ToolProfileID = grant->ToolProfileID;
    app.Status = std::string(domain::ConnectedAppStatusApproved);
    app.ApprovedAt = now;
    app.ViaAccount = true;
    limit = std::numeric_limits<int64_t>::max();
  }
  if (auto st = deps_.Apps->CreateAppPairing(r.context, app, limit); !st) {
    if (errs::is(st.error(), store::ErrAppPairingLimit)) {
      httpapi::writeAPIError(w, &r, 429, "APP_PAIRING_LIMIT_EXCEEDED", "Too many app pairing requests are waiting.",
                             json::value(json::object{{"limit", domain::MaxPendingAppPairings}}));
    } else {
      writeInternal(w, r, "Unable to save pairing request.");
    }
    return;
  }
  server_.recordAuditEvent(r, domain::AuditActionAppPairingRequested, domain::AuditResourceConnectedApp, app.ID,
                           appAuditMetadata(app));
  if (app.Status == domain::ConnectedAppStatusApproved) {
    server_.recordAuditEvent(r, domain::AuditActionAppApproved, domain::AuditResourceConnectedApp, app.ID,
                             appAuditMetadata(app));
  }
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONInOrder(w, 201,
                            json::object{{"object", "quav.halyx.app_pairing"},
                                         {"id", app.ID},
                                         {"status", app.Status},
                                         {"userCode", app.UserCode},
                                         {"pollSecret", poll_secret},
                                         {"pollUrl", "/v1/app-pairings/" + app.ID + "/poll"},
                                         {"interval", domain::AppPairingPollInterval.count()},
                                         {"expiresAt", timex::format_rfc3339nano(app.PairingExpiresAt)}});
}

void AccessAPI::pollAppPairing(http::ResponseWriter& w, http::Request& r) {
  if (!requireAppStore(w, r)) return;
  pollAppPairingRequest req;
  if (!decodeBoundedJSON(w, r, req, maxAppPairingBodyBytes)) return;

  std::lock_guard lock(appMu_);
  // Every failed check gives the same answer, so a poll tells nothing about
  // which part was wrong.
  std::string id = r.path_value("id");
  if (!validAppID(id) || !req.PollSecret.starts_with(appPollSecretPrefix)) return pairing_not_found(w, r);
  auto found = deps_.Apps->FindConnectedApp(r.context, id);
  if (!found || !*found || !constant_time_equal(tokens::Hash(req.PollSecret), (*found)->PollSecretHash)) {
    return pairing_not_found(w, r);
  }
  domain::ConnectedApp app = std::move(**found);
  timex::Time now = server_.clock()->now();
  std::string status = app.EffectiveStatus(now);
  w.header().set("Cache-Control", "no-store");
  json::object out{{"object", "quav.halyx.app_pairing_poll"}, {"id", app.ID}, {"status", status}};
  if (status == domain::ConnectedAppStatusPending) {
    out["interval"] = domain::AppPairingPollInterval.count();
    out["expiresAt"] = timex::format_rfc3339nano(app.PairingExpiresAt);
  } else if (status == domain::ConnectedAppStatusRevoked) {
    out["revokedBy"] = app.RevokedBy;
  } else if (status == domain::ConnectedAppStatusApproved) {
    auto used = appCredentialUsed(r.context, app);
    if (!used) return writeInternal(w, r, "Unable to read app credentials.");
    if (*used || !app.PairingExpiresAt.after(now)) {
      httpapi::writeAPIError(w, &r, 409, "APP_PAIRING_ALREADY_COLLECTED",
                             "This app already collected its credential. Pair it again to get a new one.");
      return;
    }
    auto issued = issueAppCredential(r, app, domain::AuditActionAppCredentialIssued, now);
    if (!issued) return writeInternal(w, r, "Unable to issue the app credential.");
    out["credential"] = std::move(issued->Credential);
    out["app"] = connectedAppSelf(r.context, issued->View, app);
  }
  httpapi::writeJSONInOrder(w, 200, out);
}

void AccessAPI::approveConnectedApp(http::ResponseWriter& w, http::Request& r) {
  approveAppBody req;
  if (!decodeOptionalJSON(r, req)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid app approval object.");
    return;
  }
  std::lock_guard lock(appMu_);
  domain::ConnectedApp app;
  if (!connectedAppForPath(w, r, app)) return;
  timex::Time now = server_.clock()->now();
  if (app.EffectiveStatus(now) != domain::ConnectedAppStatusPending) return writeAppStateConflict(w, r, now, app);
  std::vector<std::string> access = req.Access.empty() ? app.RequestedAccess : req.Access;
  for (const auto& kind : access) {
    if (std::find(app.RequestedAccess.begin(), app.RequestedAccess.end(), kind) == app.RequestedAccess.end()) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Approval can only grant access the app asked for.",
                             json::value(json::object{{"field", "access"}, {"access", kind}}));
      return;
    }
  }
  auto grant = validateAppGrant(w, r, access, req.AllowedModels, req.ToolAccess, req.ToolProfileID);
  if (!grant) return;
  app.GrantedAccess = grant->Access;
  app.AllowedModels = grant->AllowedModels;
  app.ToolAccess = grant->ToolAccess;
  app.ToolProfileID = grant->ToolProfileID;
  app.Status = std::string(domain::ConnectedAppStatusApproved);
  app.ApprovedAt = now;
  // From here the window is the time the app has to collect its credential.
  app.PairingExpiresAt = now + domain::AppPairingTTL;
  if (!writeConnectedApp(r, domain::AuditActionAppApproved, nullptr, std::nullopt, app)) {
    return writeInternal(w, r, "Unable to approve the app.");
  }
  writeConnectedAppView(w, r, now, app);
}

void AccessAPI::denyConnectedApp(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(appMu_);
  domain::ConnectedApp app;
  if (!connectedAppForPath(w, r, app)) return;
  timex::Time now = server_.clock()->now();
  if (app.EffectiveStatus(now) != domain::ConnectedAppStatusPending) return writeAppStateConflict(w, r, now, app);
  app.Status = std::string(domain::ConnectedAppStatusDenied);
  app.UserCode.clear();
  if (!writeConnectedApp(r, domain::AuditActionAppDenied, nullptr, std::nullopt, app)) {
    return writeInternal(w, r, "Unable to deny the app.");
  }
  writeConnectedAppView(w, r, now, app);
}

// ---- management

errs::Status AccessAPI::revokeApp(const http::Request& r, domain::ConnectedApp& app, std::string_view revoker,
                                  timex::Time now) {
  auto creds = deps_.Apps->ListAppCredentials(r.context, app.ID);
  if (!creds) return errs::fail(creds.error());
  domain::ConnectedApp revoked = app;
  revoked.Status = std::string(domain::ConnectedAppStatusRevoked);
  revoked.RevokedAt = now;
  revoked.RevokedBy = std::string(revoker);
  json::object metadata = appAuditMetadata(revoked);
  metadata["revokedBy"] = revoker;
  // The credential records stay (retired) so a later call with a deleted
  // token is still answered as a revoked app.
  auto st = writeConnectedApp(
      r, domain::AuditActionAppRevoked,
      [&](const ctx::Context& c, store::ConnectedAppWriter& tx) -> errs::Status {
        for (auto cred : *creds) {
          if (!cred.RetiredAt) {
            cred.RetiredAt = now;
            if (auto put = tx.PutAppCredential(c, cred); !put) return put;
          }
        }
        for (const auto& cred : *creds) {
          if (auto del = tx.DeleteToken(c, cred.TokenID); !del) return del;
        }
        return {};
      },
      std::move(metadata), revoked);
  if (!st) return st;
  app = std::move(revoked);
  return {};
}

void AccessAPI::listConnectedApps(http::ResponseWriter& w, http::Request& r) {
  if (!requireAppStore(w, r)) return;
  auto apps = deps_.Apps->ListConnectedApps(r.context);
  if (!apps) return writeInternal(w, r, "Unable to list connected apps.");
  timex::Time now = server_.clock()->now();
  json::array data;
  for (const auto& app : *apps) {
    auto view = connectedAppView(r.context, now, app);
    if (!view) return writeInternal(w, r, "Unable to list connected apps.");
    data.emplace_back(std::move(*view));
  }
  json::object out{{"data", std::move(data)}};
  if (auto instance = appInstanceIdentity(r.context)) out["instance"] = std::move(*instance);
  httpapi::writeJSONInOrder(w, 200, out);
}

void AccessAPI::getConnectedApp(http::ResponseWriter& w, http::Request& r) {
  domain::ConnectedApp app;
  if (!connectedAppForPath(w, r, app)) return;
  writeConnectedAppView(w, r, server_.clock()->now(), app);
}

void AccessAPI::revokeConnectedApp(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(appMu_);
  domain::ConnectedApp app;
  if (!connectedAppForPath(w, r, app)) return;
  timex::Time now = server_.clock()->now();
  if (app.Status != domain::ConnectedAppStatusApproved) return writeAppStateConflict(w, r, now, app);
  if (!revokeApp(r, app, domain::ConnectedAppRevokerAdmin, now)) return writeInternal(w, r, "Unable to revoke the app.");
  writeConnectedAppView(w, r, now, app);
}

void AccessAPI::deleteConnectedApp(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(appMu_);
  domain::ConnectedApp app;
  if (!connectedAppForPath(w, r, app)) return;
  timex::Time now = server_.clock()->now();
  // An approved app holds working credentials: it must be revoked first.
  if (app.Status == domain::ConnectedAppStatusApproved) return writeAppStateConflict(w, r, now, app);
  httpapi::auditActor actor = httpapi::auditActorFromContext(r.context);
  domain::AuditEvent event = actionjobs::NewAuditEvent(
      r.context, actionjobs::AuditEventOptions{.Action = std::string(domain::AuditActionAppDeleted),
                                               .ResourceType = std::string(domain::AuditResourceConnectedApp),
                                               .ResourceID = app.ID,
                                               .ActorType = actor.Type,
                                               .ActorID = actor.ID,
                                               .Metadata = appAuditMetadata(app)});
  auto st = deps_.Apps->WithConnectedAppAuditEvent(
      r.context, event,
      [&](const ctx::Context& c, store::ConnectedAppWriter& tx) { return tx.DeleteConnectedApp(c, app.ID); });
  if (!st) return writeInternal(w, r, "Unable to remove the app.");
  w.write_header(204);
}

// ---- the app's own routes

void AccessAPI::getConnectedAppSelf(http::ResponseWriter& w, http::Request& r) {
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  httpapi::writeJSONInOrder(w, 200, connectedAppSelf(r.context, cred, app));
}

void AccessAPI::disconnectConnectedAppSelf(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(appMu_);
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  timex::Time now = server_.clock()->now();
  if (!revokeApp(r, app, domain::ConnectedAppRevokerApp, now)) return writeInternal(w, r, "Unable to disconnect the app.");
  w.write_header(204);
}

void AccessAPI::connectedAppHeartbeat(http::ResponseWriter& w, http::Request& r) {
  if (!requireAppStore(w, r)) return;
  appHeartbeatRequest req;
  if (!decodeBoundedJSON(w, r, req, maxAppPairingBodyBytes)) return;
  if (!req.Status || (*req.Status != "ok" && *req.Status != "degraded" && *req.Status != "error")) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Status must be ok, degraded, or error.",
                           json::value(json::object{{"field", "status"}}));
    return;
  }
  std::string version = textfmt::trimmed(req.Version);
  if (!version.empty() && !validAppVersion(version)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Version is invalid.",
                           json::value(json::object{{"field", "version"}}));
    return;
  }
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  timex::Time now = server_.clock()->now();
  domain::ConnectedAppReportedHealth health{*req.Status, version, now};
  if (!deps_.Apps->TouchConnectedApp(r.context, app.ID, now, version, health)) {
    return writeInternal(w, r, "Unable to record the heartbeat.");
  }
  app.LastSeenAt = now;
  if (!version.empty()) app.Version = version;
  app.ReportedHealth = health;
  httpapi::writeJSONInOrder(w, 200, connectedAppSelf(r.context, cred, app));
}

void AccessAPI::rotateConnectedAppCredential(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard lock(appMu_);
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  timex::Time now = server_.clock()->now();
  auto issued = issueAppCredential(r, app, domain::AuditActionAppCredentialRotated, now);
  if (!issued) return writeInternal(w, r, "Unable to rotate the app credential.");
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONInOrder(w, 200, issued->Credential);
}

}  // namespace halyx::accessapi
