// Long-lived bearer credentials: minting a token record with its one-time
// plaintext, and the one hash under which every credential the service issues
// is stored and found again (stored tokens, session secrets, poll secrets,
// invite codes). The plaintext is handed out once and never kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::tokens {

// "tok_" and 22 characters.
inline constexpr std::string_view IDPrefix = "tok_";
// "quav_hlx_" and 43 characters.
inline constexpr std::string_view PlaintextPrefix = "quav_hlx_";
// The display prefix: "quav_hlx_" and the first 8 characters of the random part.
inline constexpr size_t DisplayPrefixLength = 17;
inline constexpr size_t idRandomBytes = 16;
inline constexpr size_t secretRandomBytes = 32;

struct Minted {
  domain::Token Record;
  std::string Plaintext;
};

// A new token: id, name and scope as given, role "admin", display prefix and
// hash of a fresh plaintext, created at now in UTC; nothing else set. Fails
// with "generate token id: …" or "generate token secret: …" when the random
// source fails.
errs::Result<Minted> New(std::string_view name, std::string_view scope, timex::Time now);

// The lower-case hexadecimal SHA-256 of the plaintext's bytes (64 characters).
std::string Hash(std::string_view plaintext);

// Fills out[0..n) from the random source; fails when it cannot.
errs::Status randomBytes(unsigned char* out, size_t n);
// size bytes of the random source as unpadded base64url text (16 bytes give
// 22 characters, 32 give 43).
errs::Result<std::string> randomURLString(size_t size);

}  // namespace halyx::tokens
