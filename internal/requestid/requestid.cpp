#include "internal/requestid/requestid.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"

namespace halyx::requestid {

namespace {

std::atomic<uint64_t> fallbackCounter{0};

}  // namespace

std::string New() {
  unsigned char buf[randomBytes];
  bool ok = entropy::read(buf, sizeof buf);
  if (ok) {
    std::string id(Prefix);
    id += base64::encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf), base64::Form::RawURL);
    return id;
  }
  uint64_t n = fallbackCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return fmt::format("{}{}_{}", FallbackPrefix, ns, n);
}

void SetHeader(http::Header* header, std::string_view id) {
  if (!header || id.empty()) return;
  header->set(HeaderHalyx, id);
}

void SetResponseHeaders(http::Header* header, std::string_view id) {
  if (!header || id.empty()) return;
  header->set(HeaderHalyx, id);
  header->set(HeaderRequestID, id);
  header->set(HeaderRequestIDShort, id);
}

}  // namespace halyx::requestid
