// Keyed digests of conversation keys and owners, so that neither is kept in clear.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halyx::gateway {

using Digest32 = std::array<uint8_t, 32>;

// HMAC-SHA256 keyed with secret over each part followed by one zero byte.
Digest32 hmac_parts(std::string_view secret, std::initializer_list<std::string_view> parts);
// 64 lowercase hexadecimal characters.
std::string hex(const Digest32& d);
// n bytes from the system's secure random source.
std::string random_bytes(size_t n);

}  // namespace halyx::gateway
