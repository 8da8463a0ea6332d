#include "internal/hashing/sha1.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "internal/hashing/hashing.h"

namespace halyx::hashing {

struct Sha1::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) std::abort();
}

Sha1::~Sha1() = default;

void Sha1::update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Sha1::finish_hex() {
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) std::abort();
  return hex(out);
}

}  // namespace halyx::hashing
