#include "internal/runtimes/runner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/logging/logging.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;
using testutil::TestStore;

// An executor whose behaviour each test scripts.
class ScriptedExecutor : public ActionExecutor, public ActionRollbacker {
 public:
  std::function<ActionResult(const ctx::Context&, const domain::Service&, const ActionOptions&)> execute;
  std::function<RollbackResult()> rollback;
  std::atomic<int> calls{0};

  ActionResult Execute(const ctx::Context& c, const domain::Service& service, const ServiceAction&,
                       const ActionOptions& options) override {
    calls++;
    return execute(c, service, options);
  }
  RollbackResult Rollback(const ctx::Context&, const domain::Service&, const ServiceAction&,
                          const ActionOptions&) override {
    return rollback ? rollback() : RollbackResult{};
  }
};

// The real store with a record of job writes and a switch that fails service saves.
class RecordingStore : public ActionStore {
 public:
  explicit RecordingStore(std::shared_ptr<ActionStore> inner) : inner_(std::move(inner)) {}
  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override {
    {
      std::lock_guard lock(mu);
      jobs.push_back(job);
    }
    return inner_->PutJob(c, job);
  }
  errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) override {
    return inner_->FindJob(c, id);
  }
  errs::Status PutService(const ctx::Context& c, const domain::Service& service) override {
    if (failServices) return errs::fail("disk I/O error");
    return inner_->PutService(c, service);
  }
  std::vector<int64_t> progress() {
    std::lock_guard lock(mu);
    std::vector<int64_t> out;
    for (const auto& j : jobs) out.push_back(j.Progress);
    return out;
  }
  std::mutex mu;
  std::vector<domain::Job> jobs;
  bool failServices = false;

 private:
  std::shared_ptr<ActionStore> inner_;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording = std::make_shared<RecordingStore>(st.views);
    executor = std::make_shared<ScriptedExecutor>();
    registry = jobs::NewRegistry();
    runner = NewActionRunner(ctx::background(), recording, executor, registry);
    request.Job = {"job-1", "runtime.start", "queued", 0, {{"serviceId", "ollama"}, {"action", "start"}}};
    request.Service.ID = "ollama";
    request.Service.Kind = "ollama";
    request.Action = "start";
    ASSERT_TRUE(st.sqlite->PutJob(ctx::background(), request.Job));
  }

  domain::Job stored_job() { return **st.sqlite->FindJob(ctx::background(), "job-1"); }

  TestStore st;
  std::shared_ptr<RecordingStore> recording;
  std::shared_ptr<ScriptedExecutor> executor;
  std::shared_ptr<jobs::Registry> registry;
  std::shared_ptr<ActionRunner> runner;
  ActionRequest request;
};

TEST_F(RunnerTest, ProgressNeverGoesBackAndTheJobEndsAtOneHundred) {
  executor->execute = [](const ctx::Context& c, const domain::Service& s, const ActionOptions& o) {
    for (int64_t p : {30, 20, 20, 150}) o.Progress(c, {p, ""});
    o.Progress(c, {0, " extracting "});
    o.Progress(c, {0, " extracting "});
    domain::Service out = s;
    out.State = "running";
    return ActionResult{out, {{"pid", 42}}, {}};
  };
  ASSERT_TRUE(runner->Run(ctx::background(), request));
  EXPECT_EQ(recording->progress(), (std::vector<int64_t>{10, 30, 99, 99, 100}));
  auto job = stored_job();
  EXPECT_EQ(job.State, "succeeded");
  EXPECT_EQ(job.Progress, 100);
  EXPECT_EQ(job.Metadata.at("runtimeStage").as_string(), "extracting");
  EXPECT_EQ(job.Metadata.at("pid").as_int64(), 42);
  EXPECT_EQ(job.Metadata.at("serviceId").as_string(), "ollama");
  for (auto key : {"startedAt", "updatedAt", "finishedAt"}) EXPECT_TRUE(job.Metadata.contains(key)) << key;
  auto saved = *st.sqlite->FindService(ctx::background(), "ollama");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "running");
}

TEST_F(RunnerTest, ACancelledJobIsNeitherExecutedNorWritten) {
  request.Job.State = "cancelled";
  ASSERT_TRUE(st.sqlite->PutJob(ctx::background(), request.Job));
  executor->execute = [](auto&&...) { return ActionResult{}; };
  ASSERT_TRUE(runner->Run(ctx::background(), request));
  EXPECT_EQ(executor->calls.load(), 0);
  EXPECT_TRUE(recording->jobs.empty());
}

TEST_F(RunnerTest, CancellationThroughTheRegistryStopsTheActionWithoutFurtherWrites) {
  std::atomic<bool> entered{false};
  executor->execute = [&](const ctx::Context& c, const domain::Service& s, const ActionOptions&) {
    entered = true;
    c.wait();
    return ActionResult{s, {}, errs::errorf("wait for runtime: {}", c.err())};
  };
  std::thread cancel([&] {
    ASSERT_TRUE(testutil::eventually([&] { return entered.load(); }));
    auto job = stored_job();
    job.State = "cancelled";
    ASSERT_TRUE(st.sqlite->PutJob(ctx::background(), job));
    EXPECT_TRUE(registry->CancelJob("job-1"));
  });
  ASSERT_TRUE(runner->Run(ctx::background(), request));
  cancel.join();
  EXPECT_EQ(stored_job().State, "cancelled");
  EXPECT_EQ(recording->progress(), (std::vector<int64_t>{10}));
}

TEST_F(RunnerTest, ACancellationTheJobDoesNotShowFailsUncoded) {
  executor->execute = [](const ctx::Context&, const domain::Service& s, const ActionOptions&) {
    return ActionResult{s, {}, errs::errorf("probe: {}", ctx::ErrCanceled)};
  };
  auto r = runner->Run(ctx::background(), request);
  ASSERT_FALSE(r);
  auto job = stored_job();
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Metadata.at("errorCode").as_string(), "RUNTIME_START_FAILED");
  EXPECT_EQ(job.Metadata.at("errorMessage").as_string(), "Runtime action failed.");
}

TEST_F(RunnerTest, AFailedActionRecordsItsCodeMessageAndDetails) {
  struct Case {
    bool state_changed;
    bool saved;
  };
  for (auto c : {Case{false, false}, Case{true, true}}) {
    executor->execute = [&](const ctx::Context&, const domain::Service& s, const ActionOptions&) {
      domain::Service out = s;
      out.State = "stopped";
      auto err = NewActionError(CodeStartFailed, "Runtime did not become ready before the startup timeout.",
                                ctx::ErrDeadlineExceeded, {{"runtimeStatus", "startup_timeout"}});
      return ActionResult{out, {{"restartStartFailed", true}}, c.state_changed ? serviceStateChangedError(err) : err};
    };
    auto r = runner->Run(ctx::background(), request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
    auto job = stored_job();
    EXPECT_EQ(job.State, "failed");
    EXPECT_EQ(job.Progress, 100);
    EXPECT_EQ(job.Metadata.at("errorCode").as_string(), "RUNTIME_START_FAILED");
    EXPECT_EQ(job.Metadata.at("errorMessage").as_string(), "Runtime did not become ready before the startup timeout.");
    EXPECT_EQ(job.Metadata.at("runtimeStatus").as_string(), "startup_timeout");
    EXPECT_TRUE(job.Metadata.at("restartStartFailed").as_bool());
    EXPECT_TRUE(job.Metadata.contains("finishedAt"));
    EXPECT_EQ((*st.sqlite->FindService(ctx::background(), "ollama")).has_value(), c.saved);
  }
}

TEST_F(RunnerTest, AFailedSaveUndoesTheStartAndRecordsTheRollback) {
  recording->failServices = true;
  executor->execute = [](const ctx::Context&, const domain::Service& s, const ActionOptions&) {
    return ActionResult{s, {{"pid", 7}}, {}};
  };
  executor->rollback = [] { return RollbackResult{{{"rollbackStopped", true}, {"rollbackStoppedPid", 7}}, {}}; };
  ASSERT_FALSE(runner->Run(ctx::background(), request));
  auto job = stored_job();
  EXPECT_EQ(job.Metadata.at("errorCode").as_string(), "RUNTIME_STORE_FAILED");
  EXPECT_EQ(job.Metadata.at("errorMessage").as_string(), "Unable to save runtime service state.");
  EXPECT_TRUE(job.Metadata.at("rollbackStopped").as_bool());
  EXPECT_FALSE(job.Metadata.contains("rollbackFailed"));

  executor->rollback = [] {
    return RollbackResult{{{"rollbackPid", 7}},
                          NewActionError(CodeStopFailed, "Unable to stop managed runtime process after service state "
                                                         "failed to save.")};
  };
  ASSERT_FALSE(runner->Run(ctx::background(), request));
  job = stored_job();
  EXPECT_TRUE(job.Metadata.at("rollbackFailed").as_bool());
  EXPECT_EQ(job.Metadata.at("rollbackErrorCode").as_string(), "RUNTIME_STOP_FAILED");
}

TEST_F(RunnerTest, AnActionThatSucceedsAfterItsJobWasCancelledSavesNothing) {
  executor->execute = [&](const ctx::Context&, const domain::Service& s, const ActionOptions&) {
    auto job = stored_job();
    job.State = "cancelled";
    EXPECT_TRUE(st.sqlite->PutJob(ctx::background(), job));
    return ActionResult{s, {}, {}};
  };
  ASSERT_TRUE(runner->Run(ctx::background(), request));
  EXPECT_EQ(stored_job().State, "cancelled");
  EXPECT_FALSE(*st.sqlite->FindService(ctx::background(), "ollama"));
}

TEST_F(RunnerTest, StartMarksTheServiceStartingAndLogsFailures) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default(capture);
  auto readiness = NewServiceReadiness();
  runner->SetServiceReadiness(readiness);
  OneShot release;
  executor->execute = [&](const ctx::Context&, const domain::Service& s, const ActionOptions&) {
    release.wait();
    return ActionResult{s, {}, errs::New("boom")};
  };
  request.Service.ID = "";
  runner->Start(request);
  EXPECT_FALSE(readiness->Starting(""));  // an empty id marks nothing
  request.Service.ID = "ollama";
  request.Job.ID = "job-2";
  runner->Start(request);
  EXPECT_TRUE(readiness->Starting("ollama"));
  release.fire();
  ASSERT_TRUE(runner->WaitIdle(ctx::background()));
  EXPECT_FALSE(readiness->Starting("ollama"));
  logging::set_default(old);
  int logged = 0;
  for (const auto& rec : capture->records()) {
    if (rec.message != "runtime action failed") continue;
    ++logged;
    EXPECT_EQ(rec.find("errorCode")->text(), "RUNTIME_START_FAILED");
    EXPECT_EQ(rec.find("serviceId") != nullptr, rec.find("jobId")->text() == "job-2");
  }
  EXPECT_EQ(logged, 2);
}

}  // namespace
}  // namespace halyx::runtimes
