#include "internal/gateway/digest.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace halyx::gateway {

Digest32 hmac_parts(std::string_view secret, std::initializer_list<std::string_view> parts) {
  std::string message;
  size_t size = 0;
  for (std::string_view p : parts) size += p.size() + 1;
  message.reserve(size);
  for (std::string_view p : parts) {
    message.append(p);
    message.push_back('\0');
  }
  Digest32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  return out;
}

std::string hex(const Digest32& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A failing system random source leaves nothing safe to key digests with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

}  // namespace halyx::gateway
