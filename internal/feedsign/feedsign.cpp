#include "internal/feedsign/feedsign.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/hashing/hashing.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::feedsign {

namespace {

errs::Error unreadable(const errs::Error& cause) { return errs::wrap(cause, "feed is unreadable"); }

errs::Error type_error(const rawjson::Value& v, std::string_view field, std::string_view want) {
  return errs::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", rawjson::kind_name(v.kind()), field, want));
}

// A string member of the signature object; null or absent gives "".
errs::Result<std::string> string_member(const rawjson::Value& obj, std::string_view key) {
  const rawjson::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return errs::fail(type_error(*v, fmt::format("signature.{}", key), "string"));
  return v->text();
}

struct Envelope {
  int64_t schema_version = 0;
  std::optional<rawjson::Span> document;
  std::string algorithm, key_id, value;
};

errs::Result<Envelope> read_envelope(std::string_view body, std::string_view member) {
  if (auto st = rawjson::validate(body); !st) return errs::fail(unreadable(st.error()));
  size_t first = body.find_first_not_of(" \t\r\n");
  char c = body[first];
  if (c == 'n') return Envelope{};  // null decodes to an empty envelope
  if (c != '{') {
    std::string_view kind = c == '[' ? "array" : c == '"' ? "string" : (c == 't' || c == 'f') ? "bool" : "number";
    return errs::fail(unreadable(errs::New(fmt::format("json: cannot unmarshal {} into envelope of type object", kind))));
  }
  auto members = rawjson::object_members(body);
  if (!members) return errs::fail(unreadable(members.error()));

  Envelope env;
  // Later duplicates win, as a decoder keeps the last one.
  for (const auto& m : *members) {
    if (m.key == "schemaVersion") {
      auto v = rawjson::parse(m.value.of(body));
      if (!v) return errs::fail(unreadable(v.error()));
      if (v->is_null()) continue;
      auto n = v->is_number() ? v->to_int64() : std::nullopt;
      if (!n) return errs::fail(unreadable(type_error(*v, "schemaVersion", "int")));
      env.schema_version = *n;
    } else if (m.key == member) {
      env.document = m.value;
    } else if (m.key == "signature") {
      auto v = rawjson::parse(m.value.of(body));
      if (!v) return errs::fail(unreadable(v.error()));
      if (v->is_null()) continue;
      if (!v->is_object()) return errs::fail(unreadable(type_error(*v, "signature", "object")));
      auto alg = string_member(*v, "algorithm");
      auto kid = string_member(*v, "keyId");
      auto val = string_member(*v, "value");
      if (!alg) return errs::fail(unreadable(alg.error()));
      if (!kid) return errs::fail(unreadable(kid.error()));
      if (!val) return errs::fail(unreadable(val.error()));
      env.algorithm = std::move(*alg);
      env.key_id = std::move(*kid);
      env.value = std::move(*val);
    }
  }
  return env;
}

}  // namespace

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  hashing::Ed25519PublicKey key{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return hashing::ed25519_verify(key, message, signature);
}

errs::Result<PublicKey> TrustedKey(std::string_view trusted_keys, std::string_view key_id) {
  size_t start = 0;
  for (;;) {
    size_t comma = trusted_keys.find(',', start);
    std::string_view entry =
        textfmt::trim_ascii_space(trusted_keys.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq != std::string_view::npos && textfmt::trim_ascii_space(entry.substr(0, eq)) == key_id) {
        auto raw = base64::decode(textfmt::trim_ascii_space(entry.substr(eq + 1)), base64::Form::Std);
        if (!raw || raw->size() != 32) return errs::fail(ErrTrustedKeyMalformed);
        PublicKey key{};
        std::copy(raw->begin(), raw->end(), key.begin());
        return key;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return errs::fail(ErrUntrustedKey);
}

errs::Result<std::string> VerifyMember(std::string_view body, std::string_view member, std::string_view trusted_keys) {
  auto env = read_envelope(body, member);
  if (!env) return errs::fail(env.error());
  if (env->schema_version != 1 || !env->document || env->document->size() == 0) return errs::fail(ErrUnsupportedShape);
  if (env->algorithm != "ed25519") return errs::fail(ErrUnsupportedAlgorithm);
  auto sig = base64::decode(env->value, base64::Form::Std);
  if (!sig || sig->size() != 64) return errs::fail(ErrSignatureMalformed);
  auto key = TrustedKey(trusted_keys, env->key_id);
  if (!key) return errs::fail(key.error());
  std::string_view document = env->document->of(body);
  if (!hashing::ed25519_verify(*key, document, *sig)) return errs::fail(ErrSignatureInvalid);
  return std::string(document);
}

errs::Result<std::string> Verify(std::string_view body, std::string_view trusted_keys) {
  return VerifyMember(body, "feed", trusted_keys);
}

}  // namespace halyx::feedsign
