#include "internal/usage/usage.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/store/store.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/telemetrystore/usage_queries.h"
#include "internal/usage/observer.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::usage {
namespace {

using namespace std::chrono_literals;

domain::UsageEvent storedEvent(int i) {
  domain::UsageEvent e;
  e.ID = "usage-" + std::to_string(i);
  e.RequestID = "req-" + std::to_string(i);
  e.Endpoint = "openai.chat_completions";
  e.Success = true;
  e.Status = 200;
  e.CreatedAt = timex::now();
  return e;
}

// The SQLite store as the recorder's sink; batch sizes are recorded and the
// first batch write can be held back until the test releases it.
class StoreSink : public Sink, public BatchSink {
 public:
  explicit StoreSink(store::SQLiteStore& s) : store_(s) {}
  errs::Status PutUsageEvent(const ctx::Context& c, const domain::UsageEvent& e) override {
    {
      std::lock_guard lock(mu_);
      ++singles;
    }
    return telemetrystore::PutUsageEvent(store_, c, e);
  }
  errs::Status PutUsageEvents(const ctx::Context& c, std::span<const domain::UsageEvent> events) override {
    std::unique_lock lock(mu_);
    batches.push_back(events.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate; });
    lock.unlock();
    return telemetrystore::PutUsageEvents(store_, c, events);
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
  int singles = 0;
  std::vector<size_t> batches;

 private:
  store::SQLiteStore& store_;
  std::mutex mu_;
  std::condition_variable cv_;
};

struct StoreCapture {
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  std::shared_ptr<logging::Handler> old = logging::set_default(handler);
  ~StoreCapture() { logging::set_default(old); }
  std::vector<std::string> values(std::string_view message, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : handler->records()) {
      if (r.message != message) continue;
      if (const auto* a = r.find(key)) out.push_back(a->text());
    }
    return out;
  }
};

struct StoreFixture {
  halyx::testing::TempDir dir{"halyx-usage"};
  store::SQLiteStore db = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db")).value();
  ~StoreFixture() { (void)db.Close(); }
  domain::UsageSummary summary() { return telemetrystore::UsageSummary(db, ctx::background(), {}).value(); }
};

TEST(AsyncRecorderStoreTest, WritesBatchesOf256) {
  StoreFixture f;
  auto sink = std::make_shared<StoreSink>(f.db);
  sink->gate = true;
  AsyncRecorder rec(sink, 4096);
  rec.Record(storedEvent(0));
  sink->awaitBatches(1);  // the writer is held inside its first write
  for (int i = 1; i <= 300; ++i) rec.Record(storedEvent(i));
  sink->open();
  ASSERT_TRUE(rec.Close(ctx::background()));
  EXPECT_TRUE(rec.Stopped());
  EXPECT_EQ(sink->sizes(), (std::vector<size_t>{1, 256, 44}));
  EXPECT_EQ(f.summary().Requests, 301);
  EXPECT_EQ(rec.Dropped(), 0);
}

TEST(AsyncRecorderStoreTest, OneInvalidEventCostsOnlyItself) {
  StoreCapture logs;
  StoreFixture f;
  auto sink = std::make_shared<StoreSink>(f.db);
  sink->gate = true;
  AsyncRecorder rec(sink, 16);
  rec.Record(storedEvent(0));
  sink->awaitBatches(1);
  rec.Record(storedEvent(1));
  domain::UsageEvent bad = storedEvent(2);
  bad.ID = "";
  rec.Record(bad);
  rec.Record(storedEvent(3));
  sink->open();
  ASSERT_TRUE(rec.Close(ctx::background()));
  EXPECT_EQ(f.summary().Requests, 3);
  EXPECT_EQ(sink->singles, 3);
  EXPECT_EQ(logs.values("usage event batch write failed", "events"), std::vector<std::string>{"3"});
  auto errors = logs.values("usage event write failed", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("invalid usage event"), std::string::npos);
}

TEST(AsyncRecorderStoreTest, InjectedUsageChunkIsStrippedAndStored) {
  StoreFixture f;
  auto sink = std::make_shared<StoreSink>(f.db);
  AsyncRecorder rec(sink, 4096);
  const std::string content = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n";
  const std::string usageChunk = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  auto upstream = http::string_body(content + usageChunk + done);
  domain::UsageEvent e = storedEvent(1);
  e.Stream = true;
  auto observed = NewStreamObserver(upstream, ExtractorForRoute("openai.chat_completions", ""), true,
                                    [&](const Result& r) {
                                      e.InputTokens = r.InputTokens;
                                      e.OutputTokens = r.OutputTokens;
                                      e.TotalTokens = r.TotalTokens;
                                      e.UsageRecorded = r.UsageFound;
                                      e.Success = r.Completed;
                                      rec.Record(e);
                                    });
  EXPECT_EQ(http::read_all(*observed).value(), content + done);
  ASSERT_TRUE(observed->close());
  ASSERT_TRUE(rec.Close(ctx::background()));
  auto s = f.summary();
  EXPECT_EQ(s.Requests, 1);
  EXPECT_EQ(s.InputTokens, 12);
  EXPECT_EQ(s.OutputTokens, 30);
  EXPECT_EQ(s.TotalTokens, 42);
}

}  // namespace
}  // namespace halyx::usage
