// The bounded command runner against small scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostinfo/hostinfo.h"

namespace halyx::hostinfo {
namespace {

using namespace std::chrono_literals;

class Runner : public ::testing::Test {
 protected:
  testing::TempDir tools{"halyx-tools"};
  errs::Result<std::string> run(std::string_view program, std::vector<std::string> args = {},
                                std::chrono::nanoseconds timeout = hostCommandTimeout) {
    return RunBounded(ctx::background(), program, args, RunLimits{.Timeout = timeout, .SearchPath = tools.path()});
  }
};

TEST_F(Runner, OutputArgumentsAndQuietStreams) {
  // Standard input is empty and standard error goes nowhere.
  fixture::writeTool(tools, "echoer", "printf '%s|' \"$@\"; cat; echo oops >&2\n");
  EXPECT_EQ(run("echoer", {"a b", "$HOME"}).value(), "a b|$HOME|");
}

TEST_F(Runner, FailuresAreErrors) {
  fixture::writeTool(tools, "failing", "echo partial; exit 3\n");
  auto failed = run("failing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  auto missing = run("no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("executable file not found"), std::string::npos);
}

TEST_F(Runner, OutputLimitHoldsWhateverTheExitStatus) {
  fixture::writeTool(tools, "exact", "head -c 8388608 /dev/zero\n");
  fixture::writeTool(tools, "over", "head -c 8388609 /dev/zero; exit 0\n");
  auto exact = run("exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), maxHostCommandOutputBytes);
  auto over = run("over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(errs::is(over.error(), ErrHostCommandOutputTooLarge));
  EXPECT_EQ(over.error().message(), "hardware probe output is too large");
}

TEST_F(Runner, DeadlineKillsTheToolAndWhatItStarted) {
  // The tool's child keeps standard output open: the run still ends at the
  // deadline instead of waiting for it.
  fixture::writeTool(tools, "sleeper", "echo started; sleep 30 & sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto slow = run("sleeper", {}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(errs::is(slow.error(), ctx::ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_LT(took, 10s);
}

TEST_F(Runner, CallerCancellationKills) {
  // The tool tells through a pipe that it runs; then the caller gives up.
  std::string started = tools.file("started");
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  fixture::writeTool(tools, "sleeper", "echo up > '" + started + "'; sleep 30\n");
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  std::thread canceller([cancel = cancel, started] {
    std::ifstream(started).get();
    cancel();
  });
  auto r = RunBounded(c, "sleeper", {}, RunLimits{.SearchPath = tools.path()});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace halyx::hostinfo
