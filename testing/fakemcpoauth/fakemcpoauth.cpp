#include "testing/fakemcpoauth/fakemcpoauth.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base64/base64.h"
#include "internal/hashing/hashing.h"
#include "internal/http/body.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::testing {

namespace {

rawjson::Value text(std::string s) { return rawjson::Value::string(std::move(s)); }

rawjson::Value list(std::initializer_list<std::string> items) {
  rawjson::Value a = rawjson::Value::array();
  for (const auto& i : items) a.items().push_back(text(i));
  return a;
}

void writeJSON(http::ResponseWriter& w, int status, const rawjson::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  (void)w.write(rawjson::write(v));
}

std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view pair = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out.emplace(formUnescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : formUnescape(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

FakeMCPOAuth::FakeMCPOAuth(Options options) : options_(std::move(options)) {
  server_.emplace([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  base_ = server_->base_url();
}

int FakeMCPOAuth::registrations() {
  std::lock_guard lock(mu_);
  return registrations_;
}
int FakeMCPOAuth::refreshes() {
  std::lock_guard lock(mu_);
  return refreshes_;
}
int FakeMCPOAuth::codeExchanges() {
  std::lock_guard lock(mu_);
  return exchanges_;
}
std::map<std::string, std::string> FakeMCPOAuth::lastAuthorization() {
  std::lock_guard lock(mu_);
  return last_auth_;
}
std::vector<std::string> FakeMCPOAuth::mcpAuthorizations() {
  std::lock_guard lock(mu_);
  return mcp_auth_;
}
void FakeMCPOAuth::expireAccessTokens() {
  std::lock_guard lock(mu_);
  access_.clear();
}

std::string FakeMCPOAuth::approve(const std::string& auth_url) {
  auto u = boost::urls::parse_uri(auth_url);
  if (!u || !auth_url.starts_with(base_ + "/authorize")) return {};
  std::map<std::string, std::string> q;
  for (auto p : u->params()) q[std::string(p.key)] = std::string(p.value);
  std::lock_guard lock(mu_);
  last_auth_ = q;
  std::string code = "code-" + std::to_string(next_++);
  codes_[code] = Grant{q["code_challenge"], q["redirect_uri"], q["client_id"]};
  auto back = boost::urls::parse_uri(q["redirect_uri"]);
  if (!back) return {};
  boost::urls::url out(*back);
  out.params().append({"code", code});
  out.params().append({"state", q["state"]});
  if (options_.iss_supported) out.params().append({"iss", base_});
  return std::string(out.buffer());
}

std::string FakeMCPOAuth::issueToken(std::string& refresh_out) {
  std::string access = "at-" + std::to_string(next_);
  refresh_out = "rt-" + std::to_string(next_);
  ++next_;
  access_[access] = true;
  refresh_[refresh_out] = true;
  return access;
}

void FakeMCPOAuth::serve(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.path;
  if (path == "/mcp") return serveMCP(w, r);
  if (path == "/.well-known/oauth-protected-resource/mcp") {
    rawjson::Value doc = rawjson::Value::object();
    doc.set("resource", text(base_ + "/mcp"));
    doc.set("authorization_servers", list({base_}));
    doc.set("scopes_supported", list({"tools:read"}));
    return writeJSON(w, 200, doc);
  }
  if (path == "/.well-known/oauth-authorization-server") {
    rawjson::Value doc = rawjson::Value::object();
    doc.set("issuer", text(base_));
    doc.set("authorization_endpoint", text(base_ + "/authorize"));
    doc.set("token_endpoint", text(base_ + "/token"));
    doc.set("registration_endpoint", text(base_ + "/register"));
    doc.set("code_challenge_methods_supported", list({"S256"}));
    doc.set("scopes_supported", list({"tools:read", "offline_access"}));
    doc.set("authorization_response_iss_parameter_supported", rawjson::Value::boolean(options_.iss_supported));
    return writeJSON(w, 200, doc);
  }
  if (path == "/register" && r.method == "POST") {
    auto body = http::read_all(*r.body, 1 << 20);
    auto doc = body ? rawjson::parse(*body) : errs::Result<rawjson::Value>(rawjson::Value());
    if (!doc || !doc->is_object() || doc->find("redirect_uris") == nullptr) {
      w.write_header(400);
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++registrations_;
    }
    rawjson::Value out = rawjson::Value::object();
    out.set("client_id", text("client-1"));
    out.set("client_secret", text("secret-1"));
    out.set("token_endpoint_auth_method", text(options_.auth_method));
    return writeJSON(w, 201, out);
  }
  if (path == "/token" && r.method == "POST") return serveToken(w, r);
  w.write_header(404);
}

void FakeMCPOAuth::serveToken(http::ResponseWriter& w, http::Request& r) {
  auto body = http::read_all(*r.body, 1 << 20);
  auto form = parseForm(body ? *body : "");
  // The client authenticates as it registered.
  std::string client_id = form["client_id"];
  std::string secret = form["client_secret"];
  std::string basic = r.header.get("Authorization");
  if (basic.starts_with("Basic ")) {
    auto decoded = base64::decode(basic.substr(6));
    std::string pair = decoded ? *decoded : "";
    client_id = pair.substr(0, pair.find(':'));
    secret = pair.find(':') == std::string::npos ? "" : pair.substr(pair.find(':') + 1);
  }
  if (client_id != "client-1" || secret != "secret-1") {
    w.write_header(401);
    return;
  }
  std::lock_guard lock(mu_);
  rawjson::Value out = rawjson::Value::object();
  std::string refresh;
  if (form["grant_type"] == "authorization_code") {
    auto it = codes_.find(form["code"]);
    std::string verifier = form["code_verifier"];
    std::string challenge =
        base64::encode(hashing::bytes(hashing::sha256(verifier)), base64::Form::RawURL);
    if (it == codes_.end() || it->second.challenge != challenge || it->second.redirect_uri != form["redirect_uri"] ||
        form["resource"] != base_ + "/mcp") {
      rawjson::Value err = rawjson::Value::object();
      err.set("error", text("invalid_grant"));
      w.header().set("Content-Type", "application/json");
      w.write_header(400);
      (void)w.write(rawjson::write(err));
      return;
    }
    codes_.erase(it);
    ++exchanges_;
    out.set("access_token", text(issueToken(refresh)));
    out.set("refresh_token", text(refresh));
  } else if (form["grant_type"] == "refresh_token") {
    if (!refresh_.contains(form["refresh_token"])) {
      w.write_header(400);
      return;
    }
    ++refreshes_;
    out.set("access_token", text(issueToken(refresh)));
    if (options_.rotate_refresh) out.set("refresh_token", text(refresh));
  } else {
    w.write_header(400);
    return;
  }
  out.set("token_type", text("bearer"));
  if (options_.expires_in > 0) out.set("expires_in", rawjson::Value::number(options_.expires_in));
  w.header().set("Content-Type", "application/json");
  (void)w.write(rawjson::write(out));
}

void FakeMCPOAuth::serveMCP(http::ResponseWriter& w, http::Request& r) {
  std::string auth = r.header.get("Authorization");
  bool ok = false;
  {
    std::lock_guard lock(mu_);
    mcp_auth_.push_back(auth);
    ok = auth.starts_with("Bearer ") && access_.contains(auth.substr(7));
  }
  if (!ok && options_.challenge_status != 200) {
    std::string challenge = options_.challenge.empty()
                                ? "Bearer resource_metadata=\"" + base_ +
                                      "/.well-known/oauth-protected-resource/mcp\", scope=\"tools:read\""
                                : options_.challenge;
    w.header().set("WWW-Authenticate", challenge);
    w.write_header(options_.challenge_status);
    return;
  }
  auto body = http::read_all(*r.body, 1 << 20);
  auto msg = body ? rawjson::parse(*body) : errs::Result<rawjson::Value>(rawjson::Value());
  if (!msg || !msg->is_object() || msg->find("id") == nullptr) {
    w.write_header(202);
    return;
  }
  const rawjson::Value* method = msg->find("method");
  std::string m = method && method->is_string() ? method->text() : "";
  rawjson::Value result = rawjson::Value::object();
  if (m == "server/discover") {
    result.set("supportedVersions", list({"2026-07-28"}));
  } else if (m == "initialize") {
    result.set("protocolVersion", text("2025-11-25"));
    result.set("capabilities", rawjson::Value::object());
  } else if (m == "tools/list") {
    rawjson::Value schema = rawjson::Value::object();
    schema.set("type", text("object"));
    rawjson::Value tool = rawjson::Value::object();
    tool.set("name", text("whoami"));
    tool.set("inputSchema", std::move(schema));
    rawjson::Value tools = rawjson::Value::array();
    tools.items().push_back(std::move(tool));
    result.set("tools", std::move(tools));
  } else if (m == "tools/call") {
    rawjson::Value item = rawjson::Value::object();
    item.set("type", text("text"));
    item.set("text", text("token " + auth.substr(auth.find(' ') + 1)));
    rawjson::Value content = rawjson::Value::array();
    content.items().push_back(std::move(item));
    result.set("content", std::move(content));
  } else {
    w.write_header(404);
    return;
  }
  rawjson::Value env = rawjson::Value::object();
  env.set("jsonrpc", text("2.0"));
  env.set("id", *msg->find("id"));
  env.set("result", std::move(result));
  writeJSON(w, 200, env);
}

}  // namespace halyx::testing
