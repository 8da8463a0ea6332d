#include "internal/runtimes/reconcile.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {
namespace reconcile_test {

using namespace std::chrono_literals;

class RecordingStarter : public ActionStarter, public ManagedRuntimeAdopter {
 public:
  void Start(ActionRequest request) override {
    std::lock_guard lock(mu);
    started.push_back(std::move(request));
  }
  bool CanAdoptManagedRuntime(const domain::Service&) override { return adoptable; }
  std::mutex mu;
  std::vector<ActionRequest> started;
  bool adoptable = false;
};

// Answers "running" for every record.
class RunningProber : public ServiceStatusProber {
 public:
  domain::Service ProbeService(const ctx::Context&, const domain::Service& s) override {
    auto out = s;
    out.State = "running";
    return out;
  }
  std::vector<domain::Service> ProbeServices(const ctx::Context& c, const std::vector<domain::Service>& s) override {
    return probeServices(*this, c, s);
  }
};

domain::Service stored_running(const std::string& id, const std::string& base_url) {
  auto s = managed_service(id);
  s.State = "running";
  s.Enabled = true;
  s.BaseURL = base_url;
  return s;
}

TEST(Reconcile, OnlyRunningManagedInstalledRecordsAreRestored) {
  testutil::TestStore st;
  auto c = ctx::background();
  struct Case {
    domain::Service service;
    bool restored;
    int64_t port;
  };
  auto disabled = stored_running("llamacpp", "http://127.0.0.1:40001");
  disabled.Enabled = false;
  auto stopped = stored_running("cliproxy", "http://127.0.0.1:40002");
  stopped.State = "stopped";
  auto mlx = stored_running("mlx", "http://127.0.0.1:40003");
  auto bare = stored_running("foundationmodels", "");
  bare.Metadata.erase("runtimeInstall");
  auto cluster = ServiceForDescriptor(*Find("cluster"));
  cluster.State = "running";
  std::vector<Case> cases = {
      {stored_running("ollama", "http://127.0.0.1:40000/v1"), true, 40000},
      {disabled, false, 0},
      {stopped, false, 0},
      {mlx, false, 0},  // not supported on this host
      {bare, false, 0},
      {cluster, false, 0},
  };
  for (const auto& tc : cases) ASSERT_TRUE(st.sqlite->PutService(c, tc.service));

  auto starter = std::make_shared<RecordingStarter>();
  auto count = ReconcileRunningServices(c, st.views, starter);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(starter->started.size(), 1u);
  const auto& r = starter->started[0];
  EXPECT_EQ(r.Action, "start");
  EXPECT_EQ(r.Port, 40000);
  EXPECT_EQ(r.Service.ID, "ollama");
  EXPECT_EQ(r.Job.Kind, "runtime.start");
  EXPECT_TRUE(r.Job.ID.starts_with("job-"));
  EXPECT_EQ(r.Job.Metadata, (boost::json::object{
                                {"serviceId", "ollama"}, {"action", "start"}, {"restored", true}, {"port", 40000}}));
  auto job = *st.sqlite->FindJob(c, r.Job.ID);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->State, "queued");
  EXPECT_EQ(job->Progress, 0);

  // Without a port in the base URL the runtime's default port is used.
  auto no_port = stored_running("ollama", "http://127.0.0.1/v1");
  auto candidate = serviceStartReconcileCandidate(no_port);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->Port, 39434);
  EXPECT_EQ(serviceStartReconcileJob(39434, candidate->Service).Metadata.at("port").as_int64(), 39434);
  EXPECT_FALSE(serviceStartReconcileJob(0, candidate->Service).Metadata.contains("port"));

  // A candidate already serving that the starter can adopt yields nothing.
  auto adopting = std::make_shared<RecordingStarter>();
  adopting->adoptable = true;
  auto skipped = ReconcileRunningServices(c, st.views, adopting, {std::make_shared<RunningProber>()});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 0);
  EXPECT_TRUE(adopting->started.empty());

  // Missing parts.
  EXPECT_EQ(ReconcileRunningServices(c, nullptr, starter).error().message(), "service store is nil");
  EXPECT_EQ(ReconcileRunningServices(c, st.views, nullptr).error().message(), "runtime action starter is nil");
}

TEST(Reconcile, AnEmptyStoreQueuesNothing) {
  testutil::TestStore st;
  auto starter = std::make_shared<RecordingStarter>();
  auto count = ReconcileRunningServices(ctx::background(), st.views, starter);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

// A shutdown saves the running engines as "running" without a pid; the next
// instance's reconcile starts them again.
TEST_F(ExecutorTest, EnginesStoppedByAShutdownRunAgainAfterTheReconcile) {
  install("ollama");
  int port = testutil::free_port();
  auto job = run(managed_service("ollama"), "start", port);
  ASSERT_EQ(job.State, "succeeded") << jsonx::encode(job);
  auto old_pid = *metadataInt(stored("ollama").Metadata, "pid");

  auto closed = executor->CloseWithServices(ctx::background());
  ASSERT_FALSE(closed.Err);
  for (const auto& s : closed.Services) ASSERT_TRUE(st.sqlite->PutService(ctx::background(), s));
  auto saved = stored("ollama");
  EXPECT_EQ(saved.State, "running");
  EXPECT_FALSE(saved.Metadata.contains("pid"));
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(old_pid)));

  executor = make_executor(10s);
  runner = NewActionRunner(ctx::background(), st.views, executor, registry);
  auto probe = NewStatusProberWithOptions(nullptr, {.RuntimeDir = runtime_dir});
  auto count = ReconcileRunningServices(ctx::background(), st.views, runner, {probe});
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);
  auto [wait_ctx, cancel] = ctx::with_timeout(ctx::background(), 20s);
  ctx::CancelGuard guard(cancel);
  ASSERT_TRUE(runner->WaitIdle(wait_ctx));
  auto again = stored("ollama");
  EXPECT_EQ(again.State, "running");
  auto new_pid = *metadataInt(again.Metadata, "pid");
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(testutil::process_alive(static_cast<int>(new_pid)));
  EXPECT_EQ(again.BaseURL, fmt::format("http://127.0.0.1:{}/v1", port));
}

}  // namespace reconcile_test
}  // namespace halyx::runtimes
