#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "internal/runtimes/adoption.h"
#include "internal/runtimes/executor.h"
#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/records.h"
#include "internal/runtimes/supervised.h"

namespace halyx::runtimes {
namespace stop_restart_test {

using namespace std::chrono_literals;

TEST_F(ExecutorTest, StopOfAnEngineIgnoringInterruptsKillsItAfterTheGrace) {
  install("ollama", {{"FAKE_ENGINE_IGNORE_SIGINT", "1"}});
  int port = testutil::free_port();
  auto started = start_installed("ollama", port);
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");

  auto begun = std::chrono::steady_clock::now();
  auto stopped = executor->Execute(ctx::background(), started.Service, "stop", {});
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(stopped.Err) << stopped.Err.message();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(pid)));
  EXPECT_EQ(stopped.Service.State, "stopped");
  EXPECT_FALSE(stopped.Service.Metadata.contains("pid"));
  EXPECT_EQ(stopped.Service.BaseURL, fmt::format("http://127.0.0.1:{}/v1", port));
  EXPECT_EQ(stopped.Details, (boost::json::object{{"stoppedPid", pid}}));
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
}

TEST_F(ExecutorTest, StopOfAnExitedChildSendsNothingAndReportsTheExit) {
  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  auto process = executor->managedProcessFor("ollama");
  ::kill(static_cast<int>(pid), SIGKILL);
  ASSERT_TRUE(testutil::eventually([&] { return managedProcessExited(process.get()); }));

  auto stopped = executor->Execute(ctx::background(), started.Service, "stop", {});
  ASSERT_FALSE(stopped.Err) << stopped.Err.message();
  EXPECT_EQ(stopped.Details, (boost::json::object{{"exitedPid", pid}}));
  EXPECT_EQ(stopped.Service.State, "stopped");
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));

  // Nothing left to stop: the refusal leaves the record as it was.
  auto again = executor->Execute(ctx::background(), stopped.Service, "stop", {});
  auto e = actionErrorOf(again.Err);
  EXPECT_EQ(e.Code, "RUNTIME_PROCESS_NOT_MANAGED");
  EXPECT_EQ(e.Message, "Halyx will only stop runtime processes started by this Halyx process.");
  EXPECT_EQ(again.Service, stopped.Service);
}

TEST_F(ExecutorTest, RestartOnANewPortRunsANewProcessThere) {
  install("ollama");
  int first_port = testutil::free_port();
  auto started = start_installed("ollama", first_port);
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto old_pid = *metadataInt(started.Service.Metadata, "pid");

  int second_port = testutil::free_port();
  auto restarted = executor->Execute(ctx::background(), started.Service, "restart", {.Port = second_port});
  ASSERT_FALSE(restarted.Err) << restarted.Err.message();
  auto new_pid = *metadataInt(restarted.Service.Metadata, "pid");
  EXPECT_NE(new_pid, old_pid);
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(old_pid)));
  EXPECT_EQ(restarted.Service.State, "running");
  EXPECT_EQ(restarted.Service.BaseURL, fmt::format("http://127.0.0.1:{}/v1", second_port));
  EXPECT_TRUE(restarted.Details.at("restarted").as_bool());
  EXPECT_EQ(restarted.Details.at("restartedPid").as_int64(), old_pid);
  EXPECT_EQ(executor->managedProcessFor("ollama")->PID(), new_pid);

  // A restart of a runtime nobody runs is refused with its own text.
  auto other = executor->Execute(ctx::background(), managed_service("llamacpp"), "restart", {});
  EXPECT_EQ(actionErrorOf(other.Err).Message,
            "Halyx will only restart runtime processes started by this Halyx process.");
}

TEST_F(ExecutorTest, ARestartWhoseNewStartFailsIsStoredStopped) {
  std::string exe = install("ollama");
  int port = testutil::free_port();
  auto first = run(managed_service("ollama"), "start", port);
  ASSERT_EQ(first.State, "succeeded") << jsonx::encode(first);
  auto running = stored("ollama");
  auto old_pid = *metadataInt(running.Metadata, "pid");

  // The next launch of the engine exits at once.
  testutil::fake_settings(exe, {{"FAKE_ENGINE_EXIT", "3"}});
  auto job = run(running, "restart");
  EXPECT_EQ(job.State, "failed");
  EXPECT_TRUE(job.Metadata.at("restartStartFailed").as_bool());
  EXPECT_EQ(job.Metadata.at("stoppedPid").as_int64(), old_pid);
  auto after = stored("ollama");
  EXPECT_EQ(after.State, "stopped");
  EXPECT_FALSE(after.Metadata.contains("pid"));
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
}

// An adopted process id is proven again right before the kill: when it no
// longer runs the runtime's executable (a reused id), nothing is sent.
TEST_F(ExecutorTest, AnAdoptedIdThatNoLongerRunsTheRuntimeIsNotSignalled) {
  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  auto record = *jsonx::decode<domain::Service>(jsonx::encode(started.Service));

  auto fresh = make_executor(10s);
  ASSERT_TRUE(fresh->CanAdoptManagedRuntime(record));
  auto& hooks = adoptionHooks();
  auto saved = hooks.managedRuntimeProcessExecutableMatches;
  hooks.managedRuntimeProcessExecutableMatches = [](int64_t, std::string_view) { return false; };
  auto stopped = fresh->Execute(ctx::background(), record, "stop", {});
  hooks.managedRuntimeProcessExecutableMatches = saved;
  ASSERT_FALSE(stopped.Err) << stopped.Err.message();
  EXPECT_EQ(stopped.Service.State, "stopped");
  EXPECT_TRUE(testutil::process_alive(static_cast<int>(pid)));
}

// A stop cut short by the action's deadline fails with that deadline as the
// cause and keeps the entry, marked stopping: the process's end (the stop
// kills it on the way out) is no surprise, and the next restart finds the
// entry exited. While the stop holds the table, the views answer at once.
TEST_F(ExecutorTest, AFailedStopKeepsTheEntryAndViewsDoNotWait) {
  install("ollama", {{"FAKE_ENGINE_IGNORE_SIGINT", "1"}});
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = static_cast<int>(*metadataInt(started.Service.Metadata, "pid"));
  std::atomic<int> unexpected{0};
  executor->SetUnexpectedExitHandler([&](const domain::Service&) { unexpected++; });

  ActionResult stopped;
  std::thread stopper([&] {
    auto [c, cancel] = ctx::with_timeout(ctx::background(), 1500ms);
    ctx::CancelGuard guard(cancel);
    stopped = executor->Execute(c, started.Service, "stop", {});
  });
  ASSERT_TRUE(testutil::eventually([&] { return executor->RuntimeProcessOwnership("ollama") == "unknown"; }));
  EXPECT_EQ(executor->RuntimeProcessID("ollama"), (std::pair<int, bool>{0, false}));
  EXPECT_FALSE(executor->RuntimeProcessSnapshot("ollama").second);
  auto prober = NewSupervisedStatusProber(NewStatusProberWithOptions(nullptr, {.RuntimeDir = runtime_dir}), executor);
  EXPECT_EQ(prober->ProbeService(ctx::background(), started.Service).State, "running");  // the HTTP verdict
  stopper.join();

  auto e = actionErrorOf(stopped.Err);
  EXPECT_EQ(e.Code, "RUNTIME_STOP_FAILED");
  EXPECT_EQ(e.Message, "Unable to stop managed runtime process.");
  EXPECT_TRUE(errs::is(stopped.Err, ctx::ErrDeadlineExceeded)) << stopped.Err.message();
  EXPECT_EQ(stopped.Service, started.Service);
  EXPECT_TRUE(executor->hasManagedProcess("ollama"));
  ASSERT_TRUE(testutil::eventually([&] { return executor->RuntimeProcessOwnership("ollama") == "exited"; }));
  EXPECT_FALSE(testutil::process_alive(pid));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unexpected.load(), 0);

  auto restarted = executor->Execute(ctx::background(), started.Service, "restart", {.Port = testutil::free_port()});
  ASSERT_FALSE(restarted.Err) << restarted.Err.message();
  EXPECT_EQ(restarted.Details.at("exitedPid").as_int64(), pid);
  EXPECT_TRUE(restarted.Details.at("restarted").as_bool());
}

// After a restart of the service the stored record is adopted and the
// process killed at once; a process the executor cannot prove its own is
// never signalled.
TEST_F(ExecutorTest, AdoptedRuntimesAreKilledAtOnceAndForeignOnesLeftAlone) {
  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  auto record = *jsonx::decode<domain::Service>(jsonx::encode(started.Service));

  auto fresh = make_executor(10s);
  auto begun = std::chrono::steady_clock::now();
  auto stopped = fresh->Execute(ctx::background(), record, "stop", {});
  ASSERT_FALSE(stopped.Err) << stopped.Err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(stopped.Details, (boost::json::object{{"stoppedPid", pid}}));
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(static_cast<int>(pid)); }));

  // The same engine program started from elsewhere, holding the port.
  std::string foreign_exe = root.file("elsewhere/ollama");
  testutil::install_fake_engine(foreign_exe);
  int port = testutil::free_port();
  OSCommandStarter starter;
  auto foreign = starter.Start(ctx::background(), foreign_exe, {"serve"}, {fmt::format("OLLAMA_HOST=127.0.0.1:{}", port)});
  ASSERT_TRUE(foreign) << foreign.error().message();
  auto claimed = managed_service("ollama");
  claimed.State = "running";
  claimed.BaseURL = fmt::format("http://127.0.0.1:{}/v1", port);
  claimed.Metadata["pid"] = (*foreign)->PID();
  claimed.Metadata["managedBy"] = "quav-halyx";
  auto refused = fresh->Execute(ctx::background(), claimed, "stop", {});
  auto e = actionErrorOf(refused.Err);
  EXPECT_EQ(e.Code, "RUNTIME_PROCESS_NOT_MANAGED");
  EXPECT_EQ(e.Message, "Halyx will only stop runtime processes started by this Halyx process.");
  EXPECT_EQ(refused.Service, claimed);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(testutil::process_alive((*foreign)->PID()));
  (void)(*foreign)->Stop(ctx::background());
}

}  // namespace stop_restart_test
}  // namespace halyx::runtimes
