// Helpers of the connected-app route files, inside this package only.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/feature_records.h"
#include "internal/domain/operational.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::accessapi {

// "inference", "web" or "tools", exactly.
bool validAppAccessKind(std::string_view kind);
// The kinds that occur, once each, in the order inference, web, tools.
std::vector<domain::AppAccess> orderedAppAccess(const std::vector<std::string>& kinds);

boost::json::value jsonRecord(std::string_view encoded);
boost::json::array accessArray(const std::vector<domain::AppAccess>& kinds);
// {"clientId", "status", "access" (granted, else requested), "viaInvite",
// "viaAccount" (only when set)}.
boost::json::object appAuditMetadata(const domain::ConnectedApp& app);
// {tokenId, tokenPrefix (when given), issuedAt, expiresAt, rotateAfter}.
boost::json::object appCredentialView(std::string_view token_prefix, const domain::AppCredential& cred);

void writeAppStateConflict(http::ResponseWriter& w, const http::Request& r, timex::Time now,
                           const domain::ConnectedApp& app);
void writeAppRevoked(http::ResponseWriter& w, const http::Request& r, std::string_view revoked_by);
void writeInternal(http::ResponseWriter& w, const http::Request& r, std::string_view message);

// The body of at most limit bytes: a larger declared or read body is
// answered 413, a failed read 400; false after answering.
bool decodeBoundedBodyText(http::ResponseWriter& w, http::Request& r, size_t limit, std::string& text);

// One strict JSON object of the record in a body of at most limit bytes:
// 413 above the limit, 400 INVALID_JSON for anything else that is not one
// object of the record (an empty body, unknown keys, a second value).
// The body's text is left in raw when given.
template <class T>
bool decodeBoundedJSON(http::ResponseWriter& w, http::Request& r, T& dst, size_t limit, std::string* raw = nullptr) {
  std::string local;
  std::string& text = raw ? *raw : local;
  if (!decodeBoundedBodyText(w, r, limit, text)) return false;
  auto v = httpapi::detail::single_json_value(text);
  if (!v || !v->is_object() ||
      !jsonx::decode_value(*v, dst, jsonx::DecodeOptions{.refuse_unknown = true})) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid JSON object.");
    return false;
  }
  return true;
}

// A body that is either empty (dst stays as it is) or one strict JSON object
// of the record; false for anything else, nothing answered.
template <class T>
bool decodeOptionalJSON(http::Request& r, T& dst) {
  auto text = httpapi::detail::read_typed_body(r, httpapi::maxTypedJSONBytes);
  if (!text) return false;
  if (std::all_of(text->begin(), text->end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return true;
  }
  auto v = httpapi::detail::single_json_value(*text);
  return v && v->is_object() && jsonx::decode_value(*v, dst, jsonx::DecodeOptions{.refuse_unknown = true});
}

}  // namespace halyx::accessapi

#include "internal/accessapi/access_api.h"

namespace halyx::accessapi {

// A minted app credential: the reply that carries its plaintext once, and
// the view of the new credential.
struct AccessAPI::appCredentialIssue {
  boost::json::object Credential;
  boost::json::object View;
};

}  // namespace halyx::accessapi
