#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/inferencetrace/recorder.h"
#include "internal/telemetrystore/inference_traces.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::inferencetrace {
namespace {

using namespace std::chrono_literals;

// The SQLite store behind the trace store interfaces; batch sizes are
// recorded and the first batch can be held back until the test releases it.
class SQLiteTraces : public InferenceTraceStore, public InferenceTraceBatchWriter {
 public:
  explicit SQLiteTraces(store::SQLiteStore& s) : s_(s) {}
  errs::Status PutInferenceTrace(const ctx::Context& c, const domain::InferenceTrace& t) override {
    return telemetrystore::PutInferenceTrace(s_, c, t);
  }
  errs::Status PutInferenceTraces(const ctx::Context& c, std::span<const domain::InferenceTrace> traces) override {
    {
      std::unique_lock lock(mu_);
      batches.push_back(traces.size());
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gate; });
    }
    return telemetrystore::PutInferenceTraces(s_, c, traces);
  }
  errs::Result<int64_t> PruneInferenceTraces(const ctx::Context& c, timex::Time before) override {
    return telemetrystore::PruneInferenceTraces(s_, c, before);
  }
  void awaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return batches.size() >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    gate = false;
    cv_.notify_all();
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mu_);
    return batches;
  }
  bool gate = false;
  std::vector<size_t> batches;

 private:
  store::SQLiteStore& s_;
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Fixture {
  halyx::testing::TempDir dir{"halyx-trace"};
  store::SQLiteStore db = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db")).value();
  std::shared_ptr<SQLiteTraces> traces = std::make_shared<SQLiteTraces>(db);
  ~Fixture() { (void)db.Close(); }
  std::optional<domain::InferenceTrace> find(std::string_view id) {
    return telemetrystore::FindInferenceTrace(db, ctx::background(), id).value();
  }
};

domain::InferenceTrace stored_request(std::string id) {
  domain::InferenceTrace t;
  t.RequestID = std::move(id);
  t.RequestedModel = "@pool/fast";
  t.PoolSlug = "fast";
  t.Endpoint = "openai.chat_completions";
  t.TelemetryConfidence = "unknown";
  return t;
}

TEST(TraceStoreTest, StoredRowListsWhatTheSpanReceived) {
  Fixture f;
  auto rec = NewRecorder({.Store = f.traces});
  auto t = stored_request("hlx_req_one");
  t.ClientHeaders = {{"origin", "http://localhost:5173"}, {"authorization", "Bearer hlx_secret"}};
  Span span = rec->Begin(t);
  span.Admitted(12ms);
  span.TargetsSkipped({{"cold", 2}, {"capability", 1}});
  span.TargetsEvaluated({{"a", "model-a", "selected", ""}, {"b", "model-b", "skipped", "cold"}});
  span.Selected("a", "smart", {"smart", "idle"}, "miss");
  timex::Time start = timex::now();
  span.Attempts({domain::InferenceAttempt{.Number = 1, .TargetID = "a", .ProviderID = "p", .ModelID = "model-a",
                                          .Outcome = "connect_failure", .RetryScheduled = true, .StartedAt = start,
                                          .CompletedAt = start + 5ms},
                 domain::InferenceAttempt{.Number = 2, .TargetID = "c", .ModelID = "model-c", .StartedAt = start + 6ms}});
  span.TargetsEvaluated({{"a", "", "skipped", "already_attempted"}});
  span.AttemptObserved("c", start + 40ms, start + 20ms, "success", 200);
  span.FirstOutput(30ms);
  span.CompleteHTTP(ctx::background(), 200, 50ms);

  auto stored = f.find("hlx_req_one");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Outcome, "success");
  EXPECT_EQ(stored->QueueDurationMS, 12);
  EXPECT_EQ(stored->FirstOutputDurationMS, 30);
  EXPECT_EQ(stored->ClientHeaders, (std::vector<domain::InferenceRequestHeader>{{"origin", "http://localhost:5173"}}));
  EXPECT_EQ(stored->SkippedReasons, (std::vector<domain::InferenceTraceReasonCount>{{"capability", 1}, {"cold", 2}}));
  EXPECT_EQ(stored->TargetDecisions, (std::vector<domain::InferenceTargetDecision>{
                                         {"a", "model-a", "attempted", ""}, {"b", "model-b", "skipped", "cold"}}));
  EXPECT_EQ(stored->SelectionReasons, (std::vector<std::string>{"smart", "idle"}));
  ASSERT_EQ(stored->Attempts.size(), 2u);
  EXPECT_EQ(stored->Attempts[0].Outcome, "connect_failure");
  EXPECT_TRUE(stored->Attempts[0].RetryScheduled);
  EXPECT_EQ(stored->Attempts[1].TargetID, "c");
  EXPECT_EQ(stored->Attempts[1].StatusCode, 200);
  EXPECT_EQ(stored->Attempts[1].DurationMS, 34);
  EXPECT_EQ(stored->Attempts[1].FirstOutputMS, 14);
}

TEST(TraceStoreTest, AsynchronousWriterStoresBatchesOf256) {
  Fixture f;
  f.traces->gate = true;
  auto rec = NewRecorder({.Store = f.traces, .Async = true});
  auto complete = [&](int i) { rec->Begin(stored_request("r" + std::to_string(i))).Complete(ctx::background(), "success", 1ms); };
  complete(0);
  f.traces->awaitBatches(1);
  for (int i = 1; i <= 300; ++i) complete(i);
  f.traces->open();
  ASSERT_TRUE(rec->Flush(ctx::background()));
  EXPECT_EQ(f.traces->sizes(), (std::vector<size_t>{1, 256, 44}));
  EXPECT_TRUE(f.find("r300"));
  EXPECT_TRUE(f.find("r0"));
  ASSERT_TRUE(rec->Close(ctx::background()));
  EXPECT_EQ(rec->Dropped(), 0);
}

}  // namespace
}  // namespace halyx::inferencetrace
