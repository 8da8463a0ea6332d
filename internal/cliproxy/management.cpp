#include "internal/cliproxy/management.h"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "internal/http/url.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::cliproxy {

namespace {

const std::map<std::string, std::string, std::less<>>& managementLoginEndpoints() {
  static const std::map<std::string, std::string, std::less<>> endpoints = {
      {"claude", "anthropic-auth-url"}, {"codex", "codex-auth-url"}, {"antigravity", "antigravity-auth-url"}};
  return endpoints;
}

std::string managementLower(std::string_view s) { return textfmt::ascii_lower(textfmt::trim_space(s)); }

// Reads and throws away at most a further 1 MiB, then closes the body.
void managementDrain(httpclient::Response& resp) {
  char buf[16384];
  size_t drained = 0;
  while (drained < managementResponseMaxBytes) {
    auto n = resp.body->read(buf, std::min(sizeof(buf), managementResponseMaxBytes - drained));
    if (!n || *n == 0) break;
    drained += *n;
  }
  (void)resp.body->close();
}

errs::Error managementStatusError(int status) { return errs::errorf("management API returned HTTP {}", status); }

// The text of a member that must be a string when present (null counts as absent).
errs::Result<std::string> managementEntryText(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return errs::fail("not a string");
  return std::string(it->value().get_string());
}

errs::Result<bool> managementEntryBool(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return false;
  if (!it->value().is_bool()) return errs::fail("not a bool");
  return it->value().get_bool();
}

}  // namespace

ManagementClient::ManagementClient(std::string_view base_url, credentials::Secret secret,
                                   std::shared_ptr<httpclient::Doer> client)
    : secret_(std::move(secret)), client_(std::move(client)), clock_(timex::system_clock()) {
  std::string_view trimmed = textfmt::trim_space(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  baseURL_ = std::string(trimmed);
  if (!client_) client_ = std::make_shared<httpclient::Client>();
}

std::shared_ptr<ManagementClient> NewManagementClient(std::string_view base_url, credentials::Secret secret,
                                                      std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<ManagementClient>(base_url, std::move(secret), std::move(client));
}

errs::Result<httpclient::Request> ManagementClient::newRequest(std::string_view method, std::string_view path,
                                                               std::string_view query) const {
  if (baseURL_.empty()) return errs::fail("management API base URL is required");
  httpclient::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + "/v0/management" + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  req.header.set("Accept", "application/json");
  req.header.set("Authorization", "Bearer " + secret_.Value());
  return req;
}

errs::Result<boost::json::value> ManagementClient::getJSON(const ctx::Context& c, std::string_view path,
                                                           std::string_view query) const {
  auto req = newRequest("GET", path, query);
  if (!req) return errs::fail(req.error());
  auto resp = client_->Do(c, std::move(*req));
  if (!resp) return errs::fail(errs::errorf("management API request failed: {}", resp.error()));
  struct Closer {
    httpclient::Response& r;
    ~Closer() { managementDrain(r); }
  } closer{*resp};
  if (resp->status < 200 || resp->status > 299) return errs::fail(managementStatusError(resp->status));

  std::string data;
  char buf[16384];
  while (data.size() < managementResponseMaxBytes) {
    auto n = resp->body->read(buf, std::min(sizeof(buf), managementResponseMaxBytes - data.size()));
    if (!n) return errs::fail(errs::errorf("management API response was not valid JSON: {}", n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.empty()) return errs::fail("management API response body was empty");
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(data.data(), data.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    return errs::fail(errs::errorf("management API response was not valid JSON: {}", errs::New(ec.message())));
  }
  return parser.release();
}

errs::Result<httpclient::Response> ManagementClient::sendJSON(const ctx::Context& c, std::string_view method,
                                                              std::string_view path,
                                                              const boost::json::value& body) const {
  std::string encoded = boost::json::serialize(body);
  auto req = newRequest(method, path, "");
  if (!req) return errs::fail(req.error());
  req->header.set("Content-Type", "application/json");
  req->content_length = static_cast<int64_t>(encoded.size());
  req->body = std::move(encoded);
  auto resp = client_->Do(c, std::move(*req));
  if (!resp) return errs::fail(errs::errorf("management API request failed: {}", resp.error()));
  return resp;
}

errs::Result<Login> ManagementClient::StartLogin(const ctx::Context& c, std::string_view provider) const {
  auto it = managementLoginEndpoints().find(provider);
  if (it == managementLoginEndpoints().end()) {
    return errs::fail(errs::errorf("account provider {} is not supported", textfmt::quote(provider)));
  }
  auto reply = getJSON(c, "/" + it->second, "is_webui=1");
  if (!reply) return errs::fail(reply.error());
  Login login;
  if (reply->is_object()) {
    const auto& o = reply->get_object();
    login.URL = managementEntryText(o, "url").value_or("");
    login.State = managementEntryText(o, "state").value_or("");
  }
  if (textfmt::trim_space(login.URL).empty() || textfmt::trim_space(login.State).empty()) {
    return errs::fail("management login response did not include url and state");
  }
  return login;
}

errs::Result<LoginPoll> ManagementClient::PollLogin(const ctx::Context& c, std::string_view state) const {
  auto reply = getJSON(c, "/get-auth-status", "state=" + http::query_escape(state));
  if (!reply) return errs::fail(reply.error());
  std::string status, message;
  if (reply->is_object()) {
    status = managementEntryText(reply->get_object(), "status").value_or("");
    message = managementEntryText(reply->get_object(), "error").value_or("");
  }
  status = managementLower(status);
  if (status == "wait" || status == "pending") return LoginPoll{"pending", ""};
  if (status == "ok" || status == "success") return LoginPoll{"ok", ""};
  return LoginPoll{"error", std::string(textfmt::trim_space(message))};
}

errs::Status ManagementClient::SubmitLoginCallback(const ctx::Context& c, const LoginCallback& callback) const {
  auto resp = sendJSON(c, "POST", "/oauth-callback",
                       boost::json::object{{"code", callback.Code}, {"error", callback.Error}, {"state", callback.State}});
  if (!resp) return errs::fail(resp.error());
  managementDrain(*resp);
  if (resp->status >= 200 && resp->status <= 299) return {};
  if (resp->status == 404 || resp->status == 409) return errs::fail(ErrLoginNotPending);
  return errs::fail(managementStatusError(resp->status));
}

errs::Status ManagementClient::SetAccountDisabled(const ctx::Context& c, std::string_view name, bool disabled) const {
  auto resp = sendJSON(c, "PATCH", "/auth-files/status", boost::json::object{{"disabled", disabled}, {"name", name}});
  if (!resp) return errs::fail(resp.error());
  managementDrain(*resp);
  if (resp->status >= 200 && resp->status <= 299) return {};
  if (resp->status == 404) return errs::fail(ErrAccountNotFound);
  return errs::fail(managementStatusError(resp->status));
}

errs::Status ManagementClient::DeleteAccount(const ctx::Context& c, std::string_view name) const {
  auto req = newRequest("DELETE", "/auth-files", "name=" + http::query_escape(name));
  if (!req) return errs::fail(req.error());
  auto resp = client_->Do(c, std::move(*req));
  if (!resp) return errs::fail(errs::errorf("management API request failed: {}", resp.error()));
  managementDrain(*resp);
  if (resp->status >= 200 && resp->status <= 299) return {};
  return errs::fail(managementStatusError(resp->status));
}

errs::Result<std::vector<std::string>> ManagementClient::AccountModels(const ctx::Context& c,
                                                                       std::string_view name) const {
  auto reply = getJSON(c, "/auth-files/models", "name=" + http::query_escape(name));
  if (!reply) return errs::fail(reply.error());
  const boost::json::value* models = nullptr;
  if (reply->is_object()) {
    auto it = reply->get_object().find("models");
    if (it != reply->get_object().end() && !it->value().is_null()) models = &it->value();
  }
  if (models == nullptr) return errs::fail("management account models response did not include models");
  if (!models->is_array()) {
    return errs::fail(errs::errorf("management API response was not valid JSON: {}",
                                   errs::New("models is not a list")));
  }
  std::vector<std::string> out;
  for (const auto& m : models->get_array()) {
    if (!m.is_object()) continue;
    auto id = managementEntryText(m.get_object(), "id");
    if (!id) continue;
    auto trimmed = textfmt::trim_space(*id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

errs::Result<std::vector<Account>> ManagementClient::ListAccounts(const ctx::Context& c) const {
  auto reply = getJSON(c, "/auth-files", "");
  if (!reply) return errs::fail(reply.error());
  auto entries = decodeAccountEntries(*reply);
  if (!entries) return errs::fail(entries.error());
  timex::Time now = clock_->now();
  std::vector<Account> out;
  for (const auto& entry : *entries) {
    auto account = accountFromEntry(entry, now);
    if (!account) return errs::fail(account.error());
    if (*account) out.push_back(std::move(**account));
  }
  return out;
}

errs::Result<std::vector<boost::json::value>> decodeAccountEntries(const boost::json::value& v) {
  const boost::json::array* list = nullptr;
  if (v.is_object()) {
    auto it = v.get_object().find("files");
    if (it != v.get_object().end() && it->value().is_array()) list = &it->value().get_array();
  } else if (v.is_array()) {
    list = &v.get_array();
  } else if (v.is_null()) {
    return std::vector<boost::json::value>{};
  }
  if (list == nullptr) return errs::fail("management auth-files response was not a recognizable list");
  std::vector<boost::json::value> out;
  for (const auto& element : *list) {
    if (element.is_string() || element.is_null()) {
      out.push_back(boost::json::object{{"name", element.is_string() ? element.get_string() : ""}});
      continue;
    }
    if (!element.is_object()) return errs::fail("management auth-files entry was not a recognizable record");
    const auto& o = element.get_object();
    for (auto key : {"name", "provider", "type", "email", "account", "label", "status", "next_retry_after"}) {
      if (!managementEntryText(o, key)) return errs::fail("management auth-files entry was not a recognizable record");
    }
    for (auto key : {"disabled", "unavailable"}) {
      if (!managementEntryBool(o, key)) return errs::fail("management auth-files entry was not a recognizable record");
    }
    if (auto q = o.find("quota"); q != o.end() && !q->value().is_null()) {
      bool ok = q->value().is_object();
      if (ok) {
        const auto& qo = q->value().get_object();
        auto observed = managementEntryText(qo, "observed_at");
        ok = observed && (observed->empty() || timex::parse_rfc3339(*observed));
        if (auto s = qo.find("signals"); ok && s != qo.end() && !s->value().is_null()) {
          ok = s->value().is_object();
          for (const auto& kv : ok ? s->value().get_object() : boost::json::object{}) ok = ok && kv.value().is_string();
        }
      }
      if (!ok) return errs::fail("management auth-files entry was not a recognizable record");
    }
    out.push_back(element);
  }
  return out;
}

std::string accountProviderForHint(std::string_view hint) {
  std::string h = managementLower(hint);
  if (h.find("antigravity") != std::string::npos) return "antigravity";
  if (h.find("claude") != std::string::npos || h.find("anthropic") != std::string::npos) return "claude";
  if (h.find("codex") != std::string::npos || h.find("openai") != std::string::npos) return "codex";
  return "";
}

errs::Result<std::optional<Account>> accountFromEntry(const boost::json::value& entry, timex::Time now) {
  if (!entry.is_object()) return errs::fail("management auth-files entry was not a recognizable record");
  const auto& o = entry.get_object();
  auto text = [&](std::string_view key) { return managementEntryText(o, key).value_or(""); };
  Account a;
  a.ID = std::string(textfmt::trim_space(text("name")));
  if (a.ID.empty()) return std::optional<Account>{};
  for (auto key : {"label", "email", "account"}) {
    std::string v(textfmt::trim_space(text(key)));
    if (!v.empty()) {
      a.Label = std::move(v);
      break;
    }
  }
  std::string word = managementLower(text("status"));
  if (managementEntryBool(o, "disabled").value_or(false) || word == "disabled") {
    a.Status = "disabled";
  } else if (managementEntryBool(o, "unavailable").value_or(false) || word == "error") {
    auto retry = timex::parse_rfc3339(textfmt::trim_space(text("next_retry_after")));
    if (retry && *retry > now) {
      a.Status = "limited";
      a.RetryAt = *retry;
    } else {
      a.Status = "error";
    }
  } else {
    a.Status = "active";
  }
  for (const auto& hint : {text("provider"), text("type"), a.ID}) {
    a.Provider = accountProviderForHint(hint);
    if (!a.Provider.empty()) break;
  }
  if (a.Provider.empty()) {
    if (auto p = managementLower(text("provider")); !p.empty()) {
      a.Provider = p;
    } else if (auto t = managementLower(text("type")); !t.empty()) {
      a.Provider = t;
    } else {
      a.Provider = "unknown";
    }
  }
  if (auto q = o.find("quota"); q != o.end() && q->value().is_object()) {
    const auto& qo = q->value().get_object();
    if (auto s = qo.find("signals"); s != qo.end() && s->value().is_object() && !s->value().get_object().empty()) {
      for (const auto& kv : s->value().get_object()) {
        if (kv.value().is_string()) a.Quota.Signals[std::string(kv.key())] = std::string(kv.value().get_string());
      }
      if (auto observed = timex::parse_rfc3339(managementEntryText(qo, "observed_at").value_or(""))) {
        a.Quota.ObservedAt = *observed;
      }
    }
  }
  return std::optional<Account>(std::move(a));
}

}  // namespace halyx::cliproxy
