#include "internal/runtimes/crash_restarter.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/logging/logging.h"
#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {
namespace crash_restarter_test {

using namespace std::chrono_literals;

// Timers the test fires by hand; remembers each requested delay.
struct ManualTimers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::chrono::nanoseconds, OneShot>> timers;

  std::function<OneShot(std::chrono::nanoseconds)> after() {
    return [this](std::chrono::nanoseconds d) {
      OneShot s;
      std::lock_guard lock(mu);
      timers.emplace_back(d, s);
      cv.notify_all();
      return s;
    };
  }
  // Waits for the n-th timer (1-based) and returns its delay.
  std::optional<std::chrono::nanoseconds> wait(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return timers.size() >= n; })) return std::nullopt;
    return timers[n - 1].first;
  }
  void fire(size_t n) {
    std::lock_guard lock(mu);
    timers[n - 1].second.fire();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return timers.size();
  }
};

struct LogCapture {
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
  std::shared_ptr<logging::Handler> previous = logging::set_default(capture);
  ~LogCapture() { logging::set_default(previous); }
  std::vector<logging::Record> with(std::string_view message) const {
    std::vector<logging::Record> out;
    for (auto& r : capture->records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
};

domain::Service running_record(int port) {
  auto s = managed_service("ollama");
  s.State = "running";
  s.Enabled = true;
  s.BaseURL = fmt::format("http://127.0.0.1:{}/v1", port);
  return s;
}

// The fake engine killed four times: restarts after 1, 2 and 4 s through real
// start jobs, then the runtime is left stopped.
TEST_F(ExecutorTest, AKilledEngineIsRestartedThreeTimesThenLeftStopped) {
  LogCapture logs;
  install("ollama");
  auto readiness = NewServiceReadiness();
  ManualTimers timers;
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix_nano(1'800'000'000'000'000'000));
  auto restarter = NewCrashRestarter(
      ctx::background(),
      {.Store = st.views,
       .Run = [this](const ctx::Context& c, const ActionRequest& r) { return runner->Run(c, r); },
       .Readiness = readiness,
       .Now = [clock] { return clock->now(); },
       .After = timers.after()});
  executor->SetUnexpectedExitHandler([restarter](const domain::Service& s) { restarter->ProcessExited(s); });

  int port = testutil::free_port();
  auto first = run(managed_service("ollama"), "start", port);
  ASSERT_EQ(first.State, "succeeded") << jsonx::encode(first);

  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s};
  for (size_t i = 1; i <= 3; ++i) {
    auto pid = *metadataInt(stored("ollama").Metadata, "pid");
    ::kill(static_cast<int>(pid), SIGKILL);
    auto delay = timers.wait(i);
    ASSERT_TRUE(delay) << "no restart scheduled after kill " << i;
    EXPECT_EQ(*delay, want[i - 1]);
    EXPECT_TRUE(readiness->Starting("ollama"));  // held through the delay
    clock->advance(30s);
    timers.fire(i);
    ASSERT_TRUE(testutil::eventually([&] {
      auto s = stored("ollama");
      auto new_pid = metadataInt(s.Metadata, "pid");
      return new_pid && *new_pid != pid && !readiness->Starting("ollama");
    }, 20s)) << "kill " << i;
  }
  auto jobs = *st.sqlite->ListJobs(ctx::background());
  int restarts = 0;
  for (const auto& j : jobs) {
    if (j.Metadata.contains("reason")) {
      EXPECT_EQ(j.Metadata.at("reason"), "process_exited");
      EXPECT_EQ(j.Metadata.at("port").as_int64(), port);
      EXPECT_EQ(j.State, "succeeded");
      ++restarts;
    }
  }
  EXPECT_EQ(restarts, 3);

  auto pid = *metadataInt(stored("ollama").Metadata, "pid");
  ::kill(static_cast<int>(pid), SIGKILL);
  ASSERT_TRUE(testutil::eventually([&] { return !logs.with("managed runtime keeps failing; leaving it stopped").empty(); }));
  auto line = logs.with("managed runtime keeps failing; leaving it stopped").front();
  EXPECT_EQ(line.level, logging::Level::Error);
  EXPECT_EQ(line.find("failures")->text(), "4");
  EXPECT_EQ(line.find("window")->text(), "10m0s");
  EXPECT_EQ(line.find("cause")->text(), "exited");
  EXPECT_EQ(timers.count(), 3u);
  EXPECT_FALSE(readiness->Starting("ollama"));
  restarter->Close();
}

class CrashRestarterTest : public ::testing::Test {
 protected:
  // The restarter over the fixture's store, readiness, clock and timers,
  // recording every run.
  CrashRestarterOptions options(std::function<errs::Status(const ActionRequest&)> run = nullptr) {
    return {.Store = st.views,
            .Run = [this, run](const ctx::Context&, const ActionRequest& r) -> errs::Status {
              std::lock_guard lock(mu);
              runs.push_back(r);
              return run ? run(r) : errs::Status{};
            },
            .Readiness = readiness,
            .Now = [this] { return clock->now(); },
            .After = timers.after()};
  }
  std::shared_ptr<CrashRestarter> make(std::function<errs::Status(const ActionRequest&)> run = nullptr) {
    return NewCrashRestarter(ctx::background(), options(std::move(run)));
  }
  size_t run_count() {
    std::lock_guard lock(mu);
    return runs.size();
  }

  testutil::TestStore st;
  std::shared_ptr<ServiceReadiness> readiness = NewServiceReadiness();
  ManualTimers timers;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(timex::Time::from_unix_nano(1'800'000'000'000'000'000));
  std::mutex mu;
  std::vector<ActionRequest> runs;
};

TEST_F(CrashRestarterTest, AnExitAfterTheWindowCountsAsTheFirstAgain) {
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), running_record(40000)));
  auto r = make();
  r->ProcessExited(running_record(40000));
  ASSERT_EQ(*timers.wait(1), 1s);
  timers.fire(1);
  ASSERT_TRUE(testutil::eventually([&] { return run_count() == 1; }));
  clock->advance(9min + 59s);
  r->ProcessExited(running_record(40000));
  EXPECT_EQ(*timers.wait(2), 2s);
  clock->advance(10min);  // exactly ten minutes after the second: outside the window
  r->ProcessExited(running_record(40000));
  EXPECT_EQ(*timers.wait(3), 1s);
  clock->advance(1min);
  r->ProcessExited(running_record(40000));
  EXPECT_EQ(*timers.wait(4), 2s);
  r->Close();
  EXPECT_EQ(run_count(), 1u);
  EXPECT_FALSE(readiness->Starting("ollama"));

  const auto& job = runs[0].Job;
  EXPECT_EQ(job.Kind, "runtime.start");
  EXPECT_EQ(job.Metadata, (boost::json::object{
                              {"serviceId", "ollama"}, {"action", "start"}, {"reason", "process_exited"}, {"port", 40000}}));
  EXPECT_TRUE(*st.sqlite->FindJob(ctx::background(), job.ID));
  EXPECT_EQ(runs[0].Port, 40000);
}

TEST_F(CrashRestarterTest, FailedRestartsCountUntilTheRuntimeIsLeftStopped) {
  LogCapture logs;
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), running_record(40000)));
  auto r = make([](const ActionRequest&) { return errs::Status(errs::fail("start failed")); });
  r->ProcessExited(running_record(40000));
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s};
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(*timers.wait(i), want[i - 1]);
    timers.fire(i);
  }
  ASSERT_TRUE(testutil::eventually([&] { return !logs.with("managed runtime keeps failing; leaving it stopped").empty(); }));
  EXPECT_EQ(logs.with("managed runtime keeps failing; leaving it stopped").front().find("cause")->text(),
            "restart_failed");
  r->Close();
  EXPECT_EQ(run_count(), 3u);
  EXPECT_FALSE(readiness->Starting("ollama"));
  for (const auto& req : runs) EXPECT_EQ(req.Job.Metadata.at("reason"), "process_exited");
}

TEST_F(CrashRestarterTest, ARuntimeStoppedDuringTheDelayIsNotRestarted) {
  LogCapture logs;
  auto record = running_record(40000);
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), record));
  auto r = make();
  r->ProcessExited(record);
  ASSERT_TRUE(timers.wait(1));
  record.State = "stopped";
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), record));
  timers.fire(1);
  ASSERT_TRUE(testutil::eventually([&] { return !readiness->Starting("ollama"); }));
  r->Close();
  EXPECT_EQ(run_count(), 0u);
  EXPECT_EQ(logs.with("managed runtime stopped and is no longer meant to run").size(), 1u);
  EXPECT_TRUE(st.sqlite->ListJobs(ctx::background())->empty());
}

TEST_F(CrashRestarterTest, ClosingDuringTheDelayQueuesNothingAndReleasesTheMark) {
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), running_record(40000)));
  auto r = make();
  r->ProcessExited(running_record(40000));
  ASSERT_TRUE(timers.wait(1));
  EXPECT_TRUE(readiness->Starting("ollama"));
  r->Close();
  EXPECT_FALSE(readiness->Starting("ollama"));
  EXPECT_EQ(run_count(), 0u);
  EXPECT_TRUE(st.sqlite->ListJobs(ctx::background())->empty());
  r->ProcessExited(running_record(40000));  // ignored once closed
  EXPECT_EQ(timers.count(), 1u);
}

// Through the action queue: a start job of the service already waiting means
// no second job.
TEST_F(CrashRestarterTest, AnExitWhileAStartJobIsQueuedAddsNoJob) {
  ASSERT_TRUE(st.sqlite->PutService(ctx::background(), running_record(40000)));
  domain::Job waiting{"job-waiting", "runtime.start", "queued", 0, {{"serviceId", "ollama"}, {"action", "start"}}};
  ASSERT_TRUE(st.sqlite->PutJob(ctx::background(), waiting));
  auto queue = actionjobs::NewQueue(st.sqlite);
  auto queued = options();
  queued.Enqueue = [queue](const ctx::Context& c, std::string_view id, const RecoveryPrepareFunc& prepare) {
    return queue->EnqueueRuntimeRecovery(c, id, prepare);
  };
  auto r = NewCrashRestarter(ctx::background(), queued);
  r->ProcessExited(running_record(40000));
  ASSERT_TRUE(timers.wait(1));
  timers.fire(1);
  ASSERT_TRUE(testutil::eventually([&] { return !readiness->Starting("ollama"); }));
  r->Close();
  EXPECT_EQ(run_count(), 0u);
  EXPECT_EQ(st.sqlite->ListJobs(ctx::background())->size(), 1u);

  // Once the waiting job is done, the next exit queues one.
  waiting.State = "succeeded";
  ASSERT_TRUE(st.sqlite->PutJob(ctx::background(), waiting));
  queued.Readiness = nullptr;
  auto again = NewCrashRestarter(ctx::background(), queued);
  again->ProcessExited(running_record(40000));
  ASSERT_TRUE(timers.wait(2));
  timers.fire(2);
  ASSERT_TRUE(testutil::eventually([&] { return run_count() == 1; }));
  again->Close();
  EXPECT_EQ(st.sqlite->ListJobs(ctx::background())->size(), 2u);
}

}  // namespace crash_restarter_test
}  // namespace halyx::runtimes
