#include "internal/runtimes/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr size_t MiB = 1024 * 1024;

TEST(ProcessOutput, KeepsTheLastTwoMebibytes) {
  processOutput ring;
  std::string big(3 * MiB, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ring.Write(big);
  EXPECT_EQ(ring.cursor(), 3 * MiB);
  EXPECT_EQ(ring.held(), 2 * MiB);
  struct Case {
    uint64_t cursor;
    size_t bytes;
    bool ok;
  };
  for (auto c : {Case{0, 0, false}, Case{MiB, 2 * MiB, true}, Case{3 * MiB, 0, true}, Case{4 * MiB, 0, false}}) {
    auto [data, ok] = ring.since(c.cursor);
    EXPECT_EQ(ok, c.ok) << c.cursor;
    EXPECT_EQ(data.size(), c.bytes) << c.cursor;
  }
  EXPECT_EQ(ring.since(MiB).first, big.substr(MiB));

  processOutput two;
  std::string first(MiB + MiB / 2, '1'), second(MiB + MiB / 2, '2');
  two.Write(first);
  two.Write(second);
  auto [held, ok] = two.since(MiB);
  ASSERT_TRUE(ok);
  EXPECT_EQ(held, (first + second).substr(MiB));

  // Writes of odd sizes wrap around the buffer many times; every cursor
  // still reads exactly the bytes written since it.
  processOutput wrapped;
  std::string all;
  for (size_t i = 0; all.size() < 5 * MiB; ++i) {
    std::string chunk(1 + (i * 7919) % (300 * 1024), static_cast<char>('A' + i % 26));
    chunk.back() = static_cast<char>('0' + i % 10);
    wrapped.Write(chunk);
    all += chunk;
  }
  for (uint64_t back : {uint64_t{0}, uint64_t{1}, uint64_t{4097}, uint64_t{MiB + 3}, uint64_t{2 * MiB}}) {
    auto [data, got] = wrapped.since(all.size() - back);
    ASSERT_TRUE(got) << back;
    EXPECT_TRUE(data == all.substr(all.size() - back)) << back;
  }
  EXPECT_FALSE(wrapped.since(all.size() - 2 * MiB - 1).second);
}

TEST(Environment, LastValueWinsAndImagesKeepOnlyTheAllowList) {
  EXPECT_EQ(mergeEnvironment({"A=1", "B=2", "C=3"}, {"B=4", "A=5"}),
            (std::vector<std::string>{"C=3", "B=4", "A=5"}));
  EXPECT_EQ(imageRuntimeEnvironment({"HOME=/h", "SECRET=x", "NOEQUALS", "PATH=/bin"}, {"TZ=UTC", "FOO=bar"}),
            (std::vector<std::string>{"HOME=/h", "PATH=/bin", "TZ=UTC"}));
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.file("bin/engine");
    testutil::install_fake_engine(exe);
  }
  errs::Result<std::shared_ptr<ManagedProcess>> start(std::vector<std::string> args = {},
                                                      std::vector<std::string> env = {},
                                                      const ctx::Context& c = ctx::background()) {
    return starter.Start(c, exe, args, env);
  }

  TempDir dir;
  std::string exe;
  OSCommandStarter starter;
};

TEST_F(ProcessTest, AnEarlyExitFailsTheStartWithItsStatus) {
  testutil::fake_settings(exe, {{"FAKE_ENGINE_EXIT", "3"}});
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime process exited during startup: exit status 3");
  EXPECT_TRUE(errs::is(r.error(), errRuntimeProcessExitedDuringStartup));

  testutil::fake_settings(exe, {{"FAKE_ENGINE_EXIT", "0"}});
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime process exited during startup");
}

TEST_F(ProcessTest, AChildLeadsItsOwnGroupWithTheMergedEnvironment) {
  ::setenv("QUAV_HALYX_TOKEN", "hlx_secret", 1);
  ::setenv("HALYX_TEST_SHARED", "inherited", 1);
  std::string dump = dir.file("dump");
  testutil::fake_settings(exe, {{"FAKE_ENGINE_DUMP", dump}, {"FAKE_ENGINE_NO_LISTEN", "1"}});
  auto p = start({"serve", "--halyx-managed"}, {"HALYX_TEST_SHARED=override", "EXTRA=1"});
  ::unsetenv("QUAV_HALYX_TOKEN");
  ASSERT_TRUE(p) << p.error().message();
  auto d = testutil::wait_dump(dump);
  EXPECT_EQ(d.pid, (*p)->PID());
  EXPECT_EQ(d.pgid, d.pid);
  EXPECT_EQ(d.argv, (std::vector<std::string>{exe, "serve", "--halyx-managed"}));
  EXPECT_TRUE(d.has_env("HALYX_TEST_SHARED=override"));
  EXPECT_FALSE(d.has_env("HALYX_TEST_SHARED=inherited"));
  EXPECT_TRUE(d.has_env("EXTRA=1"));
  EXPECT_FALSE(d.has_env_name("QUAV_HALYX_TOKEN"));
  ASSERT_TRUE((*p)->Stop(ctx::background()));
  EXPECT_TRUE(managedProcessExited(p->get()));
}

TEST_F(ProcessTest, TheImagesLaunchSeesOnlyTheAllowList) {
  std::string dump = dir.file("dump");
  testutil::fake_settings(exe, {{"FAKE_ENGINE_DUMP", dump}, {"FAKE_ENGINE_NO_LISTEN", "1"}});
  auto p = start({"--halyx-managed", "--listen-port", "0"}, {"TZ=UTC", "EXTRA=1"});
  ASSERT_TRUE(p) << p.error().message();
  auto d = testutil::wait_dump(dump);
  EXPECT_TRUE(d.has_env("TZ=UTC"));
  EXPECT_FALSE(d.has_env("EXTRA=1"));
  for (const auto& e : d.env) {
    auto name = e.substr(0, e.find('='));
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "TMP" || name == "TEMP" ||
                name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE" || name == "TZ" || name == "USER" ||
                name == "LOGNAME")
        << e;
  }
  ASSERT_TRUE((*p)->Stop(ctx::background()));
}

TEST_F(ProcessTest, OutputOfBothStreamsLandsInTheRing) {
  testutil::fake_settings(exe, {{"FAKE_ENGINE_PRINT_BYTES", "5000"}, {"FAKE_ENGINE_NO_LISTEN", "1"}});
  auto p = start();
  ASSERT_TRUE(p);
  auto* out = dynamic_cast<ManagedProcessOutput*>(p->get());
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(testutil::eventually([&] {
    auto text = out->outputSince(0).first;
    return text.find("fake engine pid") != std::string::npos && text.find("fake engine starting") != std::string::npos;
  }));
  EXPECT_GE(out->outputCursor(), 5000u);
  EXPECT_EQ(out->outputSince(0).first.substr(0, 5000), std::string(5000, 'x'));
  ASSERT_TRUE((*p)->Stop(ctx::background()));
}

TEST_F(ProcessTest, StopHandlesExitedIgnoringAndRepeatedCases) {
  // A child that already exited: no signal, no error, also the second time.
  testutil::fake_settings(exe, {{"FAKE_ENGINE_EXIT", "0"}, {"FAKE_ENGINE_EXIT_AFTER_MS", "150"}});
  auto p = start();
  ASSERT_TRUE(p);
  auto* watch = dynamic_cast<ExitWatchableManagedProcess*>(p->get());
  ASSERT_TRUE(watch->ExitedChan().wait_for(10s));
  EXPECT_TRUE((*p)->Stop(ctx::background()));
  EXPECT_TRUE((*p)->Stop(ctx::background()));

  // A child that ignores the interrupt is killed when the caller's deadline ends.
  testutil::fake_settings(exe, {{"FAKE_ENGINE_IGNORE_SIGINT", "1"}, {"FAKE_ENGINE_NO_LISTEN", "1"}});
  p = start();
  ASSERT_TRUE(p);
  int pid = (*p)->PID();
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 300ms);
  ctx::CancelGuard guard(cancel);
  auto r = (*p)->Stop(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
  EXPECT_TRUE(testutil::eventually([&] { return managedProcessExited(p->get()); }));
  EXPECT_FALSE(testutil::process_alive(pid));
}

TEST_F(ProcessTest, ACancelledContextStartsNothing) {
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto r = start({}, {}, c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrCanceled));
}

TEST_F(ProcessTest, AnAdoptedProcessIsKilledAtOnce) {
  testutil::fake_settings(exe, {{"FAKE_ENGINE_IGNORE_SIGINT", "1"}, {"FAKE_ENGINE_NO_LISTEN", "1"}});
  auto p = start();
  ASSERT_TRUE(p);
  adoptedManagedProcess adopted((*p)->PID());
  EXPECT_FALSE(managedProcessExited(&adopted));
  EXPECT_EQ(dynamic_cast<ExitWatchableManagedProcess*>(static_cast<ManagedProcess*>(&adopted)), nullptr);
  ASSERT_TRUE(adopted.Stop(ctx::background()));
  EXPECT_TRUE(testutil::eventually([&] { return managedProcessExited(p->get()); }, 2s));
  // The reaped child is never signalled again; its id may belong to another process by now.
  EXPECT_TRUE((*p)->Stop(ctx::background()));
  EXPECT_TRUE(adoptedManagedProcess(0).Stop(ctx::background()));
}

TEST(LookPath, SearchesThePathAndTakesNamesWithASlashAsGiven) {
  TempDir dir;
  std::string exe = dir.file("bin/llama-server");
  testutil::install_fake_engine(exe);
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.file("none") + ":" + dir.file("bin")).c_str(), 1);
  OSCommandStarter starter;
  auto found = starter.LookPath("llama-server");
  auto missing = starter.LookPath("ollama");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"ollama\": executable file not found in $PATH");
  EXPECT_EQ(*starter.LookPath(exe), exe);
}

}  // namespace
}  // namespace halyx::runtimes
