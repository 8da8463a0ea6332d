#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/modelcopy/modelcopy.h"

namespace halyx::modelcopy {

namespace {

constexpr std::array<uint32_t, 256> make_crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCRC32CTable = make_crc32c_table();

}  // namespace

uint32_t crc32c(uint32_t crc, std::string_view data) {
  crc = ~crc;
  for (unsigned char b : data) crc = kCRC32CTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

errs::Result<std::string> CopyFileDigest(const ctx::Context& c, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  std::string buffer(copyDigestBlockBytes, '\0');
  uint32_t crc = 0;
  while (true) {
    if (c.done()) return errs::fail(c.err());
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, "read " + path));
    }
    if (n == 0) break;
    crc = crc32c(crc, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return fmt::format("crc32c:{:08x}", crc);
}

}  // namespace halyx::modelcopy
