#include "internal/runtimerelease/signature.h"

#include <optional>
#include <set>

#include "internal/base64/base64.h"
#include "internal/feedsign/feedsign.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"
#include "internal/runtimerelease/errors.h"
#include "internal/runtimerelease/reading.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimerelease {

namespace {

struct SignatureRecord {
  std::string Algorithm;
  std::string KeyID;
  std::string Value;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("algorithm", &SignatureRecord::Algorithm),
                           jsonx::field("keyId", &SignatureRecord::KeyID),
                           jsonx::field("value", &SignatureRecord::Value));
  }
};

struct Envelope {
  int64_t SchemaVersion = 0;
  std::string Payload;
  ReleaseManifestSignature Signature;
};

// The envelope's members; `strict` refuses keys it does not define, at every
// level, as the manifest envelope does.
errs::Result<Envelope> readEnvelope(std::string_view bytes, std::string_view member, bool strict,
                                    std::string_view prefix) {
  auto fail = [&](const errs::Error& cause) { return errs::fail(errs::wrap(cause, prefix)); };
  auto read = readOneValue(bytes);
  if (!read) return fail(read.error());
  std::string_view text = read->text;
  const rawjson::Value* parsed = &read->value;
  Envelope env;
  if (parsed->is_null()) return env;  // a null envelope decodes to nothing
  if (!parsed->is_object()) return fail(jsonx::type_error(*parsed, "object", ""));
  auto members = rawjson::object_members(text);
  if (!members) return fail(members.error());
  std::set<std::string, std::less<>> seen;
  jsonx::DecodeOptions opts{.refuse_unknown = strict};
  for (size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    const auto& v = parsed->members()[i].value;
    if (!seen.insert(m.key).second) return fail(errs::New(fmt::format("json: duplicate field {}", textfmt::quote(m.key))));
    if (m.key == "schemaVersion") {
      if (auto st = jsonx::decode_value(v, env.SchemaVersion, opts, "schemaVersion"); !st) return fail(st.error());
    } else if (m.key == member) {
      env.Payload = std::string(m.value.of(text));
    } else if (m.key == "signature") {
      SignatureRecord sig;
      if (auto st = jsonx::decode_value(v, sig, opts, "signature"); !st) return fail(st.error());
      env.Signature = {std::move(sig.Algorithm), std::move(sig.KeyID), std::move(sig.Value)};
    } else if (strict) {
      return fail(errs::New(fmt::format("json: unknown field {}", textfmt::quote(m.key))));
    }
  }
  return env;
}

}  // namespace

bool validReleaseKeyID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

errs::Result<SignedReleaseManifest> parseSignedReleaseManifestEnvelope(std::string_view bytes) {
  auto env = readEnvelope(bytes, "manifest", true, "parse signed runtime release manifest");
  if (!env) return errs::fail(env.error());
  return SignedReleaseManifest{env->SchemaVersion, std::move(env->Payload), std::move(env->Signature)};
}

errs::Result<SignedRuntimeReleaseFeed> parseSignedRuntimeReleaseFeedEnvelope(std::string_view bytes) {
  auto env = readEnvelope(bytes, "feed", false, "parse signed runtime release feed");
  if (!env) return errs::fail(env.error());
  return SignedRuntimeReleaseFeed{env->SchemaVersion, std::move(env->Payload), std::move(env->Signature)};
}

errs::Status VerifyReleaseManifestSignature(std::string_view payload, const ReleaseManifestSignature& signature,
                                            const ReleaseManifestTrustedKeys& trusted_keys) {
  if (textfmt::trim_space(payload).empty()) return errs::fail(manifestError("manifest", "must be set"));
  if (signature.Algorithm != "ed25519") return errs::fail(manifestError("signature.algorithm", "must be ed25519"));
  if (!validReleaseKeyID(signature.KeyID)) {
    return errs::fail(manifestError("signature.keyId",
                                    "must be 1-128 characters using letters, numbers, dot, underscore, or dash"));
  }
  auto raw = base64::decode(signature.Value, base64::Form::Std);
  if (!raw || raw->size() != 64) {
    return errs::fail(manifestError("signature.value", "must be a base64-encoded Ed25519 signature"));
  }
  const ReleaseManifestTrustedKey* key = nullptr;
  for (const auto& k : trusted_keys) {
    if (k.ID == signature.KeyID) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return errs::fail(manifestError("signature.keyId", "must match a trusted release key"));
  if (key->Algorithm != signature.Algorithm) {
    return errs::fail(manifestError("trustedKeys", "matching key must use ed25519"));
  }
  if (key->PublicKey.size() != 32) {
    return errs::fail(manifestError("trustedKeys", "matching key must contain an Ed25519 public key"));
  }
  if (!feedsign::VerifyEd25519(key->PublicKey, payload, *raw)) {
    return errs::fail(manifestError("signature.value", "does not verify the release manifest"));
  }
  return {};
}

errs::Status validateSignedReleaseManifestTrustedKeys(const ReleaseManifestTrustedKeys& keys) {
  std::set<std::string, std::less<>> ids;
  for (const auto& k : keys) {
    if (!validReleaseKeyID(k.ID)) {
      return errs::fail(manifestSourceError(
          "trustedKeys", "key id must be 1-128 characters using letters, numbers, dot, underscore, or dash"));
    }
    if (!ids.insert(k.ID).second) return errs::fail(manifestSourceError("trustedKeys", "must not contain duplicate key ids"));
    if (k.Algorithm != "ed25519") return errs::fail(manifestSourceError("trustedKeys", "must use ed25519"));
    if (k.PublicKey.size() != 32) return errs::fail(manifestSourceError("trustedKeys", "must contain Ed25519 public keys"));
  }
  return {};
}

}  // namespace halyx::runtimerelease
