#include "internal/config/encoding.h"

#include <charconv>
#include <cstring>

#include "internal/textfmt/textfmt.h"

namespace halyx::config {

namespace {
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decode_base64_std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        // Padding only at the end: "xx==" or "xxx=".
        if (j == 2 && text[i + 3] != '=') return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char((n >> 16) & 0xff));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

std::optional<std::array<uint8_t, 32>> decode_ed25519_public_key(std::string_view text) {
  auto bytes = decode_base64_std(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

errs::Result<int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return errs::fail(errs::errorf("parsing {}: invalid syntax", textfmt::quote(text))); };
  if (digits.empty()) return syntax();
  for (char c : digits)
    if (c < '0' || c > '9') return syntax();
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return errs::fail(errs::errorf("parsing {}: value out of range", textfmt::quote(text)));
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return syntax();
  if (negative) return magnitude == limit ? INT64_MIN : -int64_t(magnitude);
  return int64_t(magnitude);
}

}  // namespace halyx::config
