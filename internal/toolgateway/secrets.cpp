#include <cstdlib>

#include <boost/json.hpp>

#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

namespace json = boost::json;

errs::Result<std::string> EncodeSecret(const SecretConfig& config) {
  json::object o;
  if (!config.Headers.empty()) {
    json::object h;
    for (const auto& [k, v] : config.Headers) h[k] = v;
    o["headers"] = std::move(h);
  }
  if (!config.Environment.empty()) {
    json::object e;
    for (const auto& [k, v] : config.Environment) e[k] = v;
    o["environment"] = std::move(e);
  }
  return json::serialize(o);
}

namespace {

bool decode_map(const json::object& o, std::string_view key, std::map<std::string, std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_object()) return false;
  for (const auto& m : it->value().as_object()) {
    if (!m.value().is_string()) return false;
    out[std::string(m.key())] = std::string(m.value().as_string());
  }
  return true;
}

}  // namespace

errs::Result<SecretConfig> Manager::resolveSecret(const ctx::Context& c, std::string_view ref) {
  std::string trimmed(ref);
  if (trimmed.find_first_not_of(" \t\r\n") == std::string::npos) return SecretConfig{};
  if (!vault_) return errs::fail(errs::wrap(errs::New("no credential vault"), "resolve integration credential"));
  auto secret = vault_->Resolve(c, trimmed);
  if (!secret) return errs::fail(errs::wrap(secret.error(), "resolve integration credential"));
  json::error_code ec;
  json::value v = json::parse(secret->Value(), ec);
  SecretConfig out;
  if (ec || !v.is_object() || !decode_map(v.as_object(), "headers", out.Headers) ||
      !decode_map(v.as_object(), "environment", out.Environment)) {
    return errs::fail("integration credential is invalid");
  }
  return out;
}

std::vector<std::string> safeProcessEnvironment() {
  static constexpr const char* names[] = {"PATH",        "HOME",    "TMPDIR",       "TMP",  "TEMP",
                                          "SystemRoot",  "ComSpec", "PATHEXT",      "USERPROFILE",
                                          "APPDATA",     "LOCALAPPDATA", "LANG",    "LC_ALL"};
  std::vector<std::string> out;
  for (const char* name : names) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace halyx::toolgateway
