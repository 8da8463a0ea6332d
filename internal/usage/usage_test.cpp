#include "internal/usage/usage.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"

namespace halyx::usage {
namespace {

using namespace std::chrono_literals;

domain::UsageEvent event(int i) {
  domain::UsageEvent e;
  e.ID = "usage-" + std::to_string(i);
  e.RequestID = "req-" + std::to_string(i);
  e.Endpoint = "openai.chat_completions";
  e.Success = true;
  e.Status = 200;
  e.CreatedAt = timex::now();
  return e;
}

// An in-memory sink that refuses an event without id, and a whole batch
// holding one, like the store; batch sizes are recorded and the first batch
// write can be held back until the test releases it.
class MemorySink : public Sink, public BatchSink {
 public:
  errs::Status PutUsageEvent(const ctx::Context&, const domain::UsageEvent& e) override {
    std::lock_guard lock(mu_);
    ++singles;
    if (e.ID.empty()) return errs::fail(errs::errorf("{}: id is required", errs::New("invalid usage event")));
    stored.push_back(e);
    return {};
  }
  errs::Status PutUsageEvents(const ctx::Context&, std::span<const domain::UsageEvent> events) override {
    std::unique_lock lock(mu_);
    batches.push_back(events.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate; });
    for (const auto& e : events) {
      if (e.ID.empty()) return errs::fail(errs::errorf("{}: id is required", errs::New("invalid usage event")));
    }
    stored.insert(stored.end(), events.begin(), events.end());
    return {};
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
  size_t count() {
    std::lock_guard lock(mu_);
    return stored.size();
  }

  bool gate = false;
  int singles = 0;
  std::vector<size_t> batches;
  std::vector<domain::UsageEvent> stored;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A sink whose writes hang until their context ends.
class HangingSink : public Sink {
 public:
  errs::Status PutUsageEvent(const ctx::Context& c, const domain::UsageEvent&) override {
    if (!signalled.exchange(true)) entered.set_value();
    c.wait();
    return errs::fail(c.err());
  }
  std::promise<void> entered;
  std::atomic<bool> signalled{false};
};

struct Capture {
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  std::shared_ptr<logging::Handler> old = logging::set_default(handler);
  ~Capture() { logging::set_default(old); }
  std::vector<std::string> values(std::string_view message, std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : handler->records()) {
      if (r.message != message) continue;
      if (const auto* a = r.find(key)) out.push_back(a->text());
    }
    return out;
  }
};

TEST(AsyncRecorderTest, WritesBatchesOf256) {
  auto sink = std::make_shared<MemorySink>();
  sink->gate = true;
  AsyncRecorder rec(sink, 4096);
  rec.Record(event(0));
  sink->awaitBatches(1);  // the writer is held inside its first write
  for (int i = 1; i <= 300; ++i) rec.Record(event(i));
  sink->open();
  ASSERT_TRUE(rec.Close(ctx::background()));
  EXPECT_TRUE(rec.Stopped());
  EXPECT_EQ(sink->sizes(), (std::vector<size_t>{1, 256, 44}));
  EXPECT_EQ(sink->count(), 301u);
  EXPECT_EQ(rec.Dropped(), 0);
}

TEST(AsyncRecorderTest, OneInvalidEventCostsOnlyItself) {
  Capture logs;
  auto sink = std::make_shared<MemorySink>();
  sink->gate = true;
  AsyncRecorder rec(sink, 16);
  rec.Record(event(0));
  sink->awaitBatches(1);
  rec.Record(event(1));
  domain::UsageEvent bad = event(2);
  bad.ID = "";
  rec.Record(bad);
  rec.Record(event(3));
  sink->open();
  ASSERT_TRUE(rec.Close(ctx::background()));
  EXPECT_EQ(sink->count(), 3u);
  EXPECT_EQ(sink->singles, 3);
  EXPECT_EQ(logs.values("usage event batch write failed", "events"), std::vector<std::string>{"3"});
  auto errors = logs.values("usage event write failed", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("invalid usage event"), std::string::npos);
}

TEST(AsyncRecorderTest, SingleEventSinkAndDefaults) {
  struct Singles : Sink {
    std::mutex mu;
    std::vector<std::string> ids;
    errs::Status PutUsageEvent(const ctx::Context&, const domain::UsageEvent& e) override {
      std::lock_guard lock(mu);
      ids.push_back(e.ID);
      return {};
    }
  };
  auto sink = std::make_shared<Singles>();
  auto recorder = NewAsyncRecorder(sink, 0);  // capacity 1
  AsyncRecorder& rec = *recorder;
  for (int i = 0; i < 3; ++i) {
    rec.Record(event(i));
    // Wait until the writer took it, so the queue of one has room again.
    for (;;) {
      std::lock_guard lock(sink->mu);
      if (static_cast<int>(sink->ids.size()) == i + 1) break;
    }
  }
  ASSERT_TRUE(rec.Close(ctx::background()));
  EXPECT_EQ(sink->ids, (std::vector<std::string>{"usage-0", "usage-1", "usage-2"}));
  ASSERT_TRUE(rec.Close(ctx::background()));  // a second close only waits again
}

TEST(AsyncRecorderTest, FullQueueDropsAndLogsAtPowersOfTwo) {
  Capture logs;
  auto sink = std::make_shared<HangingSink>();
  AsyncRecorder rec(sink, 1);
  rec.Record(event(0));
  sink->entered.get_future().wait();  // the writer is stuck in its write
  rec.Record(event(1));               // waits in the queue of one
  for (int i = 2; i < 7; ++i) rec.Record(event(i));
  EXPECT_EQ(rec.Dropped(), 5);
  EXPECT_EQ(logs.values("usage events dropped because the recorder queue is saturated", "dropped"),
            (std::vector<std::string>{"1", "2", "4"}));

  auto [expired, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto started = std::chrono::steady_clock::now();
  auto st = rec.Close(expired);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(rec.Stopped());
  rec.Record(event(9));
  EXPECT_EQ(rec.Dropped(), 6);
}

}  // namespace
}  // namespace halyx::usage
