// Host facts read from the kernel: memory and the operating system's name.
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostinfo {

std::string underRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(root);
  out.push_back('/');
  out.append(path);
  return out;
}

uint64_t addUint64(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return 0;
  return sum;
}

uint64_t mulUint64(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (a == 0 || b == 0 || __builtin_mul_overflow(a, b, &product)) return 0;
  return product;
}

namespace {

bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  return ec == std::errc() && p == text.data() + text.size();
}

// Lines of a text split at "\n".
template <class F>
void eachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

memoryRead parseLinuxMeminfo(std::string_view text) {
  memoryRead out;
  eachLine(text, [&](std::string_view line) {
    auto f = textfmt::fields(line);
    if (f.size() < 2) return;
    uint64_t value = 0;
    if (!parseDecimal(f[1], value)) return;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(value, uint64_t{1024}, &bytes)) return;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key == "MemTotal") out.TotalBytes = bytes;
    if (key == "MemAvailable") out.AvailableBytes = bytes;
  });
  out.AvailableConfidence = out.AvailableBytes != 0 ? "reported" : "unknown";
  return out;
}

MemoryReader DefaultMemoryReader(std::string root) {
  return [root = std::move(root)](const ctx::Context&, const CommandRunner&) -> errs::Result<memoryRead> {
    if (auto text = fileio::read_file(underRoot(root.empty() ? "/" : root, "proc/meminfo"), 1 << 20)) {
      if (memoryRead m = parseLinuxMeminfo(*text); m.TotalBytes != 0) return m;
    }
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return errs::fail(errs::from_errno(errno, "sysinfo"));
    memoryRead m;
    m.TotalBytes = mulUint64(si.totalram, si.mem_unit);
    m.AvailableBytes = mulUint64(addUint64(si.freeram, si.bufferram), si.mem_unit);
    m.AvailableConfidence = "estimated";
    return m;
  };
}

// ---- operating-system name

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted literal: double quotes with backslash escapes, back quotes taken
// as they are, single quotes around exactly one character.
std::optional<std::string> unquoteLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != s.back()) return std::nullopt;
  char quote = s.front();
  std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  if (body.find('\n') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == quote) return std::nullopt;
    if (c != '\\') {
      auto [r, n] = textfmt::decode_rune(body, i);
      (void)r;
      out.append(body.substr(i, n));
      i += n;
      ++runes;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    ++runes;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"':
      case '\'':
        if (e != quote) return std::nullopt;
        out.push_back(e);
        continue;
      case 'x': {
        if (i + 2 > body.size() || hexValue(body[i]) < 0 || hexValue(body[i + 1]) < 0) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(body[i]) * 16 + hexValue(body[i + 1])));
        i += 2;
        continue;
      }
      case 'u':
      case 'U': {
        size_t digits = e == 'u' ? 4 : 8;
        if (i + digits > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = hexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        textfmt::append_utf8(out, static_cast<char32_t>(v));
        i += digits;
        continue;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > body.size()) return std::nullopt;
          int v = e - '0';
          for (size_t k = 0; k < 2; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return std::nullopt;
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
        return std::nullopt;
    }
  }
  if (quote == '\'' && runes != 1) return std::nullopt;
  return out;
}

std::string cleanOSVersion(std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  if (t.empty() || t.size() > 96) return {};
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = textfmt::decode_rune(t, i);
    if (!textfmt::printable(r)) return {};
    i += n;
  }
  return std::string(t);
}

}  // namespace

std::string osVersionFromRelease(std::string_view text) {
  std::optional<std::string_view> value;
  eachLine(text, [&](std::string_view line) {
    if (value) return;
    line = textfmt::trim_space(line);
    if (line.starts_with("PRETTY_NAME=")) value = line.substr(12);
  });
  if (!value) return {};
  std::string decoded;
  if (auto unquoted = unquoteLiteral(*value)) {
    decoded = std::move(*unquoted);
  } else {
    std::string_view v = *value;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    decoded = std::string(v);
  }
  return cleanOSVersion(decoded);
}

std::string OSVersion() {
  static const std::string version = [] {
    auto text = fileio::read_file("/etc/os-release", 1 << 20);
    return text ? osVersionFromRelease(*text) : std::string();
  }();
  return version;
}

}  // namespace halyx::hostinfo
