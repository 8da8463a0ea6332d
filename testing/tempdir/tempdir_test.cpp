#include "testing/tempdir/tempdir.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace halyx::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitForFile, SeesFilesMovedInOrWrittenByAnotherThread) {
  TempDir dir;
  // Moved into place from a temporary name, as the fake setup program does.
  std::thread mover([&] {
    dir.write("record.args.tmp", "a\n");
    std::filesystem::rename(dir.file("record.args.tmp"), dir.file("record.args"));
  });
  EXPECT_TRUE(wait_for_file(dir.file("record.args")));
  mover.join();
  std::thread writer([&] { dir.write("direct.args", "b\n"); });
  EXPECT_TRUE(wait_for_file(dir.file("direct.args")));
  writer.join();
  // Already there before the wait.
  EXPECT_TRUE(wait_for_file(dir.file("direct.args"), 0ms));
}

TEST(WaitForFile, FalseAtTheDeadline) {
  TempDir dir;
  dir.write("other", "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_file(dir.file("never"), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(wait_for_file(dir.file("missing-folder/never"), 10ms));
}

}  // namespace
}  // namespace halyx::testing
