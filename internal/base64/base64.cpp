#include "internal/base64/base64.h"

#include <array>
#include <cstdint>

namespace halyx::base64 {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool url(Form f) { return f == Form::URL || f == Form::RawURL; }
bool padded(Form f) { return f == Form::Std || f == Form::URL; }

std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string encode(std::string_view bytes, Form form) {
  std::string_view a = url(form) ? kURL : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (padded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Form form) {
  static const auto std_table = table(kStd);
  static const auto url_table = table(kURL);
  const auto& t = url(form) ? url_table : std_table;

  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);

  size_t data_len = clean.size();
  if (padded(form)) {
    if (clean.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && clean[data_len - 1] == '=') --data_len;
    if (data_len > 0 && clean[data_len - 1] == '=') --data_len;
    // "x===" style padding or padding that a full group does not need.
    if ((clean.size() - data_len) > 0 && data_len % 4 == 0) return std::nullopt;
  }
  if (data_len % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = t[static_cast<uint8_t>(clean[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (padded(form)) {
    size_t pad = clean.size() - data_len;
    if ((data_len % 4 == 2 && pad != 2) || (data_len % 4 == 3 && pad != 1)) return std::nullopt;
  }
  return out;
}

}  // namespace halyx::base64
