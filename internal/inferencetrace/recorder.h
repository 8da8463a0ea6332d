// The trace of every gateway request: who asked for which model, how long it
// queued, which target was chosen and why, which were skipped, every attempt,
// the time to first output and the outcome. The recorder hands out one Span
// per request; the span completes once, writes the finished trace to the
// trace store (at once, or through the asynchronous writer) and publishes
// live events into the event ring as the request advances.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/inference_pool.h"
#include "internal/domain/operational.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/inferencetrace/ring.h"
#include "internal/timex/timex.h"

namespace halyx::inferencetrace {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration tracePersistenceTimeout = std::chrono::milliseconds(250);
inline constexpr Duration tracePruneInterval = std::chrono::hours(1);
inline constexpr Duration asyncTracePersistenceTimeout = std::chrono::seconds(5);
inline constexpr size_t asyncTraceBatchSize = 256;
inline constexpr int defaultTraceQueueSize = 4096;
inline constexpr Duration defaultTraceCoalesce = std::chrono::milliseconds(5);
inline constexpr Duration asyncTraceCancelWait = std::chrono::milliseconds(250);

// Where finished traces go (the state store).
class InferenceTraceStore {
 public:
  virtual ~InferenceTraceStore() = default;
  virtual errs::Status PutInferenceTrace(const ctx::Context& c, const domain::InferenceTrace& trace) = 0;
  // Deletes the traces created before the cut-off; returns how many went.
  virtual errs::Result<int64_t> PruneInferenceTraces(const ctx::Context& c, timex::Time before) = 0;
};

// Optional: a store that writes many traces in one transaction, all or none.
class InferenceTraceBatchWriter {
 public:
  virtual ~InferenceTraceBatchWriter() = default;
  virtual errs::Status PutInferenceTraces(const ctx::Context& c, std::span<const domain::InferenceTrace> traces) = 0;
};

struct RecorderOptions {
  // Absent: traces are built and their events published, nothing is stored.
  std::shared_ptr<InferenceTraceStore> Store;
  // Absent: a new ring with the default sizes and the recorder's clock.
  std::shared_ptr<EventRing> Events;
  // Negative: 7; above 30: 30; 0 turns storing off.
  int RetentionDays = -1;
  std::function<timex::Time()> Now;
  // Write through the asynchronous writer (only with a store).
  bool Async = false;
  // Queue size of the asynchronous writer; 0 or less: 4096.
  int Buffer = 0;
  // Batch gathering window of the asynchronous writer; 0 or less: 5 ms.
  Duration Coalesce{0};
};

class Recorder;
class asyncTraceRecorder;

// One request's trace. Copies share one span; the default value is an absent
// span on which every operation does nothing. Safe for use from several
// tasks of one request.
class Span {
 public:
  Span() = default;
  explicit operator bool() const { return state_ != nullptr; }

  void Queued() const;
  void Admitted(Duration queueDuration) const;
  void Selected(const std::string& targetID, const std::string& strategy, const std::vector<std::string>& reasons,
                const std::string& affinityOutcome) const;
  void SmartRoute(const std::optional<domain::SmartRouteTrace>& trace) const;
  void TargetsSkipped(const std::map<std::string, int64_t>& reasons) const;
  void TargetsEvaluated(const std::vector<domain::InferenceTargetDecision>& decisions) const;
  void Attempts(const std::vector<domain::InferenceAttempt>& attempts) const;
  // The attempt's number, or 0 when the trace already holds the most attempts.
  int64_t AddAttempt(domain::InferenceAttempt attempt) const;
  void AttemptObserved(const std::string& targetID, timex::Time completedAt, timex::Time firstOutputAt,
                       const std::string& outcome, int64_t statusCode) const;
  void AttemptCompleted(const std::string& targetID, timex::Time completedAt, timex::Time firstOutputAt) const;
  void AttemptStarted(int64_t attempt, const std::string& targetID) const;
  void AttemptFailed(int64_t attempt, const std::string& targetID, const std::string& outcome) const;
  void Retried(int64_t attempt, const std::string& targetID) const;
  void HintOutcome(const std::string& outcome) const;
  void Fail(const std::string& failureCode) const;
  void FirstOutput(Duration sinceStart) const;
  // Completes the span once: settles open attempts, writes the trace (within
  // 250 ms, whatever happened to c) and publishes the final event.
  void Complete(const ctx::Context& c, const std::string& outcome, Duration duration) const;
  void CompleteHTTP(const ctx::Context& c, int status, Duration duration) const;
  domain::InferenceTrace Trace() const;

 private:
  friend class Recorder;
  struct State {
    std::mutex mu;
    std::shared_ptr<Recorder> recorder;
    domain::InferenceTrace trace;
    std::string outcomeHint;
    std::once_flag once;
    // Never changed after Begin; read without the lock.
    std::string requestID;
    std::string poolSlug;
  };
  explicit Span(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void publish(InferenceEvent e) const;
  std::shared_ptr<State> state_;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  explicit Recorder(RecorderOptions options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::shared_ptr<EventRing> Events() const { return events_; }
  // Clamped to 0..30; 0 stops storing and pruning from the next trace on.
  void SetRetentionDays(int days);
  int RetentionDays() const { return retentionDays_.load(); }
  Span Begin(domain::InferenceTrace trace);
  // Stores one finished trace.
  errs::Status Record(const ctx::Context& c, const domain::InferenceTrace& trace);
  // Deletes traces older than the retention, at most once an hour.
  void prune(const ctx::Context& c);
  errs::Status Flush(const ctx::Context& c);
  errs::Status Close(const ctx::Context& c);
  bool Stopped() const;
  int64_t Dropped() const;

  timex::Time now() const { return now_(); }

 private:
  friend class asyncTraceRecorder;
  std::shared_ptr<InferenceTraceStore> store_;
  std::shared_ptr<EventRing> events_;
  std::atomic<int> retentionDays_;
  std::mutex pruneMu_;
  timex::Time lastPruneAt_;
  std::function<timex::Time()> now_;
  std::unique_ptr<asyncTraceRecorder> async_;
};

std::shared_ptr<Recorder> NewRecorder(RecorderOptions options);

// The batched writer of the asynchronous mode: one background task writes
// queued traces in batches, prunes after each write and answers flush
// barriers; a full queue drops and counts traces.
class asyncTraceRecorder {
 public:
  asyncTraceRecorder(Recorder& recorder, int buffer, Duration coalesce);
  ~asyncTraceRecorder();

  void enqueue(domain::InferenceTrace trace);
  errs::Status flush(const ctx::Context& c);
  errs::Status close(const ctx::Context& c);
  bool stopped() const;
  int64_t dropped() const { return dropped_.load(); }

 private:
  struct reply {
    bool ready = false;
    errs::Error err;
  };
  struct traceQueueItem {
    domain::InferenceTrace trace;
    std::shared_ptr<reply> flush;
  };

  void drain();
  errs::Error persist(const std::vector<domain::InferenceTrace>& batch);
  void setTerminalError(errs::Error err);
  errs::Error terminalError();
  void noteDropLocked();
  void answer(const std::shared_ptr<reply>& r, errs::Error err);

  Recorder& recorder_;
  std::shared_mutex mu_;
  bool closed_ = false;

  // Guards the queue, the done flag and the replies.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<traceQueueItem> items_;
  size_t capacity_;
  bool queueClosed_ = false;
  bool done_ = false;
  // The writer is inside a batch's window: new traces need not wake it.
  bool gathering_ = false;
  // Flush barriers waiting in the queue: each ends the window at once.
  size_t flushesQueued_ = 0;
  // The queue holds what completes the batch being gathered (or is full).
  bool batchFilled() const { return items_.size() >= std::min(capacity_, asyncTraceBatchSize - 1); }

  Duration coalesce_;
  std::atomic<int64_t> dropped_{0};
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  Duration persistenceTimeout_ = asyncTracePersistenceTimeout;
  std::mutex terminalMu_;
  errs::Error terminalErr_;
  std::thread worker_;
};

}  // namespace halyx::inferencetrace
