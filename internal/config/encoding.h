// Small text codecs of the configuration package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::config {

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> decode_base64_std(std::string_view text);
// A standard base64 text that decodes to exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> decode_ed25519_public_key(std::string_view text);

// A decimal integer with an optional sign, nothing else; errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
errs::Result<int64_t> parse_decimal(std::string_view text);

}  // namespace halyx::config
