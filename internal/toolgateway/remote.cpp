#include "internal/toolgateway/remote.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/mcpwire/mcpwire.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

namespace {

rawjson::Value text(std::string_view s) { return rawjson::Value::string(std::string(s)); }

rawjson::Value clientInfo() {
  rawjson::Value info = rawjson::Value::object();
  info.set("name", text(mcpwire::clientName));
  info.set("version", text(mcpwire::clientVersion));
  return info;
}

bool tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

errs::Result<remoteEnvelope> envelopeFrom(const rawjson::Value& msg) {
  if (!msg.is_object()) return errs::fail("remote MCP response is invalid");
  const rawjson::Value* version = msg.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->text() != "2.0") {
    return errs::fail("remote MCP response is invalid");
  }
  remoteEnvelope env;
  if (const auto* result = msg.find("result")) env.result = *result;
  if (const auto* error = msg.find("error"); error != nullptr && !error->is_null()) {
    const auto* code = error->is_object() ? error->find("code") : nullptr;
    env.error_code = code ? code->to_int64().value_or(0) : 0;
    const auto* message = error->is_object() ? error->find("message") : nullptr;
    if (message != nullptr && message->is_string()) env.error_message = message->text();
  }
  return env;
}

bool authStatus(int status) { return status == 401 || status == 403; }

}  // namespace

std::string remoteHTTPStatus::Error() const { return fmt::format("remote MCP returned HTTP {}", status); }

std::string encodeMCPHeaderValue(std::string_view value) {
  if (value.empty()) return "";
  bool plain = std::all_of(value.begin(), value.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; }) &&
               value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t' &&
               !(value.starts_with("=?base64?") && value.ends_with("?="));
  if (plain) return std::string(value);
  return "=?base64?" + base64::encode(value) + "?=";
}

namespace {
errs::Result<std::string> toolHeaderValue(const std::string& type, const rawjson::Value& v) {
  if (type == "string") {
    if (!v.is_string()) return errs::fail("tool header argument must be a string");
    return v.text();
  }
  if (type == "boolean") {
    if (!v.is_bool()) return errs::fail("tool header argument must be a boolean");
    return std::string(v.get_bool() ? "true" : "false");
  }
  if (type == "integer") {
    auto d = v.is_number() ? v.to_double() : std::nullopt;
    if (!d || std::trunc(*d) != *d || std::fabs(*d) > 9007199254740991.0) {
      return errs::fail("tool header argument must be a safe integer");
    }
    return fmt::format("{}", static_cast<int64_t>(*d));
  }
  return errs::fail("remote MCP tool header annotation requires a primitive schema");
}
}  // namespace

errs::Result<http::Header> toolParameterHeaders(const rawjson::Value& input_schema, std::string_view arguments) {
  http::Header out;
  std::optional<rawjson::Value> args;
  if (!arguments.empty()) {
    auto parsed = rawjson::parse(arguments);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) return errs::fail("tool arguments are invalid");
    if (parsed->is_object()) args = std::move(*parsed);
  }
  const rawjson::Value* props = input_schema.find("properties");
  if (props == nullptr || !props->is_object()) return out;
  std::vector<std::string> seen;
  for (const auto& m : props->members()) {
    if (!m.value.is_object()) continue;
    const rawjson::Value* annotation = m.value.find("x-mcp-header");
    if (annotation == nullptr || !annotation->is_string() || annotation->text().empty()) continue;
    const std::string& name = annotation->text();
    if (!std::all_of(name.begin(), name.end(), [](char ch) { return tchar(static_cast<unsigned char>(ch)); })) {
      return errs::fail("remote MCP tool has an invalid header annotation");
    }
    const rawjson::Value* type = m.value.find("type");
    std::string t = type != nullptr && type->is_string() ? type->text() : "";
    if (t != "string" && t != "integer" && t != "boolean") {
      return errs::fail("remote MCP tool header annotation requires a primitive schema");
    }
    if (std::find(seen.begin(), seen.end(), lower(name)) != seen.end()) {
      return errs::fail("remote MCP tool has duplicate header annotations");
    }
    seen.push_back(lower(name));
    const rawjson::Value* value = args ? args->find(m.key) : nullptr;
    if (value == nullptr || value->is_null()) continue;
    auto header = toolHeaderValue(t, *value);
    if (!header) return errs::fail(header.error());
    out.set("Mcp-Param-" + name, encodeMCPHeaderValue(*header));
  }
  return out;
}

errs::Result<remoteEnvelope> envelopeFromSSE(std::string_view body) {
  std::optional<remoteEnvelope> selected;
  std::vector<std::string> data;
  auto finish_event = [&] {
    if (data.empty()) return;
    std::string joined;
    for (size_t i = 0; i < data.size(); ++i) joined += (i ? "\n" : "") + data[i];
    data.clear();
    auto msg = rawjson::parse(joined);
    if (!msg) return;
    auto env = envelopeFrom(*msg);
    if (env && (env->result || env->error_code)) selected = std::move(*env);
  };
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      finish_event();
    } else if (line.starts_with("data:")) {
      data.emplace_back(textfmt::trim_space(line.substr(5)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  finish_event();
  if (!selected) return errs::fail("no final MCP response");
  return *selected;
}

errs::Result<RemoteServer::Exchange> RemoteServer::post(const ctx::Context& c, const rawjson::Value& body,
                                                         const http::Header& extra, bool expect_reply) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = rawjson::write(body, {.escape_html = false, .sort_keys = true});
  req.content_length = static_cast<int64_t>(req.body.size());
  req.header.set("Accept", "application/json, text/event-stream");
  req.header.set("Content-Type", "application/json");
  for (const auto& [name, value] : extra.entries()) req.header.add(name, value);
  for (const auto& [name, value] : headers_) req.header.add(name, value);
  auto resp = http_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  if (resp->status >= 300 && resp->status < 400) {
    resp->body->close();
    return errs::fail(errMCPRedirect);
  }
  Exchange out;
  out.status = resp->status;
  out.session_id = resp->header.get("Mcp-Session-Id");
  auto text_body = httpclient::read_body(*resp, maxRemoteResponseSize);
  if (!text_body) {
    if (errs::is(text_body.error(), http::ErrBodyTooLarge)) return errs::fail(errMCPResponseTooLarge);
    return errs::fail("remote MCP response is unavailable or too large");
  }
  if (out.status < 200 || out.status > 299) {
    return errs::fail(errs::typed(remoteHTTPStatus{out.status}));
  }
  if (!expect_reply) return out;
  if (lower(resp->header.get("Content-Type")).find("text/event-stream") != std::string::npos) {
    auto env = envelopeFromSSE(*text_body);
    if (!env) return errs::fail("remote MCP event stream is invalid");
    out.envelope = std::move(*env);
    return out;
  }
  auto msg = rawjson::parse(*text_body);
  if (!msg) return errs::fail("remote MCP response is invalid");
  auto env = envelopeFrom(*msg);
  if (!env) return errs::fail(env.error());
  out.envelope = std::move(*env);
  return out;
}

errs::Result<RemoteServer::Exchange> RemoteServer::modernRPC(const ctx::Context& c, std::string_view method,
                                                              std::string_view name, rawjson::Value params,
                                                              const http::Header& extra) {
  rawjson::Value meta = rawjson::Value::object();
  meta.set("io.modelcontextprotocol/protocolVersion", text(modernRemoteVersion));
  meta.set("io.modelcontextprotocol/clientInfo", clientInfo());
  meta.set("io.modelcontextprotocol/clientCapabilities", rawjson::Value::object());
  params.set("_meta", std::move(meta));
  rawjson::Value body = rawjson::Value::object();
  body.set("id", rawjson::Value::number(int64_t{1}));
  body.set("jsonrpc", text("2.0"));
  body.set("method", text(method));
  body.set("params", std::move(params));
  http::Header headers;
  headers.set("Mcp-Protocol-Version", std::string(modernRemoteVersion));
  headers.set("Mcp-Method", std::string(method));
  if (!name.empty()) headers.set("Mcp-Name", encodeMCPHeaderValue(name));
  for (const auto& [k, v] : extra.entries()) headers.add(k, v);
  return post(c, body, headers, true);
}

namespace {
int statusOf(const errs::Error& err) {
  const auto* s = errs::as<remoteHTTPStatus>(err);
  return s ? s->status : 0;
}
}  // namespace

errs::Result<bool> RemoteServer::modernSupported(const ctx::Context& c) {
  auto ex = modernRPC(c, "server/discover", "", rawjson::Value::object(), {});
  if (!ex) {
    int status = statusOf(ex.error());
    if (authStatus(status)) return errs::fail(ErrAuthenticationRequired);
    if (status == 400 || status == 404 || status == 405) return false;
    return errs::fail(ex.error());
  }
  if (ex->envelope.error_code || !ex->envelope.result || !ex->envelope.result->is_object()) return false;
  const rawjson::Value* versions = ex->envelope.result->find("supportedVersions");
  if (versions == nullptr || !versions->is_array()) return false;
  for (const auto& v : versions->items()) {
    if (v.is_string() && v.text() == modernRemoteVersion) return true;
  }
  return false;
}

errs::Result<std::vector<rawjson::Value>> RemoteServer::modernTools(const ctx::Context& c) {
  auto ex = modernRPC(c, "tools/list", "", rawjson::Value::object(), {});
  if (!ex) {
    if (authStatus(statusOf(ex.error()))) return errs::fail(ErrAuthenticationRequired);
    return errs::fail(ex.error());
  }
  if (ex->envelope.error_code) return errs::fail("remote MCP tools/list failed");
  const rawjson::Value* tools =
      ex->envelope.result && ex->envelope.result->is_object() ? ex->envelope.result->find("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return errs::fail("remote MCP tools/list result is invalid");
  return tools->items();
}

namespace {
errs::Result<rawjson::Value> callResult(const remoteEnvelope& env) {
  if (env.error_code) {
    if (*env.error_code == -32602) {
      return errs::fail(errs::typed(mcpwire::RPCError{-32602, "remote MCP rejected the tool name or arguments"}));
    }
    return errs::fail("remote MCP tools/call failed");
  }
  if (!env.result || !env.result->is_object()) return errs::fail("remote MCP tool result is invalid");
  const auto* rt = env.result->find("resultType");
  if (rt != nullptr && rt->is_string() && rt->text() == "input_required") {
    return errs::fail("remote MCP tool requires unsupported nested input");
  }
  return *env.result;
}

rawjson::Value callParams(std::string_view name, std::string_view arguments) {
  rawjson::Value params = rawjson::Value::object();
  params.set("name", text(name));
  auto args = arguments.empty() ? errs::Result<rawjson::Value>(rawjson::Value()) : rawjson::parse(arguments);
  params.set("arguments", args ? std::move(*args) : rawjson::Value());
  return params;
}
}  // namespace

errs::Result<rawjson::Value> RemoteServer::modernCall(const ctx::Context& c, std::string_view name,
                                                      std::string_view arguments, const http::Header& params) {
  auto ex = modernRPC(c, "tools/call", name, callParams(name, arguments), params);
  if (!ex) {
    if (authStatus(statusOf(ex.error()))) return errs::fail(ErrAuthenticationRequired);
    return errs::fail(ex.error());
  }
  return callResult(ex->envelope);
}

errs::Status RemoteServer::sessionOpen(const ctx::Context& c) {
  rawjson::Value params = rawjson::Value::object();
  params.set("protocolVersion", text(mcpwire::clientProtocolVersion));
  params.set("capabilities", rawjson::Value::object());
  params.set("clientInfo", clientInfo());
  rawjson::Value body = rawjson::Value::object();
  body.set("jsonrpc", text("2.0"));
  body.set("id", rawjson::Value::number(next_id_++));
  body.set("method", text("initialize"));
  body.set("params", std::move(params));
  auto ex = post(c, body, {}, true);
  if (!ex) {
    if (authStatus(statusOf(ex.error()))) return errs::fail(ErrAuthenticationRequired);
    return errs::fail(ex.error());
  }
  if (ex->envelope.error_code || !ex->envelope.result) return errs::fail("remote MCP initialize failed");
  session_id_ = ex->session_id;
  session_version_ = std::string(mcpwire::clientProtocolVersion);
  if (const auto* v = ex->envelope.result->find("protocolVersion"); v != nullptr && v->is_string()) {
    session_version_ = v->text();
  }
  rawjson::Value note = rawjson::Value::object();
  note.set("jsonrpc", text("2.0"));
  note.set("method", text("notifications/initialized"));
  http::Header h;
  if (!session_id_.empty()) h.set("Mcp-Session-Id", session_id_);
  h.set("Mcp-Protocol-Version", session_version_);
  auto sent = post(c, note, h, false);
  if (!sent) return errs::fail(sent.error());
  return {};
}

errs::Result<remoteEnvelope> RemoteServer::sessionRPC(const ctx::Context& c, std::string_view method,
                                                      rawjson::Value params, const http::Header& extra) {
  rawjson::Value body = rawjson::Value::object();
  body.set("jsonrpc", text("2.0"));
  body.set("id", rawjson::Value::number(next_id_++));
  body.set("method", text(method));
  body.set("params", std::move(params));
  http::Header h;
  if (!session_id_.empty()) h.set("Mcp-Session-Id", session_id_);
  h.set("Mcp-Protocol-Version", session_version_);
  if (method == "tools/call") {
    for (const auto& [k, v] : extra.entries()) h.add(k, v);
  }
  auto ex = post(c, body, h, true);
  if (!ex) {
    if (authStatus(statusOf(ex.error()))) return errs::fail(ErrAuthenticationRequired);
    return errs::fail(ex.error());
  }
  return std::move(ex->envelope);
}

void RemoteServer::sessionClose(const ctx::Context& c) {
  if (session_id_.empty()) return;
  httpclient::Request req;
  req.method = "DELETE";
  req.url = url_;
  req.header.set("Mcp-Session-Id", session_id_);
  for (const auto& [name, value] : headers_) req.header.add(name, value);
  auto [dc, cancel] = ctx::with_timeout(ctx::without_cancel(c), std::chrono::seconds(5));
  if (auto resp = http_->Do(dc, std::move(req))) resp->body->close();
  cancel();
  session_id_.clear();
}

errs::Result<std::vector<rawjson::Value>> RemoteServer::sessionTools(const ctx::Context& c) {
  if (auto st = sessionOpen(c); !st) return errs::fail(st.error());
  std::vector<rawjson::Value> tools;
  std::string cursor;
  errs::Error failed;
  while (true) {
    rawjson::Value params = rawjson::Value::object();
    if (!cursor.empty()) params.set("cursor", text(cursor));
    auto env = sessionRPC(c, "tools/list", std::move(params), {});
    if (!env) {
      failed = env.error();
      break;
    }
    if (env->error_code || !env->result || !env->result->is_object()) {
      failed = errs::New("remote MCP tools/list failed");
      break;
    }
    if (auto* list = env->result->find("tools"); list != nullptr && list->is_array()) {
      for (auto& t : list->items()) tools.push_back(std::move(t));
    }
    const auto* next = env->result->find("nextCursor");
    if (next == nullptr || !next->is_string() || next->text().empty()) break;
    cursor = next->text();
  }
  sessionClose(c);
  if (failed) return errs::fail(failed);
  return tools;
}

errs::Result<rawjson::Value> RemoteServer::sessionCall(const ctx::Context& c, std::string_view name,
                                                       std::string_view arguments, const http::Header& params) {
  if (auto st = sessionOpen(c); !st) return errs::fail(st.error());
  rawjson::Value p = rawjson::Value::object();
  p.set("name", text(name));
  if (!arguments.empty()) {
    if (auto args = rawjson::parse(arguments)) p.set("arguments", std::move(*args));
  }
  auto env = sessionRPC(c, "tools/call", std::move(p), params);
  sessionClose(c);
  if (!env) return errs::fail(env.error());
  if (env->error_code) {
    std::string message = env->error_message.empty() ? "mcp server error" : env->error_message;
    return errs::fail(errs::typed(mcpwire::RPCError{*env->error_code, std::move(message)}));
  }
  if (!env->result || !env->result->is_object()) return errs::fail("remote MCP tool result is invalid");
  return *env->result;
}

}  // namespace halyx::toolgateway
