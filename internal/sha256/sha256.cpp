#include "internal/sha256/sha256.h"

#include <openssl/evp.h>

namespace halyx::sha256 {

namespace {
EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr); }

Hasher::~Hasher() { EVP_MD_CTX_free(md(ctx_)); }

void Hasher::update(std::string_view data) { EVP_DigestUpdate(md(ctx_), data.data(), data.size()); }

Digest Hasher::sum() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md(ctx_), out.data(), &n);
  EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr);
  return out;
}

Digest sum(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.sum();
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

std::string sum_hex(std::string_view data) { return hex(sum(data)); }

}  // namespace halyx::sha256
