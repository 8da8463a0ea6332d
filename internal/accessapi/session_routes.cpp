// Opening chat and image sessions on a client token, and resolving their
// secrets for the frame's authentication.
#include <boost/json/object.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/tokens/restrictions.h"

namespace halyx::accessapi {

namespace {

struct chatSessionResponse {
  std::string Token;
  std::string TokenID;
  timex::Time ExpiresAt;
  template <class = void>
  static constexpr auto json_fields() {
    using R = chatSessionResponse;
    return std::make_tuple(jsonx::field("token", &R::Token), jsonx::field("tokenId", &R::TokenID),
                           jsonx::field("expiresAt", &R::ExpiresAt));
  }
};

}  // namespace

void AccessAPI::createChatSession(http::ResponseWriter& w, http::Request& r) {
  createPreviewSession(w, r, chatSessionEndpoint);
}

void AccessAPI::createImageSession(http::ResponseWriter& w, http::Request& r) {
  createPreviewSession(w, r, imageSessionEndpoint);
}

void AccessAPI::createPreviewSession(http::ResponseWriter& w, http::Request& r, std::string_view endpoint) {
  // Error replies are never cached either.
  w.header().set("Cache-Control", "no-store");
  std::string id = r.path_value("id");
  if (!tokens::validTokenID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose a client API key.");
    return;
  }
  auto found = deps_.Store->FindTokenByID(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the client API key.");
    return;
  }
  if (!*found || !tokens::isClientTokenRole((*found)->Role) || (*found)->Hash.empty()) {
    httpapi::writeAPIError(w, &r, 404, "TOKEN_NOT_FOUND", "This client API key is no longer available.");
    return;
  }
  auto opened = chatSessions_.open(endpoint, id, (*found)->Hash);
  if (!opened) {
    if (errs::is(opened.error(), errTooManyChatSessions)) {
      httpapi::writeAPIError(w, &r, 429, "INVALID_REQUEST", "Too many active previews. Try again shortly.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to start preview.");
    }
    return;
  }
  httpapi::writeJSON(w, 201, chatSessionResponse{std::move(opened->Secret), id, opened->ExpiresAt});
}

std::optional<httpapi::chatSessionParent> AccessAPI::resolveChatSession(const http::Request& r,
                                                                        std::string_view secret_hash) const {
  return chatSessions_.resolve(r.method, r.path, secret_hash);
}

}  // namespace halyx::accessapi
