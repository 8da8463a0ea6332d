// What every connected-app route shares: the administrator's view of an app
// with its derived health, current credential and recent usage; the app's
// own view; the loaders of the app named by a path or by the calling
// credential; the write of an app with its audit event in one transaction;
// and the checks of ids, names, addresses and bounded request bodies.
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/accessapi/connected_app_internal.h"
#include "internal/actionjobs/audit.h"
#include "internal/hashing/hashing.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"
#include "internal/version/version.h"

namespace halyx::accessapi {

namespace json = boost::json;

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<std::string_view, 3> kAccessOrder = {"inference", "web", "tools"};

}  // namespace

// ---- checks

bool validAppID(std::string_view id) {
  if (!id.starts_with("app_")) return false;
  std::string_view rest = id.substr(4);
  if (rest.size() < 16 || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(), id_char);
}

bool validAppVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || !alnum(v.front())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return alnum(c) || c == '.' || c == '+' || c == '_' || c == '-'; });
}

bool validAppAccessKind(std::string_view kind) {
  return std::find(kAccessOrder.begin(), kAccessOrder.end(), kind) != kAccessOrder.end();
}

std::vector<domain::AppAccess> orderedAppAccess(const std::vector<std::string>& kinds) {
  std::vector<domain::AppAccess> out;
  for (auto k : kAccessOrder) {
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.emplace_back(k);
  }
  return out;
}

std::vector<domain::AppAccess> intersectAppAccess(const std::vector<domain::AppAccess>& left,
                                                  const std::vector<domain::AppAccess>& right) {
  std::vector<std::string> both;
  for (const auto& k : left) {
    if (std::find(right.begin(), right.end(), k) != right.end()) both.push_back(k);
  }
  return orderedAppAccess(both);
}

std::optional<std::string> cleanAppDisplayName(std::string_view value) {
  // Invalid UTF-8 is refused rather than shown as replacement characters.
  if (!textfmt::valid_utf8(value)) return std::nullopt;
  return cleanPairingDisplayName(value);
}

std::optional<boost::urls::url> parseAppURL(std::string_view value) {
  std::string_view v = textfmt::trim_space(value);
  if (v.empty() || v.size() > 512) return std::nullopt;
  auto parsed = boost::urls::parse_uri(v);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_authority() || u.host().empty() ||
      u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return std::nullopt;
  }
  return u;
}

std::string appTokenName(const domain::ConnectedApp& app) {
  std::string host = app.InstanceURL;
  if (auto parsed = boost::urls::parse_uri(app.InstanceURL); parsed && !parsed->encoded_host().empty()) {
    host = std::string(parsed->encoded_host_and_port());
  }
  return app.Name + " \u2014 " + host;
}

errs::Result<std::string> newAppUserCode() {
  unsigned char random[8];
  if (auto st = tokens::randomBytes(random, sizeof random); !st) return errs::fail(st.error());
  std::string code;
  for (size_t i = 0; i < sizeof random; i++) {
    if (i == 4) code += '-';
    code += appUserCodeAlphabet[random[i] % appUserCodeAlphabet.size()];
  }
  return code;
}

// ---- pieces of replies

json::value jsonRecord(std::string_view encoded) { return json::parse(encoded); }

json::array accessArray(const std::vector<domain::AppAccess>& kinds) {
  json::array out;
  for (const auto& k : kinds) out.emplace_back(k);
  return out;
}

json::object appAuditMetadata(const domain::ConnectedApp& app) {
  json::object m{{"clientId", app.ClientID},
                 {"status", app.Status},
                 {"access", accessArray(app.GrantedAccess.empty() ? app.RequestedAccess : app.GrantedAccess)}};
  if (app.ViaInvite) m["viaInvite"] = true;
  if (app.ViaAccount) m["viaAccount"] = true;
  return m;
}

json::object appCredentialView(std::string_view token_prefix, const domain::AppCredential& cred) {
  json::object v{{"tokenId", cred.TokenID}};
  if (!token_prefix.empty()) v["tokenPrefix"] = token_prefix;
  v["issuedAt"] = timex::format_rfc3339nano(cred.IssuedAt);
  v["expiresAt"] = timex::format_rfc3339nano(cred.ExpiresAt);
  v["rotateAfter"] = timex::format_rfc3339nano(cred.RetiredAt ? *cred.RetiredAt
                                                             : cred.IssuedAt + domain::AppCredentialRotateAfter);
  return v;
}

std::string appHealthState(const domain::ConnectedApp& app, timex::Time now,
                           const std::optional<timex::Time>& last_seen) {
  std::string status = app.EffectiveStatus(now);
  if (status == domain::ConnectedAppStatusPending) return "pairing";
  if (status != domain::ConnectedAppStatusApproved) return "disconnected";
  if (!app.CollectedAt) return "waiting";
  if (last_seen && now - *last_seen <= domain::AppOnlineWindow) return "online";
  return "offline";
}

void writeAppStateConflict(http::ResponseWriter& w, const http::Request& r, timex::Time now,
                           const domain::ConnectedApp& app) {
  httpapi::writeAPIError(w, &r, 409, "APP_STATE_CONFLICT", "The app is not in a state that allows this action.",
                         json::value(json::object{{"appId", app.ID}, {"status", app.EffectiveStatus(now)}}));
}

void writeAppRevoked(http::ResponseWriter& w, const http::Request& r, std::string_view revoked_by) {
  httpapi::writeAPIError(w, &r, 401, "APP_REVOKED", "This app was disconnected from Halyx.",
                         json::value(json::object{{"reason", "app_revoked"}, {"revokedBy", revoked_by}}));
}

void writeInternal(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", message);
}

bool decodeBoundedBodyText(http::ResponseWriter& w, http::Request& r, size_t limit, std::string& text) {
  if (r.content_length > static_cast<int64_t>(limit)) {
    httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Request exceeds the supported size.");
    return false;
  }
  auto read = http::read_all(*r.body, limit);
  if (!read) {
    if (errs::is(read.error(), http::ErrBodyTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Request exceeds the supported size.");
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid JSON object.");
    }
    return false;
  }
  text = std::move(*read);
  return true;
}

// ---- loaders and views

bool AccessAPI::requireAppStore(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.Apps) return true;
  httpapi::writeAPIError(w, &r, 501, "INTERNAL_ERROR", "Connected apps need the Runtime database.");
  return false;
}

bool AccessAPI::connectedAppForPath(http::ResponseWriter& w, const http::Request& r, domain::ConnectedApp& out) {
  if (!requireAppStore(w, r)) return false;
  std::string id = r.path_value("id");
  if (!validAppID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "App ID is invalid.", json::value(json::object{{"field", "id"}}));
    return false;
  }
  auto found = deps_.Apps->FindConnectedApp(r.context, id);
  if (!found) {
    writeInternal(w, r, "Unable to read connected app.");
    return false;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "APP_NOT_FOUND", "Connected app was not found.",
                           json::value(json::object{{"appId", id}}));
    return false;
  }
  out = std::move(**found);
  return true;
}

bool AccessAPI::connectedAppForActor(http::ResponseWriter& w, const http::Request& r,
                                     std::optional<json::object>& cred, domain::ConnectedApp& out) {
  if (!requireAppStore(w, r)) return false;
  httpapi::auditActor actor = httpapi::auditActorFromContext(r.context);
  auto found = deps_.Apps->FindConnectedApp(r.context, actor.AppID);
  if (!found) {
    writeInternal(w, r, "Unable to read connected app.");
    return false;
  }
  if (!*found || (*found)->Status != domain::ConnectedAppStatusApproved) {
    writeAppRevoked(w, r, *found ? (*found)->RevokedBy : std::string());
    return false;
  }
  auto creds = deps_.Apps->ListAppCredentials(r.context, (*found)->ID);
  if (!creds) {
    writeInternal(w, r, "Unable to read app credentials.");
    return false;
  }
  cred.reset();
  for (const auto& c : *creds) {
    if (c.TokenID == actor.ID) {
      cred = appCredentialView("", c);
      break;
    }
  }
  out = std::move(**found);
  return true;
}

errs::Result<json::object> AccessAPI::connectedAppView(const ctx::Context& c, timex::Time now,
                                                       const domain::ConnectedApp& app) {
  std::string status = app.EffectiveStatus(now);
  auto creds = deps_.Apps->ListAppCredentials(c, app.ID);
  if (!creds) return errs::fail(creds.error());
  std::optional<timex::Time> last_seen = app.LastSeenAt;
  std::optional<json::object> shown;
  std::vector<std::string> token_ids;
  for (const auto& cred : *creds) {
    token_ids.push_back(cred.TokenID);
    auto token = deps_.Store->FindTokenByID(c, cred.TokenID);
    if (!token) return errs::fail(token.error());
    if (!*token) continue;
    const domain::Token& t = **token;
    if (t.LastUsedAt && (!last_seen || t.LastUsedAt->after(*last_seen))) last_seen = t.LastUsedAt;
    if (!shown && !cred.RetiredAt) shown = appCredentialView(t.TokenPrefix, cred);
  }

  json::object v{{"object", "quav.halyx.connected_app"},
                 {"id", app.ID},
                 {"clientId", app.ClientID},
                 {"name", app.Name},
                 {"instanceUrl", app.InstanceURL}};
  if (!app.InstanceID.empty()) v["instanceId"] = app.InstanceID;
  if (!app.Version.empty()) v["version"] = app.Version;
  v["status"] = status;
  v["requestedAccess"] = accessArray(app.RequestedAccess);
  if (!app.GrantedAccess.empty()) v["grantedAccess"] = accessArray(app.GrantedAccess);
  if (!app.AllowedModels.empty()) v["allowedModels"] = jsonRecord(jsonx::encode(app.AllowedModels));
  if (!app.ToolAccess.empty()) v["toolAccess"] = jsonRecord(jsonx::encode(app.ToolAccess));
  if (!app.ToolProfileID.empty()) v["toolProfileId"] = app.ToolProfileID;
  if (status == domain::ConnectedAppStatusPending && !app.UserCode.empty()) v["userCode"] = app.UserCode;
  if (app.ViaInvite) v["viaInvite"] = true;
  if (app.ViaAccount) v["viaAccount"] = true;
  v["pairingExpiresAt"] = timex::format_rfc3339nano(app.PairingExpiresAt);
  v["createdAt"] = timex::format_rfc3339nano(app.CreatedAt);
  if (app.ApprovedAt) v["approvedAt"] = timex::format_rfc3339nano(*app.ApprovedAt);
  if (app.CollectedAt) v["collectedAt"] = timex::format_rfc3339nano(*app.CollectedAt);
  if (app.RevokedAt) v["revokedAt"] = timex::format_rfc3339nano(*app.RevokedAt);
  if (!app.RevokedBy.empty()) v["revokedBy"] = app.RevokedBy;
  if (last_seen) v["lastSeenAt"] = timex::format_rfc3339nano(*last_seen);
  std::optional<json::value> reported;
  if (app.ReportedHealth) reported = jsonRecord(jsonx::encode(*app.ReportedHealth));
  if (reported) v["reportedHealth"] = *reported;
  json::object health{{"state", appHealthState(app, now, last_seen)}};
  if (last_seen) health["lastSeenAt"] = timex::format_rfc3339nano(*last_seen);
  if (reported) health["reported"] = *reported;
  v["health"] = std::move(health);
  if (shown) v["credential"] = std::move(*shown);

  if (!token_ids.empty() && deps_.Usage.Cost) {
    timex::Time from = now - appUsageWindow;
    domain::UsageEventFilter filter;
    filter.FromDay = timex::utc_date(from);
    filter.FromTime = from;
    filter.TokenIDSet = std::move(token_ids);
    auto totals = deps_.Usage.Cost(c, filter);
    if (!totals) return errs::fail(totals.error());
    int64_t unpriced = 0;
    for (const auto& row : totals->UnrecordedCost) unpriced += row.Totals.Requests;
    v["usage"] = json::object{{"from", timex::format_rfc3339nano(from)},
                              {"requests", totals->Requests},
                              {"totalTokens", totals->TotalTokens},
                              {"costUsd", totals->CostUSD},
                              {"unpricedRequests", unpriced}};
  }
  return v;
}

void AccessAPI::writeConnectedAppView(http::ResponseWriter& w, const http::Request& r, timex::Time now,
                                      const domain::ConnectedApp& app) {
  auto view = connectedAppView(r.context, now, app);
  if (!view) return writeInternal(w, r, "Unable to read connected app.");
  httpapi::writeJSONInOrder(w, 200, *view);
}

std::optional<json::object> AccessAPI::appInstanceIdentity(const ctx::Context& c) {
  if (!deps_.Identity) return std::nullopt;
  auto id = deps_.Identity(c);
  if (!id || id->InstanceID.empty() || id->InstancePublicKey.empty()) return std::nullopt;
  auto der = fleetgrant::firstPEMBlock(id->InstancePublicKey);
  if (!der) return std::nullopt;
  return json::object{{"id", id->InstanceID},
                      {"organizationId", id->OrganizationID},
                      {"publicKey", id->InstancePublicKey},
                      {"fingerprint", hashing::sha256_hex(*der)}};
}

json::object AccessAPI::connectedAppSelf(const ctx::Context& c, const std::optional<json::object>& cred,
                                         const domain::ConnectedApp& app) {
  json::object v{{"object", "quav.halyx.connected_app_self"}, {"id", app.ID}, {"name", app.Name}, {"status", app.Status}};
  v["grantedAccess"] = app.GrantedAccess.empty() ? json::value(nullptr) : json::value(accessArray(app.GrantedAccess));
  if (!app.AllowedModels.empty()) v["allowedModels"] = jsonRecord(jsonx::encode(app.AllowedModels));
  if (cred) v["credential"] = *cred;
  v["halyx"] = jsonRecord(jsonx::encode(version::Get()));
  if (auto instance = appInstanceIdentity(c)) v["instance"] = std::move(*instance);
  return v;
}

errs::Status AccessAPI::writeConnectedApp(const http::Request& r, std::string_view action,
                                          const store::ConnectedAppWriteFunc& extra,
                                          std::optional<json::object> metadata, const domain::ConnectedApp& app) {
  httpapi::auditActor actor = httpapi::auditActorFromContext(r.context);
  domain::AuditEvent event = actionjobs::NewAuditEvent(
      r.context, actionjobs::AuditEventOptions{.Action = std::string(action),
                                               .ResourceType = std::string(domain::AuditResourceConnectedApp),
                                               .ResourceID = app.ID,
                                               .ActorType = actor.Type,
                                               .ActorID = actor.ID,
                                               .Metadata = metadata ? std::move(*metadata) : appAuditMetadata(app)});
  return deps_.Apps->WithConnectedAppAuditEvent(
      r.context, event, [&](const ctx::Context& c, store::ConnectedAppWriter& tx) -> errs::Status {
        if (extra) {
          if (auto st = extra(c, tx); !st) return st;
        }
        return tx.PutConnectedApp(c, app);
      });
}

errs::Result<bool> AccessAPI::appCredentialUsed(const ctx::Context& c, const domain::ConnectedApp& app) {
  if (app.LastSeenAt) return true;
  auto creds = deps_.Apps->ListAppCredentials(c, app.ID);
  if (!creds) return errs::fail(creds.error());
  for (const auto& cred : *creds) {
    auto token = deps_.Store->FindTokenByID(c, cred.TokenID);
    if (!token) return errs::fail(token.error());
    if (*token && (*token)->LastUsedAt) return true;
  }
  return false;
}

errs::Result<std::vector<std::string>> AccessAPI::appTokenIDs(const ctx::Context& c, std::string_view app_id) {
  auto creds = deps_.Apps->ListAppCredentials(c, app_id);
  if (!creds) return errs::fail(creds.error());
  std::vector<std::string> ids;
  ids.reserve(creds->size());
  for (const auto& cred : *creds) ids.push_back(cred.TokenID);
  return ids;
}

}  // namespace halyx::accessapi
