#include "internal/entropy/entropy.h"
#include "internal/gateway/digest.h"

#include <cstdlib>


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
  return hashing::hmac_sha256(secret, message);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A failing system random source leaves nothing safe to key digests with.
  if (!entropy::read(reinterpret_cast<unsigned char*>(out.data()), n)) std::abort();
  return out;
}

}  // namespace halyx::gateway
