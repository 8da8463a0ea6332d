// Download turns, retry status and the resume of interrupted pulls, with a
// real SQLite store and an executor that holds each pull until released.
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hubdownload/events_test.h"
#include "internal/modelactions/runner.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

using hubdownload::test_support::Events;

TEST(ModelDownloadQueueTest, OnlyInternetPullsQueue) {
  auto req = [](std::string kind, std::string action, std::string source) {
    ActionRequest r;
    r.Service.Kind = std::move(kind);
    r.Action = std::move(action);
    r.Source = std::move(source);
    return r;
  };
  struct Case {
    ActionRequest r;
    bool want;
  } cases[] = {
      {req("mlx", "pull", ""), true},         {req("mlx", "pull", "huggingface"), true},
      {req("ollama", "pull", ""), true},      {req("llamacpp", "pull", "huggingface"), true},
      {req("llamacpp", "pull", ""), false},   {req("llamacpp", "import", "local_file"), false},
      {req("ollama", "pull", "huggingface"), false}, {req("mlx", "sync", ""), false},
      {req("ollama", "delete", ""), false},   {req("images", "pull", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queuesForModelDownload(c.r), c.want) << c.r.Service.Kind << " " << c.r.Action << " " << c.r.Source;
  }
  ActionRequest files = req("mlx", "pull", "");
  files.Files = {"model.safetensors"};
  EXPECT_FALSE(queuesForModelDownload(files));
  ActionRequest copy = req("ollama", "pull", "");
  copy.Copy = CopySource{};
  EXPECT_FALSE(queuesForModelDownload(copy));
}

TEST(ModelDownloadQueueTest, ResumableAfterRestart) {
  auto job = [](json::object md, std::string kind = "model.pull") {
    domain::Job j;
    j.ID = "j";
    j.Kind = std::move(kind);
    j.Metadata = json::object{{"action", "pull"}, {"serviceId", "mlx"}, {"model", "org/m"}};
    for (auto& [k, v] : md) j.Metadata[k] = v;
    return j;
  };
  EXPECT_TRUE(ResumableAfterRestart(job({})));
  EXPECT_TRUE(ResumableAfterRestart(job({{"modelSource", " huggingface "}})));
  for (const char* key : {"awaitJobId", "weightFileCount", "weightPeerCount", "hasProjector", "nodeControllerTokenId"}) {
    EXPECT_FALSE(ResumableAfterRestart(job({{key, false}}))) << key;
  }
  EXPECT_FALSE(ResumableAfterRestart(job({{"modelSource", "local_file"}})));
  EXPECT_FALSE(ResumableAfterRestart(job({{"model", "  "}})));
  EXPECT_FALSE(ResumableAfterRestart(job({{"model", 5}})));
  EXPECT_FALSE(ResumableAfterRestart(job({{"action", "sync"}})));
  EXPECT_FALSE(ResumableAfterRestart(job({}, "model.sync")));
}

// Holds every pull until the test lets it go; reports what it was given.
class HeldExecutor : public ActionExecutor {
 public:
  errs::Result<ActionResult> Execute(const ctx::Context& c, const domain::Service& service, std::string_view action,
                                     const ActionOptions& options) override {
    events.add("exec " + options.Model + " " + service.Kind + " " + std::string(action));
    if (onExecute) {
      if (auto st = onExecute(c, options); !st) return errs::fail(st.error());
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kWait, [&] { return released.contains(options.Model) || c.done(); })) {
      return errs::fail("held too long");
    }
    if (c.done()) return errs::fail(c.err());
    return ActionResult{};
  }
  void release(const std::string& model) {
    {
      std::lock_guard lock(mu);
      released.insert(model);
    }
    cv.notify_all();
  }

  Events events;
  std::function<errs::Status(const ctx::Context&, const ActionOptions&)> onExecute;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
};

class DownloadTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    runner = NewActionRunner(ctx::background(), state, executor, nullptr);
    for (auto [id, kind] : {std::pair{"ollama", "ollama"}, {"mlx", "mlx"}, {"llamacpp", "llamacpp"}}) {
      domain::Service s;
      s.ID = id;
      s.Name = id;
      s.Kind = kind;
      s.State = "running";
      ASSERT_TRUE(state->PutService(ctx::background(), s));
      services[id] = s;
    }
  }
  void TearDown() override {
    for (const auto& m : {"a", "b", "c"}) executor->release(m);
    runner->Close();
    (void)state->Close();
  }
  ActionRequest pull(const std::string& id, const std::string& model, const std::string& service = "ollama") {
    ActionRequest r;
    r.Job = domain::Job{id, "model.pull", std::string(domain::JobStateQueued), 0,
                        json::object{{"action", "pull"}, {"serviceId", service}, {"model", model}}};
    EXPECT_TRUE(state->PutJob(ctx::background(), r.Job));
    r.Service = services[service];
    r.Action = "pull";
    r.Model = model;
    return r;
  }
  domain::Job job(const std::string& id) {
    auto j = state->FindJob(ctx::background(), id);
    return j && *j ? **j : domain::Job{};
  }
  // Waits for the stored job to satisfy pred.
  bool job_becomes(const std::string& id, const std::function<bool(const domain::Job&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(job(id))) return true;
      std::this_thread::yield();
    }
    return false;
  }

  halyx::testing::TempDir dir{"halyx-turns"};
  std::shared_ptr<store::SQLiteStore> state;
  std::shared_ptr<HeldExecutor> executor = std::make_shared<HeldExecutor>();
  std::shared_ptr<ActionRunner> runner;
  std::map<std::string, domain::Service> services;
};

TEST_F(DownloadTurnsTest, TheThirdPullWaitsInLineThenDownloads) {
  runner->Start(pull("job-a", "a"));
  runner->Start(pull("job-b", "b"));
  ASSERT_TRUE(executor->events.wait_for("exec a ollama pull"));
  ASSERT_TRUE(executor->events.wait_for("exec b ollama pull"));
  runner->Start(pull("job-c", "c"));
  ASSERT_TRUE(job_becomes("job-c", [](const domain::Job& j) {
    const auto* pos = j.Metadata.if_contains("downloadQueuePosition");
    return j.Metadata.contains("downloadPhase") && j.Metadata.at("downloadPhase") == "waiting" && pos && *pos == 1;
  }));
  EXPECT_EQ(job("job-c").State, "queued");

  executor->release("a");
  ASSERT_TRUE(executor->events.wait_for("exec c ollama pull"));
  domain::Job c = job("job-c");
  EXPECT_EQ(c.State, "running");
  EXPECT_EQ(c.Metadata.at("downloadPhase"), "downloading");
  EXPECT_FALSE(c.Metadata.contains("downloadQueuePosition"));
  executor->release("b");
  executor->release("c");
  ASSERT_TRUE(job_becomes("job-c", [](const domain::Job& j) { return j.State == "succeeded"; }));
  // The live keys go when the action returns.
  EXPECT_FALSE(job("job-c").Metadata.contains("downloadPhase"));
}

TEST_F(DownloadTurnsTest, ARetryShowsUntilTheFirstReportAtItsTime) {
  const timex::Time t0 = timex::Time::from_unix(1800000000);
  auto clock = std::make_shared<timex::FakeClock>(t0);
  runner->SetClock(clock);
  const timex::Time retry_at = t0.add(30s);
  std::map<std::string, json::object> seen;
  executor->onExecute = [&](const ctx::Context& c, const ActionOptions& o) -> errs::Status {
    const auto* observe = downloadRetryObserver(c);
    if (!observe) return errs::fail("no retry observer in the pull's context");
    (*observe)(DownloadRetryNotice{3, "rate_limited", retry_at});
    seen["notice"] = job("job-r").Metadata;
    clock->set(t0.add(10s));
    if (auto st = o.ReportProgress(40, json::object{{"downloadedBytes", 10}}); !st) return st;
    seen["before"] = job("job-r").Metadata;
    clock->set(retry_at);
    if (auto st = o.ReportProgress(50, json::object{{"downloadedBytes", 20}}); !st) return st;
    seen["at"] = job("job-r").Metadata;
    return {};
  };
  executor->release("r");
  ASSERT_TRUE(runner->Run(ctx::background(), pull("job-r", "r", "mlx")));
  for (const char* when : {"notice", "before"}) {
    SCOPED_TRACE(when);
    const auto& md = seen[when];
    EXPECT_EQ(md.at("downloadPhase"), "retrying");
    EXPECT_EQ(md.at("downloadRetryAttempt"), 3);
    EXPECT_EQ(md.at("downloadRetryReason"), "rate_limited");
    EXPECT_EQ(md.at("downloadRetryAt"), json::value(timex::format_rfc3339nano(retry_at)));
  }
  EXPECT_EQ(seen["at"].at("downloadPhase"), "downloading");
  for (const char* key : {"downloadRetryAttempt", "downloadRetryReason", "downloadRetryAt"}) {
    EXPECT_FALSE(seen["at"].contains(key)) << key;
  }
  EXPECT_EQ(job("job-r").State, "succeeded");
}

TEST_F(DownloadTurnsTest, ARestartResumesOnlyPullsItCanRebuild) {
  auto stored = [&](const std::string& id, json::object md) {
    domain::Job j{id, "model.pull", "queued", 0, std::move(md)};
    EXPECT_TRUE(state->PutJob(ctx::background(), j));
    return j;
  };
  std::vector<domain::Job> kept{
      stored("job-mlx", {{"action", "pull"}, {"serviceId", "mlx"}, {"model", "a"}, {"restartResumes", 1}}),
      stored("job-gguf", {{"action", "pull"}, {"serviceId", "llamacpp"}, {"model", "b"}}),
      stored("job-gone", {{"action", "pull"}, {"serviceId", "removed"}, {"model", "c"}}),
  };
  executor->release("a");
  runner->ResumeInterruptedDownloads(ctx::background(), kept);
  ASSERT_TRUE(executor->events.wait_for("exec a mlx pull"));
  ASSERT_TRUE(job_becomes("job-mlx", [](const domain::Job& j) { return j.State == "succeeded"; }));
  for (const char* id : {"job-gguf", "job-gone"}) {
    SCOPED_TRACE(id);
    domain::Job j = job(id);
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Metadata.at("errorCode"), "JOB_INTERRUPTED");
  }
  EXPECT_EQ(executor->events.seen(), std::vector<std::string>{"exec a mlx pull"});
}

}  // namespace
}  // namespace halyx::modelactions
