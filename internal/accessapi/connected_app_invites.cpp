// Connect links: an administrator approves an app before it exists. The link
// carries a one-time code in its fragment; the app presents the code with its
// pairing request and is approved at once with the link's grant. Links live
// in memory only, for 30 minutes, at most 16 at a time; the code is kept only
// as its hash and shown once, in the reply that makes it.
#include "internal/accessapi/access_api.h"
#include "internal/accessapi/connected_app_internal.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace json = boost::json;

namespace {

struct createAppInviteRequest {
  std::optional<std::vector<std::string>> Access;
  std::vector<std::string> AllowedModels;
  std::optional<std::vector<domain::ToolAccessRule>> ToolAccess;
  std::string ToolProfileID;
  std::string BaseURL;
  template <class = void>
  static constexpr auto json_fields() {
    using R = createAppInviteRequest;
    using jsonx::field;
    return std::make_tuple(field("access", &R::Access), field("allowedModels", &R::AllowedModels),
                           field("toolAccess", &R::ToolAccess), field("toolProfileId", &R::ToolProfileID),
                           field("baseUrl", &R::BaseURL));
  }
};

}  // namespace

void appInviteBroker::prune(timex::Time now) {
  std::erase_if(active_, [now](const auto& entry) { return !entry.second.ExpiresAt.after(now); });
}

errs::Result<std::pair<std::string, timex::Time>> appInviteBroker::mint(timex::Time now, appGrant grant) {
  auto random = tokens::randomURLString(appInviteRandomN);
  if (!random) return errs::fail(random.error());
  std::string code = std::string(appInviteCodePrefix) + *random;
  std::lock_guard lock(mu_);
  prune(now);
  if (active_.size() >= maxAppInvites) return errs::fail(errAppInviteLimit);
  timex::Time expires = now + appInviteTTL;
  active_.insert_or_assign(tokens::Hash(code), pendingAppInvite{std::move(grant), expires});
  return std::make_pair(std::move(code), expires);
}

std::optional<pendingAppInvite> appInviteBroker::consume(std::string_view code, timex::Time now) {
  std::lock_guard lock(mu_);
  prune(now);
  auto it = active_.find(tokens::Hash(code));
  if (it == active_.end()) return std::nullopt;
  pendingAppInvite out = std::move(it->second);
  active_.erase(it);
  return out;
}

void AccessAPI::createAppInvite(http::ResponseWriter& w, http::Request& r) {
  if (!requireAppStore(w, r)) return;
  createAppInviteRequest req;
  if (!decodeOptionalJSON(r, req)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid connect link object.");
    return;
  }
  std::string base;
  if (textfmt::is_blank(req.BaseURL)) {
    // The server speaks plain HTTP: the link starts with this request's own address.
    base = "http://" + r.host;
  } else {
    auto parsed = parseAppURL(req.BaseURL);
    if (!parsed) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Base URL must be an absolute http or https URL.",
                             json::value(json::object{{"field", "baseUrl"}}));
      return;
    }
    base = std::string(parsed->buffer());
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  std::vector<std::string> access = req.Access.value_or(std::vector<std::string>{});
  if (access.empty()) access = {"inference", "web", "tools"};

  std::lock_guard lock(appMu_);
  auto grant = validateAppGrant(w, r, access, req.AllowedModels, req.ToolAccess, req.ToolProfileID);
  if (!grant) return;
  std::vector<domain::AppAccess> granted = grant->Access;
  auto minted = appInvites_.mint(server_.clock()->now(), std::move(*grant));
  if (!minted) {
    if (errs::is(minted.error(), errAppInviteLimit)) {
      httpapi::writeAPIError(w, &r, 409, "APP_PAIRING_LIMIT_EXCEEDED",
                             "Too many connect links are active. Use or wait out the existing ones.");
    } else {
      writeInternal(w, r, "Unable to create a connect link.");
    }
    return;
  }
  server_.recordAuditEvent(r, domain::AuditActionAppInviteCreated, domain::AuditResourceConnectedApp, "",
                           json::object{{"access", accessArray(granted)}});
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONInOrder(w, 201,
                            json::object{{"object", "quav.halyx.app_invite"},
                                         {"code", minted->first},
                                         {"connectLink", base + "/#connect=" + minted->first},
                                         {"access", accessArray(granted)},
                                         {"expiresAt", timex::format_rfc3339nano(minted->second)}});
}

}  // namespace halyx::accessapi
