#include "internal/dataprotection/stats_recorder.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::dataprotection {
namespace {

using namespace std::chrono_literals;

domain::DataProtectionStatEvent event(int64_t redactions) {
  domain::DataProtectionStatEvent e;
  e.Outcome = redactions > 0 ? "redacted_forwarded" : "clean";
  e.Redactions = redactions;
  return e;
}

// A sink that keeps what it was given; it can fail batches, and hold every
// write until released (or until the write's context ends).
class FakeSink : public StatsSink {
 public:
  errs::Status RecordDataProtectionStat(const ctx::Context& c, const domain::DataProtectionStatEvent& e) override {
    if (auto st = hold(c); !st) return st;
    std::lock_guard lock(mu);
    singles.push_back(e);
    cv.notify_all();
    return {};
  }
  errs::Status hold(const ctx::Context& c) {
    auto reg = c.on_done([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++writesStarted;
    cv.notify_all();
    cv.wait(lock, [&] { return !held || c.done(); });
    if (c.done()) return errs::fail(c.err());
    return {};
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  void waitWrites(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return writesStarted >= n; }));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int writesStarted = 0;
  std::vector<domain::DataProtectionStatEvent> singles;
};

class FakeBatchSink : public FakeSink, public StatsBatchSink {
 public:
  errs::Status RecordDataProtectionStats(const ctx::Context& c,
                                         std::span<const domain::DataProtectionStatEvent> events) override {
    if (auto st = hold(c); !st) return st;
    std::lock_guard lock(mu);
    if (failBatches) return errs::fail("disk full");
    batches.push_back(events.size());
    return {};
  }
  bool failBatches = false;
  std::vector<size_t> batches;
};

TEST(StatsRecorder, BatchesFillToTheBatchSizeAndTheRestGoesAtClose) {
  auto sink = std::make_shared<FakeBatchSink>();
  AsyncStatsRecorder rec(sink, defaultStatsRecorderBuffer, std::chrono::hours(1));
  for (int i = 0; i < 300; ++i) rec.Record(event(1));
  ASSERT_TRUE(rec.Close(ctx::background()).has_value());
  EXPECT_EQ(sink->batches, (std::vector<size_t>{256, 44}));
  EXPECT_TRUE(sink->singles.empty());
  EXPECT_EQ(rec.Dropped(), 0);
  EXPECT_TRUE(rec.Stopped());
}

TEST(StatsRecorder, FailedBatchIsWrittenOneByOneAndPlainSinksOnlyGetSingles) {
  for (bool batchSink : {true, false}) {
    SCOPED_TRACE(batchSink);
    std::shared_ptr<FakeSink> sink;
    if (batchSink) {
      auto b = std::make_shared<FakeBatchSink>();
      b->failBatches = true;
      sink = b;
    } else {
      sink = std::make_shared<FakeSink>();
    }
    AsyncStatsRecorder rec(sink, 16, std::chrono::hours(1));
    for (int i = 1; i <= 3; ++i) rec.Record(event(i));
    ASSERT_TRUE(rec.Close(ctx::background()).has_value());
    ASSERT_EQ(sink->singles.size(), 3u);
    EXPECT_EQ(sink->singles[2].Redactions, 3);
  }
}

TEST(StatsRecorder, QueueOfOneDropsWhileTheWriterIsBusyAndAfterClose) {
  auto sink = std::make_shared<FakeSink>();
  sink->held = true;
  AsyncStatsRecorder rec(sink, 0, 0ns);
  rec.Record(event(1));
  sink->waitWrites(1);  // the writer holds the first event
  rec.Record(event(2));  // queued: the one place
  rec.Record(event(3));  // dropped
  EXPECT_EQ(rec.Dropped(), 1);
  sink->release();
  ASSERT_TRUE(rec.Close(ctx::background()).has_value());
  EXPECT_EQ(sink->singles.size(), 2u);
  rec.Record(event(4));
  EXPECT_EQ(rec.Dropped(), 2);
  EXPECT_TRUE(rec.Close(ctx::background()).has_value());
}

TEST(StatsRecorder, CloseWithAnEndedContextCancelsTheWriteInFlight) {
  auto sink = std::make_shared<FakeBatchSink>();
  sink->held = true;
  AsyncStatsRecorder rec(sink, 16, 0ns);
  rec.Record(event(1));
  sink->waitWrites(1);
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto st = rec.Close(c);
  EXPECT_FALSE(st.has_value());
  // The cancelled batch is given up, not retried one by one.
  EXPECT_TRUE(sink->singles.empty());
  EXPECT_TRUE(StatsRecorderStopped(nullptr));
}

}  // namespace
}  // namespace halyx::dataprotection
