// Test support: an Ed25519 key pair that signs documents into the signed
// envelope form that release feeds travel in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halyx::testing_support {

class FeedSigner {
 public:
  // A fresh random key pair.
  FeedSigner();
  ~FeedSigner();
  FeedSigner(const FeedSigner&) = delete;
  FeedSigner& operator=(const FeedSigner&) = delete;

  // The raw 32-byte public key.
  std::array<uint8_t, 32> public_key() const;
  // The public key in standard padded base64 (44 characters).
  std::string public_key_base64() const;
  // "id=<public key>", an entry of a trusted-key text.
  std::string trusted_entry(std::string_view key_id) const;
  // The raw 64-byte signature of message.
  std::string sign(std::string_view message) const;
  // {"schemaVersion":1,"<member>":<document bytes as given>,"signature":{...}}
  std::string envelope(std::string_view document, std::string_view key_id, std::string_view member = "feed") const;

 private:
  void* key_;  // EVP_PKEY
};

}  // namespace halyx::testing_support
