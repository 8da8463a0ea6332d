#include "internal/entropy/entropy.h"

#include <atomic>
#include <mutex>

#include <openssl/rand.h>

namespace halyx::entropy {

namespace {

bool system_source(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

std::mutex& reader_mu() {
  static std::mutex mu;
  return mu;
}

Reader& current_reader() {
  static Reader reader = system_source;
  return reader;
}

// Until a test replaces the source, reads go to the system source without
// taking the lock.
std::atomic<bool> replaced{false};

}  // namespace

Reader set_reader(Reader reader) {
  std::lock_guard lock(reader_mu());
  Reader old = std::move(current_reader());
  current_reader() = reader ? std::move(reader) : Reader(system_source);
  replaced.store(true, std::memory_order_release);
  return old;
}

bool read(unsigned char* out, size_t n) {
  if (!replaced.load(std::memory_order_acquire)) return system_source(out, n);
  Reader reader;
  {
    std::lock_guard lock(reader_mu());
    reader = current_reader();
  }
  return reader(out, n);
}

}  // namespace halyx::entropy
