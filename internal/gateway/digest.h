// Keyed digests of conversation keys and owners, so that neither is kept in clear.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/hashing/hashing.h"

namespace halyx::gateway {

using Digest32 = hashing::Digest;

// HMAC-SHA256 keyed with secret over each part followed by one zero byte.
Digest32 hmac_parts(std::string_view secret, std::initializer_list<std::string_view> parts);
// n bytes from the system's secure random source.
std::string random_bytes(size_t n);

}  // namespace halyx::gateway
