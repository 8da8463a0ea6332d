// Replies of the runtime API: JSON bodies, the one error envelope every
// failure uses, and the readers of JSON request bodies.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::httpapi {

namespace json = boost::json;

// ---- replies

// The error class of a status: 401 "authentication_error", 403
// "permission_error", 404 "not_found_error", 429 "rate_limit_error", 408 and
// 504 "timeout_error", other 5xx "api_error", everything else
// "invalid_request_error".
std::string_view errorTypeForStatus(int status);
// "error." and the code lower-cased with "_" as "." ("error.internal" for "").
std::string messageKeyForCode(std::string_view code);
// The same with "warning." ("warning.generic" for "").
std::string warningMessageKeyForCode(std::string_view code);
// The trimmed string under "field" of an object, else "".
std::string fieldDetail(const std::optional<json::value>& details);

// Writes already encoded JSON: Content-Type "application/json", the status,
// the text and one newline.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json_text);

// Encodes the value first; only a complete encoding is written. A value that
// cannot be encoded (a NaN or an infinity) gives 500 with the plain text
// "failed to encode response".
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  std::string out;
  jsonx::Writer writer(out);
  jsonx::write(writer, value);
  if (writer.wrote_non_finite()) {
    http::write_error(w, "failed to encode response", 500);
    return;
  }
  writeJSONText(w, status, out);
}

// Writes a document assembled in its record's declared order, members kept
// in the order they were put (nested ones too).
void writeJSONInOrder(http::ResponseWriter& w, int status, const json::object& doc);

// The error envelope {"type":"error","error":{code, message, type, param,
// messageKey, details},"request_id"}. The request id comes from the request's
// context (and is set again on the three reply headers); without one
// request_id is null. `param` names the field of the details for the code
// "INVALID_REQUEST" only. `details` is left out when absent.
void writeAPIError(http::ResponseWriter& w, const http::Request* r, int status, std::string_view code,
                   std::string_view message, std::optional<json::value> details = std::nullopt);

// ---- request bodies

inline const errs::Error& errInvalidGatewayJSON = errs::sentinel("gateway request body must contain valid JSON");
inline const errs::Error& errInvalidGatewayJSONObject = errs::sentinel("gateway request body must be a JSON object");
inline const errs::Error& errTrailingJSONValue = errs::sentinel("request body must contain a single JSON value");

// The most an inference request body may hold.
inline constexpr size_t maxGatewayJSONBytes = 64u << 20;
// The most a typed request body may hold unless its handler sets another cap;
// a larger body fails with http::ErrBodyTooLarge (answered with 413).
inline constexpr size_t maxTypedJSONBytes = 16u << 20;

// An inference request body: the bytes with surrounding spaces, tabs, CRs and
// LFs cut, and its top-level members as raw JSON texts (the last of equal keys).
// The members are views into the bytes, which they keep alive.
struct GatewayBody {
  std::shared_ptr<const std::string> bytes;
  rawjson::TopLevelMembers fields;
};

// Reads the body to its end (at most limit bytes, else http::ErrBodyTooLarge),
// reserving the declared length plus 512 bytes in advance when it is between
// 513 bytes and the limit, so a large body is never copied while it grows.
errs::Result<std::string> readGatewayJSONBytes(http::Request& r, size_t limit = maxGatewayJSONBytes);

// Reads an inference request body: http::ErrBodyTooLarge beyond 64 MiB (and the
// connection closes after the reply), errInvalidGatewayJSON for text that is
// not one JSON value, errInvalidGatewayJSONObject for a value that is not an
// object; other read errors unchanged.
errs::Result<GatewayBody> readGatewayJSONBody(http::ResponseWriter& w, http::Request& r);

// Answers a readGatewayJSONBody failure as the inference endpoints do: 413
// "INVALID_REQUEST", or 400 "INVALID_JSON".
void writeGatewayBodyError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

namespace detail {
// The body up to limit bytes, or the read error.
errs::Result<std::string> read_typed_body(http::Request& r, size_t limit);
// The first JSON value of text; what follows must be white space only, else
// errTrailingJSONValue (a complete second value) or the syntax error.
errs::Result<rawjson::Value> single_json_value(std::string_view text);
}  // namespace detail

// Decodes a typed request body into dst, refusing keys that name no field at
// any level when refuse_unknown is set. One JSON value only: a complete second
// value gives errTrailingJSONValue, other text after the value its syntax
// error. The body may hold at most `limit` bytes (http::ErrBodyTooLarge).
template <class T>
errs::Status decodeJSONRequestBody(http::Request& r, T& dst, bool refuse_unknown, size_t limit = maxTypedJSONBytes) {
  auto text = detail::read_typed_body(r, limit);
  if (!text) return errs::fail(text.error());
  auto v = detail::single_json_value(*text);
  if (!v) return errs::fail(v.error());
  return jsonx::decode_value(*v, dst, jsonx::DecodeOptions{.refuse_unknown = refuse_unknown});
}

// Refuses credential-shaped keys in extension data that the API stores and
// shows back: writes 400 "INVALID_REQUEST" naming the path in details.field
// and returns true; returns false (writing nothing) when the value passes or
// is absent. An empty root is written "$".
bool rejectSecretFields(http::ResponseWriter& w, const http::Request& r, std::string_view root,
                        const json::value* value);

}  // namespace halyx::httpapi
