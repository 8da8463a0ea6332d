// SHA-256 digests, HMAC-SHA256 and Ed25519 signature checks on OpenSSL, and
// hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halyx::hashing {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
// 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

using Ed25519PublicKey = std::array<uint8_t, 32>;
// Whether signature is a valid Ed25519 signature of message under key.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// Lowercase hexadecimal text of bytes.
std::string hex(std::span<const uint8_t> bytes);
// The digest's bytes as a string (a map key, a raw signature).
inline std::string bytes(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// A SHA-256 digest of data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given; the object is then spent.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halyx::hashing
