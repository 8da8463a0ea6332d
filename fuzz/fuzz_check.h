// What the fuzz targets share: a check that stops the run where a property of
// a parser does not hold (libFuzzer keeps the input as a crash), and a view of
// the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace halyx::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The fuzzer's bytes read from the front: a selector byte or a line at a time.
struct Input {
  std::string_view rest;
  uint8_t take() {
    if (rest.empty()) return 0;
    auto b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // Everything up to the first line feed (which is dropped); all of it when
  // there is none.
  std::string_view line() {
    auto nl = rest.find('\n');
    auto head = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return head;
  }
};

}  // namespace halyx::fuzz

#define HALYX_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::halyx::fuzz::fail(#cond, __FILE__, __LINE__))
