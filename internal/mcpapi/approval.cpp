#include "internal/mcpapi/approval.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "internal/base64/base64.h"
#include "internal/hashing/hashing.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::mcpapi {

namespace json = boost::json;

std::string toolArgumentsDigest(std::string_view arguments) {
  if (auto canonical = domain::CanonicalToolInputValue(arguments)) return hashing::sha256_hex(*canonical);
  if (auto v = rawjson::parse(arguments)) {
    return hashing::sha256_hex(rawjson::write(*v, {.escape_html = true, .sort_keys = true}));
  }
  return hashing::sha256_hex(arguments);
}

std::string ApprovalSigner::toolInputPolicyDigest(const domain::ToolInputRules& inputs) const {
  std::string text = "{}";
  if (!inputs.empty()) {
    rawjson::Value rules = rawjson::Value::object();
    for (const auto& [name, rule] : inputs) {
      rawjson::Value r = rawjson::Value::object();
      if (!rule.FixedValue.empty()) {
        if (auto v = rawjson::parse(rule.FixedValue)) r.set("fixedValue", std::move(*v));
      }
      if (rule.AllowedValues && !rule.AllowedValues->empty()) {
        rawjson::Value list = rawjson::Value::array();
        for (const auto& a : *rule.AllowedValues) {
          if (auto v = rawjson::parse(a)) list.items().push_back(std::move(*v));
        }
        r.set("allowedValues", std::move(list));
      }
      rules.set(name, std::move(r));
    }
    text = rawjson::write(rules, {.escape_html = true, .sort_keys = true});
  }
  auto mac = hashing::hmac_sha256(key_, "tool-input-policy:" + toolArgumentsDigest(text));
  return hashing::hex(mac);
}

errs::Result<std::string> ApprovalSigner::sign(const toolApprovalState& s) const {
  json::object o;
  o["executionId"] = s.ExecutionID;
  o["actorId"] = s.ActorID;
  o["toolId"] = s.ToolID;
  o["argumentsSha256"] = s.ArgumentsSHA;
  if (!s.InputPolicySHA.empty()) o["inputPolicySha256"] = s.InputPolicySHA;
  o["expiresAt"] = s.ExpiresAt;
  std::string payload = json::serialize(o);
  if (payload.size() > maxApprovalStateBytes) return errs::fail("approval state is too large");
  auto mac = hashing::hmac_sha256(key_, payload);
  return base64::encode(payload, base64::Form::RawURL) + "." +
         base64::encode(hashing::bytes(mac), base64::Form::RawURL);
}

errs::Result<toolApprovalState> ApprovalSigner::verifyIdentity(std::string_view value, std::string_view actor_id,
                                                               std::string_view tool_id, int64_t now_unix) const {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return errs::fail(errInvalidApprovalState);
  // A state longer than the payload bound could ever encode is refused unread.
  if (dot > (maxApprovalStateBytes * 4 + 2) / 3) return errs::fail(errInvalidApprovalState);
  auto payload = base64::decode(value.substr(0, dot), base64::Form::RawURL);
  if (!payload || payload->size() > maxApprovalStateBytes) return errs::fail(errInvalidApprovalState);
  auto sig = base64::decode(value.substr(dot + 1), base64::Form::RawURL);
  if (!sig) return errs::fail(errInvalidApprovalState);
  auto mac = hashing::bytes(hashing::hmac_sha256(key_, *payload));
  if (sig->size() != mac.size() || CRYPTO_memcmp(sig->data(), mac.data(), mac.size()) != 0) {
    return errs::fail(errInvalidApprovalSignature);
  }
  json::error_code ec;
  json::value v = json::parse(*payload, ec);
  if (ec || !v.is_object()) return errs::fail(errInvalidApprovalBinding);
  const auto& o = v.as_object();
  auto text = [&](std::string_view k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  toolApprovalState s;
  s.ExecutionID = text("executionId");
  s.ActorID = text("actorId");
  s.ToolID = text("toolId");
  s.ArgumentsSHA = text("argumentsSha256");
  s.InputPolicySHA = text("inputPolicySha256");
  if (auto it = o.find("expiresAt"); it != o.end() && it->value().is_int64()) s.ExpiresAt = it->value().as_int64();
  if (s.ActorID != actor_id || s.ToolID != tool_id) return errs::fail(errInvalidApprovalBinding);
  if (s.ExpiresAt < now_unix) return errs::fail(errToolApprovalExpired);
  return s;
}

errs::Result<toolApprovalState> ApprovalSigner::verify(std::string_view value, std::string_view actor_id,
                                                       std::string_view tool_id, std::string_view arguments,
                                                       int64_t now_unix) const {
  auto s = verifyIdentity(value, actor_id, tool_id, now_unix);
  if (!s) return s;
  if (toolArgumentsDigest(arguments) != s->ArgumentsSHA) return errs::fail(errInvalidApprovalBinding);
  return s;
}

}  // namespace halyx::mcpapi
