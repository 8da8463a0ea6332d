#include "testing/fakecliproxy/fakecliproxy.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::testing {

namespace {

namespace json = boost::json;

void reply(http::ResponseWriter& w, int status, const json::value& v) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  (void)w.write(json::serialize(v));
}

}  // namespace

FakeCLIProxy::FakeCLIProxy(std::string management_key)
    : key_(std::move(management_key)), server_([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }) {}

void FakeCLIProxy::add_account(FakeProxyAccount a) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(a));
}

void FakeCLIProxy::set_login_status(const std::string& state, std::string status, std::string error) {
  std::lock_guard lock(mu_);
  logins_[state] = {std::move(status), std::move(error)};
}

void FakeCLIProxy::set_callback_status(int status) {
  std::lock_guard lock(mu_);
  callbackStatus_ = status;
}

std::vector<FakeProxyRequest> FakeCLIProxy::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeProxyAccount> FakeCLIProxy::accounts() const {
  std::lock_guard lock(mu_);
  return accounts_;
}

void FakeCLIProxy::handle(http::ResponseWriter& w, http::Request& r) {
  auto body = http::read_all(*r.body, 1 << 20);
  std::lock_guard lock(mu_);
  seen_.push_back({r.method, r.path, r.raw_query, body ? *body : ""});
  if (r.header.get("Authorization") != "Bearer " + key_) {
    return reply(w, 401, json::object{{"error", "invalid management key"}});
  }
  const std::string prefix = "/v0/management";
  if (!r.path.starts_with(prefix)) return reply(w, 404, json::object{{"error", "not found"}});
  std::string path = r.path.substr(prefix.size());
  auto find = [&](const std::string& name) {
    return std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.name == name; });
  };
  if (r.method == "GET" && path.ends_with("-auth-url")) {
    std::string state = "state-" + std::to_string(++started_) + "-abcdefgh";
    return reply(w, 200, json::object{{"url", "https://sign-in.example/authorize?state=" + state}, {"state", state}});
  }
  if (r.method == "GET" && path == "/get-auth-status") {
    auto it = logins_.find(r.query_value("state"));
    if (it == logins_.end()) return reply(w, 200, json::object{{"status", "wait"}});
    return reply(w, 200, json::object{{"status", it->second.first}, {"error", it->second.second}});
  }
  if (r.method == "POST" && path == "/oauth-callback") {
    return reply(w, callbackStatus_, json::object{{"status", callbackStatus_ == 200 ? "ok" : "error"}});
  }
  if (r.method == "GET" && path == "/auth-files") {
    json::array files;
    for (const auto& a : accounts_) {
      files.push_back(json::object{{"name", a.name}, {"provider", a.provider}, {"disabled", a.disabled}});
    }
    return reply(w, 200, json::object{{"files", std::move(files)}});
  }
  if (r.method == "GET" && path == "/auth-files/models") {
    auto it = find(r.query_value("name"));
    if (it == accounts_.end()) return reply(w, 404, json::object{{"error", "not found"}});
    json::array models;
    for (const auto& m : it->models) models.push_back(json::object{{"id", m}});
    return reply(w, 200, json::object{{"models", std::move(models)}});
  }
  if (r.method == "PATCH" && path == "/auth-files/status") {
    auto v = jsonx::parse(body ? *body : "");
    if (!v || !v->is_object()) return reply(w, 400, json::object{{"error", "bad body"}});
    const auto* name = v->get_object().if_contains("name");
    auto it = name && name->is_string() ? find(std::string(name->get_string())) : accounts_.end();
    if (it == accounts_.end()) return reply(w, 404, json::object{{"error", "not found"}});
    const auto* disabled = v->get_object().if_contains("disabled");
    it->disabled = disabled && disabled->is_bool() && disabled->get_bool();
    return reply(w, 200, json::object{{"status", "ok"}});
  }
  if (r.method == "DELETE" && path == "/auth-files") {
    auto it = find(r.query_value("name"));
    if (it == accounts_.end()) return reply(w, 404, json::object{{"error", "not found"}});
    accounts_.erase(it);
    return reply(w, 200, json::object{{"status", "ok"}});
  }
  reply(w, 404, json::object{{"error", "not found"}});
}

}  // namespace halyx::testing
