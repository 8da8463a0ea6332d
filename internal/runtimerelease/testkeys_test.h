// Test support of this package: a signer whose key the tests trust, and the
// typed record of an error.
#pragma once

#include <string>

#include "internal/base64/base64.h"
#include "internal/runtimerelease/errors.h"
#include "internal/runtimerelease/signature.h"
#include "testing/signedfeed/signedfeed.h"

namespace halyx::runtimerelease::testkeys {

inline ReleaseManifestTrustedKey trusted(const testing_support::FeedSigner& signer, std::string id) {
  return {std::move(id), "ed25519", *base64::decode(signer.public_key_base64(), base64::Form::Std)};
}

// "<Field>|<Message>" of the first record of type T in err, or its text.
template <class T>
std::string fieldOf(const errs::Error& err) {
  if (const T* r = errs::as<T>(err)) return r->Field + "|" + r->Message;
  return "untyped: " + err.message();
}

}  // namespace halyx::runtimerelease::testkeys
