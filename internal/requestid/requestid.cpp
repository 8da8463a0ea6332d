#include "internal/requestid/requestid.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "internal/base64/base64.h"

namespace halyx::requestid {

namespace {

bool system_entropy(unsigned char* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; }

std::mutex& entropy_mu() {
  static std::mutex mu;
  return mu;
}

EntropyReader& entropy_reader() {
  static EntropyReader reader = system_entropy;
  return reader;
}

// Set once a test replaced the source; until then New reads the system source
// without taking the lock.
std::atomic<bool> replaced{false};

std::atomic<uint64_t> fallbackCounter{0};

}  // namespace

EntropyReader set_entropy_reader(EntropyReader reader) {
  std::lock_guard lock(entropy_mu());
  EntropyReader old = std::move(entropy_reader());
  entropy_reader() = reader ? std::move(reader) : EntropyReader(system_entropy);
  replaced.store(true, std::memory_order_release);
  return old;
}

std::string New() {
  unsigned char buf[randomBytes];
  bool ok;
  if (!replaced.load(std::memory_order_acquire)) {
    ok = system_entropy(buf, sizeof buf);
  } else {
    EntropyReader reader;
    {
      std::lock_guard lock(entropy_mu());
      reader = entropy_reader();
    }
    ok = reader(buf, sizeof buf);
  }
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
