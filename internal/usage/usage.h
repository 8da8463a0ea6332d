// Recording of usage events: the request hands its event to a recorder that
// never blocks; one background task writes queued events to the store in
// batches. A full queue drops and counts events instead of making the request
// wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>

#include "internal/ctx/ctx.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"

namespace halyx::usage {

inline constexpr size_t asyncRecorderBatchSize = 256;
inline constexpr std::chrono::milliseconds asyncRecorderFlushInterval{5};
inline constexpr std::chrono::seconds asyncRecorderWriteTimeout{5};
inline constexpr std::chrono::milliseconds asyncRecorderCancelWait{250};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Never blocks, never fails.
  virtual void Record(const domain::UsageEvent& event) = 0;
};

class NopRecorder final : public Recorder {
 public:
  void Record(const domain::UsageEvent&) override {}
};

// Hands every event to the inner recorder, then shows it to an observer
// (which must not block either).
class ObservedRecorder final : public Recorder {
 public:
  ObservedRecorder(std::shared_ptr<Recorder> inner, std::function<void(const domain::UsageEvent&)> observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {}
  void Record(const domain::UsageEvent& event) override {
    inner_->Record(event);
    observer_(event);
  }

 private:
  std::shared_ptr<Recorder> inner_;
  std::function<void(const domain::UsageEvent&)> observer_;
};

// Where events are written (the store's usage-event writer).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errs::Status PutUsageEvent(const ctx::Context& c, const domain::UsageEvent& event) = 0;
};

// Optional: a sink that writes a list of events together, all or nothing.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual errs::Status PutUsageEvents(const ctx::Context& c, std::span<const domain::UsageEvent> events) = 0;
};

class AsyncRecorder final : public Recorder {
 public:
  // buffer is the queue capacity (0 or less: 1). The background writer starts
  // at once. A sink that also is a BatchSink is written in batches.
  AsyncRecorder(std::shared_ptr<Sink> sink, int buffer);
  ~AsyncRecorder() override;
  AsyncRecorder(const AsyncRecorder&) = delete;
  AsyncRecorder& operator=(const AsyncRecorder&) = delete;

  void Record(const domain::UsageEvent& event) override;
  int64_t Dropped() const { return dropped_.load(); }
  // Stops accepting, lets the writer write what is queued and waits for it.
  // When c ends first the writes in progress are abandoned and, after at most
  // asyncRecorderCancelWait more, c's error is returned.
  errs::Status Close(const ctx::Context& c);
  // True once the background writer has ended.
  bool Stopped() const;

 private:
  void noteDropLocked();
  void drain();
  void persist(std::vector<domain::UsageEvent>& batch);
  void singlePass(const std::vector<domain::UsageEvent>& batch);

  std::shared_mutex mu_;
  bool closed_ = false;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<domain::UsageEvent> events_;
  size_t capacity_;
  bool queueClosed_ = false;
  // The writer is inside a batch's window: new events need not wake it.
  bool gathering_ = false;
  // Events that fill a batch (a queue smaller than a batch fills first).
  size_t batchTarget() const { return std::min(capacity_, asyncRecorderBatchSize); }

  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  std::shared_ptr<Sink> sink_;
  BatchSink* batchSink_ = nullptr;
  std::atomic<int64_t> dropped_{0};
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::thread worker_;
};

// A started recorder writing to sink, with a queue of buffer events (0 or
// less: 1). The caller owns it and closes it.
std::shared_ptr<AsyncRecorder> NewAsyncRecorder(std::shared_ptr<Sink> sink, int buffer);

}  // namespace halyx::usage
