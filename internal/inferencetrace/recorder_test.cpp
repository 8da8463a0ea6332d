#include "internal/inferencetrace/recorder.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"

namespace halyx::inferencetrace {
namespace {

using namespace std::chrono_literals;

const timex::Time kNow = timex::Time::from_unix(1'800'000'000);

// An in-memory trace store that can refuse traces without a request id (and a
// whole batch holding one), hold its first batch write, or hang until its
// context ends.
class MemoryStore : public InferenceTraceStore, public InferenceTraceBatchWriter {
 public:
  explicit MemoryStore(bool batches = true) : batches_(batches) {}
  errs::Status PutInferenceTrace(const ctx::Context& c, const domain::InferenceTrace& t) override {
    std::unique_lock lock(mu_);
    ++singles;
    if (hang) {
      lock.unlock();
      c.wait();
      return errs::fail(c.err());
    }
    if (t.RequestID.empty() || failSingles) return errs::fail("inference trace request ID is invalid");
    stored.push_back(t);
    return {};
  }
  errs::Status PutInferenceTraces(const ctx::Context& c, std::span<const domain::InferenceTrace> traces) override {
    std::unique_lock lock(mu_);
    batches.push_back(traces.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate; });
    if (hang) {
      lock.unlock();
      c.wait();
      return errs::fail(c.err());
    }
    if (failBatches) return errs::fail("database is locked");
    for (const auto& t : traces) {
      if (t.RequestID.empty()) return errs::fail("inference trace request ID is invalid");
    }
    stored.insert(stored.end(), traces.begin(), traces.end());
    return {};
  }
  errs::Result<int64_t> PruneInferenceTraces(const ctx::Context&, timex::Time before) override {
    std::lock_guard lock(mu_);
    prunes.push_back(before);
    return int64_t{0};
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
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }

  bool gate = false;
  bool hang = false;
  bool failBatches = false;
  bool failSingles = false;
  int singles = 0;
  std::vector<size_t> batches;
  std::vector<domain::InferenceTrace> stored;
  std::vector<timex::Time> prunes;

 private:
  bool batches_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Without the batch interface.
class SingleStore : public InferenceTraceStore {
 public:
  errs::Status PutInferenceTrace(const ctx::Context&, const domain::InferenceTrace& t) override {
    std::lock_guard lock(mu);
    stored.push_back(t);
    return {};
  }
  errs::Result<int64_t> PruneInferenceTraces(const ctx::Context&, timex::Time) override { return int64_t{0}; }
  std::mutex mu;
  std::vector<domain::InferenceTrace> stored;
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

struct Clock {
  std::mutex mu;
  timex::Time t = kNow;
  std::function<timex::Time()> fn() {
    return [this] {
      std::lock_guard lock(mu);
      return t;
    };
  }
  void advance(Duration d) {
    std::lock_guard lock(mu);
    t = t + d;
  }
};

domain::InferenceTrace request(std::string id) {
  domain::InferenceTrace t;
  t.RequestID = std::move(id);
  t.RequestedModel = "@pool/fast";
  t.PoolSlug = "fast";
  t.Endpoint = "openai.chat_completions";
  t.TelemetryConfidence = "unknown";
  return t;
}

domain::InferenceAttempt attempt(std::string target, timex::Time started) {
  return domain::InferenceAttempt{.TargetID = std::move(target), .StartedAt = started};
}

TEST(RecorderTest, RetentionBounds) {
  Clock clock;
  for (auto [given, want] : std::vector<std::pair<int, int>>{{-1, 7}, {45, 30}, {0, 0}, {12, 12}}) {
    auto store = std::make_shared<MemoryStore>();
    auto rec = NewRecorder({.Store = store, .RetentionDays = given, .Now = clock.fn()});
    EXPECT_EQ(rec->RetentionDays(), want);
    rec->Begin(request("req-1")).Complete(ctx::background(), "success", 5ms);
    store->with([&](MemoryStore& s) {
      EXPECT_EQ(s.stored.size(), want == 0 ? 0u : 1u) << given;
      if (want > 0) {
        EXPECT_EQ(s.prunes, std::vector<timex::Time>{kNow - std::chrono::hours(24 * want)});
      }
      return 0;
    });
  }
  auto rec = NewRecorder({.RetentionDays = 3});
  rec->SetRetentionDays(-4);
  EXPECT_EQ(rec->RetentionDays(), 0);
  rec->SetRetentionDays(99);
  EXPECT_EQ(rec->RetentionDays(), 30);
}

TEST(RecorderTest, SpanBuildsTheTrace) {
  Clock clock;
  auto rec = NewRecorder({.Now = clock.fn()});
  auto t = request("req-1");
  t.ClientHeaders = {{"origin", "http://localhost"}, {"Authorization", "Bearer hlx_secret"}, {"X-Api-Key", "k"},
                     {"cookie", "c"}};
  Span span = rec->Begin(t);
  EXPECT_EQ(span.Trace().CreatedAt, kNow);
  EXPECT_EQ(span.Trace().ClientHeaders, (std::vector<domain::InferenceRequestHeader>{{"origin", "http://localhost"}}));

  span.Admitted(-5ms);
  EXPECT_EQ(span.Trace().QueueDurationMS, 0);
  span.Admitted(1900us);
  EXPECT_EQ(span.Trace().QueueDurationMS, 1);

  domain::InferenceAttempt first = attempt("a", kNow);
  first.Number = 9;
  EXPECT_EQ(span.AddAttempt(first), 1);
  EXPECT_EQ(span.AddAttempt(attempt("a", kNow + 100ms)), 2);
  EXPECT_EQ(span.AddAttempt(attempt("b", kNow)), 3);
  EXPECT_EQ(span.AddAttempt(attempt("c", kNow)), 4);
  EXPECT_EQ(span.AddAttempt(attempt("d", kNow)), 0);
  EXPECT_EQ(span.Trace().Attempts.size(), 4u);

  // The newer attempt of a target is completed; a time before its start
  // completes the older one.
  span.AttemptObserved("a", kNow + 300ms, kNow + 150ms, "success", 200);
  auto a = span.Trace().Attempts;
  EXPECT_TRUE(a[0].CompletedAt.is_zero());
  EXPECT_EQ(a[1].CompletedAt, kNow + 300ms);
  EXPECT_EQ(a[1].DurationMS, 200);
  EXPECT_EQ(a[1].FirstOutputMS, 50);
  EXPECT_EQ(a[1].StatusCode, 200);
  EXPECT_EQ(a[1].Outcome, "success");
  span.AttemptCompleted("a", kNow + 50ms, {});
  EXPECT_EQ(span.Trace().Attempts[0].DurationMS, 50);
  span.AttemptCompleted("a", kNow - 1ms, {});  // before both starts: nothing
  span.AttemptCompleted("", kNow + 1s, {});
  EXPECT_EQ(span.Trace().Attempts[0].CompletedAt, kNow + 50ms);

  span.TargetsSkipped({{"cold", 2}});
  span.TargetsSkipped({{"cold", 1}, {"busy", 0}, {"", 4}, {"capability", 1}});
  EXPECT_EQ(span.Trace().SkippedReasons,
            (std::vector<domain::InferenceTraceReasonCount>{{"capability", 1}, {"cold", 3}}));

  span.TargetsEvaluated({{"a", "m", "selected", ""}, {"b", "m", "failed", ""}});
  span.TargetsEvaluated({{"a", "", "skipped", "already_attempted"}, {"b", "", "skipped", "already_attempted"}});
  EXPECT_EQ(span.Trace().TargetDecisions, (std::vector<domain::InferenceTargetDecision>{
                                              {"a", "m", "attempted", ""}, {"b", "", "skipped", "already_attempted"}}));
  std::vector<domain::InferenceTargetDecision> many;
  for (int i = 0; i < 70; ++i) many.push_back({"t" + std::to_string(i), "", "eligible", ""});
  span.TargetsEvaluated(many);
  EXPECT_EQ(span.Trace().TargetDecisions.size(), 64u);

  span.SmartRoute(domain::SmartRouteTrace{.LaneID = "l1", .Affinity = "pinned"});
  span.SmartRoute(domain::SmartRouteTrace{.LaneID = "l2"});
  EXPECT_EQ(span.Trace().SmartRoute->LaneID, "l2");
  EXPECT_EQ(span.Trace().SmartRoute->Affinity, "pinned");
  span.SmartRoute(std::nullopt);
  EXPECT_EQ(span.Trace().SmartRoute->LaneID, "l2");

  span.Selected("a", "smart", {"smart", "idle"}, "hit");
  span.Fail("UPSTREAM_FAILED");
  span.Fail("");
  span.FirstOutput(30ms);
  span.FirstOutput(40ms);
  auto done = span.Trace();
  EXPECT_EQ(done.FailureCode, "UPSTREAM_FAILED");
  EXPECT_EQ(done.FirstOutputDurationMS, 30);
  EXPECT_EQ(done.SelectionReasons, (std::vector<std::string>{"smart", "idle"}));

  Span absent;
  absent.Queued();
  absent.Complete(ctx::background(), "success", 1s);
  EXPECT_EQ(absent.AddAttempt({}), 0);
  EXPECT_EQ(absent.Trace(), domain::InferenceTrace{});
}

TEST(RecorderTest, CompleteOnceSettlesOpenAttemptsAndPublishes) {
  Clock clock;
  auto store = std::make_shared<MemoryStore>();
  auto rec = NewRecorder({.Store = store, .Now = clock.fn()});
  auto sub = rec->Events()->Subscribe("");
  Span span = rec->Begin(request("req-1"));
  span.Queued();
  span.Admitted(3ms);
  span.Selected("a", "smart", {"smart"}, "disabled");
  span.AttemptStarted(1, "a");
  span.AddAttempt(attempt("a", kNow + 2s));  // started after the completion time below
  span.AttemptFailed(1, "a", "connect_failure");
  span.Retried(2, "b");
  span.FirstOutput(1ms);
  span.HintOutcome("partial_stream");
  span.CompleteHTTP(ctx::background(), 200, 1500ms);
  span.CompleteHTTP(ctx::background(), 500, 1600ms);

  auto stored = store->with([](MemoryStore& s) { return s.stored; });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Outcome, "partial_stream");
  EXPECT_EQ(stored[0].DurationMS, 1500);
  EXPECT_EQ(stored[0].CompletedAt, kNow);
  ASSERT_EQ(stored[0].Attempts.size(), 1u);
  EXPECT_EQ(stored[0].Attempts[0].Outcome, "failed");
  EXPECT_EQ(stored[0].Attempts[0].CompletedAt, kNow + 2s);  // never before its start

  std::vector<std::string> types;
  while (auto e = sub->Events->TryReceive()) {
    types.push_back(e->Type);
    EXPECT_EQ(e->RequestID, "req-1");
    EXPECT_EQ(e->PoolSlug, "fast");
    if (e->Type == "request_completed") {
      EXPECT_EQ(e->Outcome, "partial_stream");
      EXPECT_EQ(e->TargetID, "a");
    }
    if (e->Type == "request_admitted") {
      EXPECT_EQ(e->QueueDurationMS, 3);
    }
    if (e->Type == "attempt_failed") {
      EXPECT_EQ(e->Outcome, "connect_failure");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"request_received", "request_queued", "request_admitted", "target_selected", "attempt_started",
                                             "attempt_failed", "request_retried", "first_output", "request_completed"}));
}

TEST(RecorderTest, OutcomesOfCompleteHTTP) {
  auto [cancelled, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  struct Case {
    int status;
    bool cancelled;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{200, false, "success"}, {302, false, "success"}, {404, false, "rejected"},
                                         {502, false, "failed"}, {101, false, "failed"}, {200, true, "cancelled"}}) {
    auto store = std::make_shared<MemoryStore>();
    auto rec = NewRecorder({.Store = store});
    Span span = rec->Begin(request("r"));
    span.AddAttempt(attempt("a", timex::now() - 1s));
    span.CompleteHTTP(c.cancelled ? cancelled : ctx::background(), c.status, 1s);
    auto stored = store->with([](MemoryStore& s) { return s.stored; });
    ASSERT_EQ(stored.size(), 1u) << c.status;  // written even for a cancelled request
    EXPECT_EQ(stored[0].Outcome, c.want) << c.status;
    std::string attemptWant = c.want == "success" || c.want == "cancelled" ? c.want : "failed";
    EXPECT_EQ(stored[0].Attempts[0].Outcome, attemptWant) << c.status;
  }
}

TEST(RecorderTest, StoreFailuresAreLoggedAndPrunesAreHourly) {
  Capture logs;
  Clock clock;
  auto store = std::make_shared<MemoryStore>(false);
  auto rec = NewRecorder({.Store = store, .RetentionDays = 7, .Now = clock.fn()});
  rec->Begin(request("")).Complete(ctx::background(), "success", 1s);  // refused, no request id: not logged
  rec->Begin(request("req-2")).Complete(ctx::background(), "success", 1s);
  clock.advance(30min);
  rec->Begin(request("req-3")).Complete(ctx::background(), "success", 1s);
  clock.advance(31min);
  rec->Begin(request("req-4")).Complete(ctx::background(), "success", 1s);
  EXPECT_TRUE(logs.values("record inference trace failed", "requestId").empty());
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.stored.size(), 3u);
    EXPECT_EQ(s.prunes, (std::vector<timex::Time>{kNow - std::chrono::hours(24 * 7),
                                                  kNow + 61min - std::chrono::hours(24 * 7)}));
    s.failSingles = true;
    return 0;
  });
  rec->Begin(request("req-5")).Complete(ctx::background(), "success", 1s);
  EXPECT_EQ(logs.values("record inference trace failed", "requestId"), std::vector<std::string>{"req-5"});
}

TEST(AsyncWriterTest, WritesBatchesOf256AndFlushes) {
  auto store = std::make_shared<MemoryStore>();
  store->gate = true;
  auto rec = NewRecorder({.Store = store, .Async = true});
  EXPECT_TRUE(rec->Flush(ctx::background()));  // idle: answered at once
  rec->Record(ctx::background(), request("r0"));
  store->awaitBatches(1);
  for (int i = 1; i <= 300; ++i) rec->Record(ctx::background(), request("r" + std::to_string(i)));
  store->open();
  ASSERT_TRUE(rec->Flush(ctx::background()));
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.batches, (std::vector<size_t>{1, 256, 44}));
    EXPECT_EQ(s.stored.size(), 301u);
    EXPECT_EQ(s.prunes.size(), 1u);  // once an hour
    return 0;
  });
  ASSERT_TRUE(rec->Close(ctx::background()));
  EXPECT_TRUE(rec->Stopped());
  ASSERT_TRUE(rec->Close(ctx::background()));
  EXPECT_TRUE(rec->Flush(ctx::background()));
}

// Traces gathered during a long window do not wake the writer, but a flush
// does: it is answered once the gathered traces are written, not when the
// window ends.
TEST(AsyncWriterTest, AFlushEndsTheGatheringWindow) {
  auto store = std::make_shared<MemoryStore>();
  auto rec = NewRecorder({.Store = store, .Async = true, .Coalesce = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) rec->Record(ctx::background(), request("r" + std::to_string(i)));
  ASSERT_TRUE(rec->Flush(ctx::background()));
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.batches, (std::vector<size_t>{3}));
    return 0;
  });
  rec->Record(ctx::background(), request("r3"));
  ASSERT_TRUE(rec->Close(ctx::background()));  // closing ends the window too
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.batches, (std::vector<size_t>{3, 1}));
    return 0;
  });
}

TEST(AsyncWriterTest, FailedBatchesAreIsolatedAndReportedToTheNextFlush) {
  Capture logs;
  auto store = std::make_shared<MemoryStore>();
  auto rec = NewRecorder({.Store = store, .Async = true, .Coalesce = 1h});  // only a barrier ends the gathering
  rec->Record(ctx::background(), request("good-1"));
  rec->Record(ctx::background(), request(""));
  rec->Record(ctx::background(), request("good-2"));
  auto st = rec->Flush(ctx::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "inference trace request ID is invalid");
  EXPECT_TRUE(rec->Flush(ctx::background()));
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.stored.size(), 2u);
    EXPECT_TRUE(s.prunes.empty());  // no prune after a failed isolation pass
    return 0;
  });
  EXPECT_EQ(logs.values("inference trace batch write failed; isolating records", "traces"), std::vector<std::string>{"3"});
  EXPECT_TRUE(logs.values("inference trace write failed", "requestId").empty());

  // A batch that fails as a whole but whose traces all go in singly is fine.
  store->with([](MemoryStore& s) {
    s.failBatches = true;
    return 0;
  });
  rec->Record(ctx::background(), request("good-3"));
  EXPECT_TRUE(rec->Flush(ctx::background()));
  store->with([](MemoryStore& s) {
    EXPECT_EQ(s.stored.size(), 3u);
    EXPECT_EQ(s.prunes.size(), 1u);
    return 0;
  });
  ASSERT_TRUE(rec->Close(ctx::background()));

  auto singles = std::make_shared<SingleStore>();
  auto plain = NewRecorder({.Store = singles, .Async = true});
  for (int i = 0; i < 3; ++i) plain->Record(ctx::background(), request("s" + std::to_string(i)));
  ASSERT_TRUE(plain->Close(ctx::background()));
  EXPECT_EQ(singles->stored.size(), 3u);
}

TEST(AsyncWriterTest, FullQueueDropsAndFlushRetries) {
  Capture logs;
  auto store = std::make_shared<MemoryStore>();
  store->gate = true;
  auto rec = NewRecorder({.Store = store, .Async = true, .Buffer = 1});
  rec->Record(ctx::background(), request("r0"));
  store->awaitBatches(1);
  rec->Record(ctx::background(), request("r1"));  // fills the queue of one
  for (int i = 0; i < 5; ++i) rec->Record(ctx::background(), request("dropped"));
  EXPECT_EQ(rec->Dropped(), 5);
  EXPECT_EQ(logs.values("inference traces dropped because the recorder queue is saturated", "dropped"),
            (std::vector<std::string>{"1", "2", "4"}));
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 30ms);
  auto st = rec->Flush(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrDeadlineExceeded));
  cancel();
  store->open();
  ASSERT_TRUE(rec->Close(ctx::background()));
  rec->Record(ctx::background(), request("late"));
  EXPECT_EQ(rec->Dropped(), 6);
}

TEST(AsyncWriterTest, CloseOutOfTimeCancelsAHangingWrite) {
  auto store = std::make_shared<MemoryStore>();
  store->hang = true;
  auto rec = NewRecorder({.Store = store, .Async = true});
  rec->Record(ctx::background(), request("r0"));
  store->awaitBatches(1);
  auto [expired, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto started = std::chrono::steady_clock::now();
  auto st = rec->Close(expired);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(rec->Stopped());
  auto later = rec->Flush(ctx::background());
  ASSERT_FALSE(later);
  EXPECT_TRUE(errs::is(later.error(), ctx::ErrCanceled));
}

}  // namespace
}  // namespace halyx::inferencetrace
