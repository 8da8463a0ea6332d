// The process's source of random bytes for ids and secrets: the operating
// system's cryptographic source, which a test may replace.
#pragma once

#include <cstddef>
#include <functional>

namespace halyx::entropy {

// Fills out[0..n) with random bytes; false when the source could not deliver
// all of them (a short read counts as a failure).
using Reader = std::function<bool(unsigned char* out, size_t n)>;

// Replaces the source (null restores the system's) and returns the one it
// replaced. For tests.
Reader set_reader(Reader reader);

// Reads n random bytes from the current source; false on any failure.
bool read(unsigned char* out, size_t n);

}  // namespace halyx::entropy
