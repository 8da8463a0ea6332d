// Signed release envelopes: {"schemaVersion":1,"manifest"|"feed":<payload>,
// "signature":{"algorithm":"ed25519","keyId":…,"value":<base64>}}. The
// signature covers the payload's bytes exactly as they stand in the envelope
// (without the white space around them); those same bytes are what the
// document readers parse, so nothing is ever re-serialised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::runtimerelease {

inline constexpr int64_t SignedReleaseManifestSchemaVersion = 1;
inline constexpr int64_t SignedRuntimeReleaseFeedSchemaVersion = 1;

struct ReleaseManifestSignature {
  std::string Algorithm;
  std::string KeyID;
  // Standard padded base64 of the 64-byte signature.
  std::string Value;
};

// A key that may sign release documents; in memory only.
struct ReleaseManifestTrustedKey {
  std::string ID;
  std::string Algorithm;
  std::string PublicKey;  // raw bytes; an Ed25519 key is 32 of them
  friend bool operator==(const ReleaseManifestTrustedKey&, const ReleaseManifestTrustedKey&) = default;
};
using ReleaseManifestTrustedKeys = std::vector<ReleaseManifestTrustedKey>;

struct SignedReleaseManifest {
  int64_t SchemaVersion = 0;
  // The payload bytes; empty when the key is absent, "null" for a JSON null.
  std::string Manifest;
  ReleaseManifestSignature Signature;
};

struct SignedRuntimeReleaseFeed {
  int64_t SchemaVersion = 0;
  std::string Feed;
  ReleaseManifestSignature Signature;
};

// Reads an envelope: one JSON value, white space only after it. The manifest
// envelope refuses keys it does not define; the feed envelope ignores them.
// Both refuse a top-level key given twice (which payload was meant would be
// ambiguous).
errs::Result<SignedReleaseManifest> parseSignedReleaseManifestEnvelope(std::string_view bytes);
errs::Result<SignedRuntimeReleaseFeed> parseSignedRuntimeReleaseFeedEnvelope(std::string_view bytes);

// Pure Ed25519 of the signature over the payload under the first trusted key
// with the signature's key id. Every failure is a ReleaseManifestError, for
// feeds too.
errs::Status VerifyReleaseManifestSignature(std::string_view payload, const ReleaseManifestSignature& signature,
                                            const ReleaseManifestTrustedKeys& trusted_keys);

// The rules a configured key list meets (SignedReleaseManifestSourceError on
// "trustedKeys"); an empty list passes.
errs::Status validateSignedReleaseManifestTrustedKeys(const ReleaseManifestTrustedKeys& keys);

// 1 to 128 characters of letters, digits, ".", "_" and "-".
bool validReleaseKeyID(std::string_view id);

}  // namespace halyx::runtimerelease
