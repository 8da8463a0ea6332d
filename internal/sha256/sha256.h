// SHA-256 digests on OpenSSL: one-shot and streaming, and the lower-case hex
// text of a digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halyx::sha256 {

using Digest = std::array<uint8_t, 32>;

// A running digest; write any number of pieces, then take the sum once.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view data);
  // The digest of everything written; the hasher starts over afterwards.
  Digest sum();

 private:
  void* ctx_;  // EVP_MD_CTX
};

Digest sum(std::string_view data);
// Lower-case hexadecimal text of bytes.
std::string hex(std::span<const uint8_t> bytes);
std::string sum_hex(std::string_view data);

}  // namespace halyx::sha256
