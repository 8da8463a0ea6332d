#include "internal/entropy/entropy.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace halyx::entropy {

namespace {

bool system_source(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// Each call of the system source costs a few microseconds (a process-id check,
// a lock, a cipher set-up), and every request takes several ids. Small reads
// are served from a per-thread block of the same source; a read takes bytes
// off its end and wipes them, so no byte is handed out twice.
constexpr size_t kPoolBytes = 512;
constexpr size_t kLargestPooledRead = 64;

// A forked child must not hand out the bytes its parent will: a fork
// makes every thread's block stale.
std::atomic<uint64_t> fork_generation{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  size_t left = 0;
  uint64_t generation = 0;
  ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

thread_local Pool pool;

bool pooled_system_source(unsigned char* out, size_t n) {
  if (n > kLargestPooledRead) return system_source(out, n);
  static const bool registered =
      pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
  if (!registered) return system_source(out, n);
  uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    pool.left = 0;
    pool.generation = generation;
  }
  if (pool.left < n) {
    if (!system_source(pool.bytes, kPoolBytes)) return false;
    pool.left = kPoolBytes;
  }
  unsigned char* taken = pool.bytes + pool.left - n;
  std::memcpy(out, taken, n);
  OPENSSL_cleanse(taken, n);
  pool.left -= n;
  return true;
}

std::mutex& reader_mu() {
  static std::mutex mu;
  return mu;
}

Reader& current_reader() {
  static Reader reader = pooled_system_source;
  return reader;
}

// Until a test replaces the source, reads go to the system source without
// taking the lock.
std::atomic<bool> replaced{false};

}  // namespace

Reader set_reader(Reader reader) {
  std::lock_guard lock(reader_mu());
  Reader old = std::move(current_reader());
  current_reader() = reader ? std::move(reader) : Reader(pooled_system_source);
  replaced.store(true, std::memory_order_release);
  return old;
}

bool read(unsigned char* out, size_t n) {
  if (!replaced.load(std::memory_order_acquire)) return pooled_system_source(out, n);
  Reader reader;
  {
    std::lock_guard lock(reader_mu());
    reader = current_reader();
  }
  return reader(out, n);
}

}  // namespace halyx::entropy
