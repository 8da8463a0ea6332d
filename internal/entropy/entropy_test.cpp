#include "internal/entropy/entropy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halyx::entropy {
namespace {

std::string bytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(read(reinterpret_cast<unsigned char*>(out.data()), n));
  return out;
}

// Small reads come from a per-thread block: across sizes, block refills and
// threads no value comes back twice, and large reads still work.
TEST(Entropy, ReadsNeverRepeatAcrossSizesRefillsAndThreads) {
  std::set<std::string> seen;
  std::vector<std::string> other;
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) other.push_back(bytes(16));
  });
  for (int i = 0; i < 200; ++i) {
    for (size_t n : {16u, 9u, 33u, 64u}) EXPECT_TRUE(seen.insert(bytes(n)).second);
  }
  t.join();
  for (const auto& v : other) EXPECT_TRUE(seen.insert(v).second);
  EXPECT_TRUE(seen.insert(bytes(4096)).second);
  unsigned char none = 0;
  EXPECT_TRUE(read(&none, 0));
}

// A forked child must not take the bytes its parent takes next.
TEST(Entropy, AForkedChildDoesNotRepeatItsParentsBytes) {
  (void)bytes(16);  // the parent's block now holds unread bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<unsigned char, 16> child{};
    bool ok = read(child.data(), child.size());
    ssize_t w = ::write(fds[1], child.data(), child.size());
    ::_exit(ok && w == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent = bytes(16);
  std::string child(16, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
}

// A test's source replaces the pooled one completely, and null restores it.
TEST(Entropy, AReplacedSourceIsUsedAsIs) {
  int calls = 0;
  set_reader([&](unsigned char* out, size_t n) {
    ++calls;
    for (size_t i = 0; i < n; ++i) out[i] = 7;
    return true;
  });
  EXPECT_EQ(bytes(4), std::string(4, '\7'));
  EXPECT_EQ(bytes(4), std::string(4, '\7'));
  EXPECT_EQ(calls, 2);
  set_reader(nullptr);
  EXPECT_NE(bytes(16), std::string(16, '\7'));
}

}  // namespace
}  // namespace halyx::entropy
