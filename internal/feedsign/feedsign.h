// Signed JSON envelopes of release feeds and manifests:
//
//   {"schemaVersion":1,"feed":<document>,"signature":{"algorithm":"ed25519","keyId":"…","value":"<base64>"}}
//
// The signature is Ed25519 over the bytes of the "feed" value exactly as they
// stand in the envelope, so the document is never re-serialised before the
// check. Trusted keys are given as text: "id1=<base64 key>,id2=<base64 key>".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::feedsign {

inline const errs::Error& ErrUnsupportedShape = errs::sentinel("feed has an unsupported shape");
inline const errs::Error& ErrUnsupportedAlgorithm = errs::sentinel("feed uses an unsupported signature algorithm");
inline const errs::Error& ErrSignatureMalformed = errs::sentinel("feed signature is malformed");
inline const errs::Error& ErrTrustedKeyMalformed = errs::sentinel("feed trusted key is malformed");
inline const errs::Error& ErrUntrustedKey = errs::sentinel("feed is signed by an untrusted key");
inline const errs::Error& ErrSignatureInvalid = errs::sentinel("feed signature is invalid");

using PublicKey = std::array<uint8_t, 32>;

// Checks the envelope against the trusted keys and returns the feed value's
// bytes, exactly as they stand in body.
errs::Result<std::string> Verify(std::string_view body, std::string_view trusted_keys);

// The same check for envelopes whose document member has another name
// (signed manifests use "manifest").
errs::Result<std::string> VerifyMember(std::string_view body, std::string_view member, std::string_view trusted_keys);

// Pure Ed25519 (no pre-hashing, no context) of a 64-byte signature over the
// message under a 32-byte public key; false for keys or signatures of other
// lengths.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// The public key of the first entry whose id equals key_id.
errs::Result<PublicKey> TrustedKey(std::string_view trusted_keys, std::string_view key_id);

}  // namespace halyx::feedsign
