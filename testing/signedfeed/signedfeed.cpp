#include "testing/signedfeed/signedfeed.h"


#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base64/base64.h"

namespace halyx::testing_support {

FeedSigner::FeedSigner() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (pc == nullptr || EVP_PKEY_keygen_init(pc) != 1 || EVP_PKEY_keygen(pc, &pkey) != 1) std::abort();
  EVP_PKEY_CTX_free(pc);
  key_ = pkey;
}

FeedSigner::~FeedSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::array<uint8_t, 32> FeedSigner::public_key() const {
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw.data(), &len) != 1) std::abort();
  return raw;
}

std::string FeedSigner::public_key_base64() const {
  auto raw = public_key();
  return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), base64::Form::Std);
}

std::string FeedSigner::trusted_entry(std::string_view key_id) const {
  return fmt::format("{}={}", key_id, public_key_base64());
}

std::string FeedSigner::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    std::abort();
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string FeedSigner::envelope(std::string_view document, std::string_view key_id, std::string_view member) const {
  return fmt::format(R"({{"schemaVersion":1,"{}":{},"signature":{{"algorithm":"ed25519","keyId":"{}","value":"{}"}}}})",
                     member, document, key_id, base64::encode(sign(document), base64::Form::Std));
}

}  // namespace halyx::testing_support
