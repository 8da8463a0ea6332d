#include "internal/httpapi/envelope.h"

#include <algorithm>
#include <vector>

#include "internal/http/body.h"
#include "internal/rawjson/rawjson.h"
#include "internal/requestid/requestid.h"
#include "internal/security/security.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpapi {

std::string_view errorTypeForStatus(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    case 408:
    case 504:
      return "timeout_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

namespace {

std::string key_for_code(std::string_view prefix, std::string_view code, std::string_view empty) {
  if (code.empty()) return std::string(empty);
  std::string out(prefix);
  for (char ch : code) {
    if (ch == '_') {
      out += '.';
    } else if (ch >= 'A' && ch <= 'Z') {
      out += static_cast<char>(ch - 'A' + 'a');
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string messageKeyForCode(std::string_view code) { return key_for_code("error.", code, "error.internal"); }

std::string warningMessageKeyForCode(std::string_view code) {
  return key_for_code("warning.", code, "warning.generic");
}

std::string fieldDetail(const std::optional<json::value>& details) {
  if (!details || !details->is_object()) return {};
  const json::value* field = details->get_object().if_contains("field");
  if (!field || !field->is_string()) return {};
  const json::string& s = field->get_string();
  return std::string(textfmt::trim_space(std::string_view(s.data(), s.size())));
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json_text) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  std::string body;
  body.reserve(json_text.size() + 1);
  body.append(json_text);
  body.push_back('\n');
  (void)w.write(body);
}

void writeJSONInOrder(http::ResponseWriter& w, int status, const json::object& doc) {
  std::string out;
  jsonx::Writer writer(out, jsonx::WriterOptions{.keep_object_order = true});
  writer.value(doc);
  if (writer.wrote_non_finite()) {
    http::write_error(w, "failed to encode response", 500);
    return;
  }
  writeJSONText(w, status, out);
}

namespace {

// Set on a request whose typed body ran past the general cap (see
// detail::read_typed_body): whatever "invalid body" answer its route gives
// becomes the size answer.
const ctx::Key<bool> kTypedBodyTooLarge{"typed body too large"};

}  // namespace

void writeAPIError(http::ResponseWriter& w, const http::Request* r, int status, std::string_view code,
                   std::string_view message, std::optional<json::value> details) {
  if (r && status == 400 && r->context.value(kTypedBodyTooLarge)) {
    status = 413;
    code = "INVALID_REQUEST";
    message = "Request body exceeds the supported size.";
    details.reset();
    // The rest of the body is not worth reading.
    w.header().set("Connection", "close");
  }
  std::optional<std::string> request_id;
  if (r) request_id = requestid::PointerFromContext(r->context);
  if (request_id) requestid::SetResponseHeaders(&w.header(), *request_id);

  std::string param;
  if (code == "INVALID_REQUEST") param = fieldDetail(details);

  std::string out;
  jsonx::Writer jw(out);
  jw.begin_object();
  jw.key("type");
  jw.string("error");
  jw.key("error");
  jw.begin_object();
  jw.key("code");
  jw.string(code);
  jw.key("message");
  jw.string(message);
  jw.key("type");
  jw.string(errorTypeForStatus(status));
  jw.key("param");
  if (param.empty()) {
    jw.null();
  } else {
    jw.string(param);
  }
  jw.key("messageKey");
  jw.string(messageKeyForCode(code));
  if (details) {
    jw.key("details");
    jw.value(*details);
  }
  jw.end_object();
  jw.key("request_id");
  if (request_id) {
    jw.string(*request_id);
  } else {
    jw.null();
  }
  jw.end_object();
  if (jw.wrote_non_finite()) {
    http::write_error(w, "failed to encode response", 500);
    return;
  }
  writeJSONText(w, status, out);
}

// ---- request bodies

namespace {
// The most reserved for a declared body length before that many bytes arrived.
constexpr size_t maxGatewayJSONReadHint = 128u << 10;
}  // namespace

errs::Result<std::string> readGatewayJSONBytes(http::Request& r, size_t limit) {
  http::LimitedBody body(r.body, limit);
  std::string out;
  // The declared length is reserved in two steps: a client that declares a
  // large body and sends little holds no large buffer, and one that sends it
  // has it read into one buffer that never moves while it grows.
  size_t declared = 0;
  if (r.content_length > 512 && static_cast<uint64_t>(r.content_length) <= limit) {
    declared = static_cast<size_t>(r.content_length) + 512;
    out.reserve(std::min(declared, maxGatewayJSONReadHint));
  }
  char buf[32 * 1024];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return errs::fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > out.capacity() && declared > out.capacity()) out.reserve(declared);
    out.append(buf, *n);
  }
  return out;
}

errs::Result<GatewayBody> readGatewayJSONBody(http::ResponseWriter& w, http::Request& r) {
  auto bytes = readGatewayJSONBytes(r, maxGatewayJSONBytes);
  if (!bytes) {
    // The rest of an oversized body is not worth reading: the connection
    // closes after the reply.
    if (errs::is(bytes.error(), http::ErrBodyTooLarge)) w.header().set("Connection", "close");
    return errs::fail(bytes.error());
  }
  std::string_view trimmed = rawjson::trim_space(*bytes);
  if (!rawjson::valid(trimmed)) return errs::fail(errInvalidGatewayJSON);
  if (trimmed.empty() || trimmed.front() != '{') return errs::fail(errInvalidGatewayJSONObject);
  GatewayBody out;
  if (trimmed.size() == bytes->size()) {
    out.bytes = std::make_shared<const std::string>(std::move(*bytes));
  } else {
    out.bytes = std::make_shared<const std::string>(trimmed);
  }
  auto members = rawjson::split_members(out.bytes, *out.bytes);
  if (!members) return errs::fail(errInvalidGatewayJSONObject);
  out.fields = std::move(*members);
  return out;
}

void writeGatewayBodyError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (errs::is(err, http::ErrBodyTooLarge)) {
    writeAPIError(w, &r, 413, "INVALID_REQUEST", "Request body exceeds the gateway request limit.");
  } else if (errs::is(err, errInvalidGatewayJSONObject)) {
    writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a JSON object.");
  } else {
    writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be valid JSON.");
  }
}

namespace detail {

errs::Result<std::string> read_typed_body(http::Request& r, size_t limit) {
  auto text = http::read_all(*r.body, limit);
  // Only the general cap becomes the size answer: a route with a limit of its
  // own says itself how a body over it is answered.
  if (!text && limit >= maxTypedJSONBytes && errs::is(text.error(), http::ErrBodyTooLarge)) {
    r.context = ctx::with_value(r.context, kTypedBodyTooLarge, true);
  }
  return text;
}

errs::Result<rawjson::Value> single_json_value(std::string_view text) {
  auto first = rawjson::parse_prefix(text);
  if (!first) return errs::fail(first.error());
  std::string_view rest = rawjson::trim_space(text.substr(first->end));
  if (rest.empty()) return std::move(first->value);
  auto second = rawjson::parse_prefix(rest);
  if (!second) return errs::fail(second.error());
  return errs::fail(errTrailingJSONValue);
}

}  // namespace detail

bool rejectSecretFields(http::ResponseWriter& w, const http::Request& r, std::string_view root,
                        const json::value* value) {
  if (!value) return false;
  auto st = security::RejectSecretFields(root, value);
  if (st) return false;
  std::string path;
  if (const auto* detail = errs::as<security::SecretFieldError>(st.error())) path = detail->Path;
  if (path.empty()) path = root.empty() ? std::string("$") : std::string(root);
  writeAPIError(w, &r, 400, "INVALID_REQUEST", "API-visible extension data cannot contain credential-shaped fields.",
                json::value(json::object{{"field", path}}));
  return true;
}

}  // namespace halyx::httpapi
