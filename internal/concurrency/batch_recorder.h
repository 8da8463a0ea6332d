// A recorder of events that never makes its caller wait: events go to a
// bounded queue (a full queue drops them, counted), and one owned thread
// writes them in batches: a batch ends when it holds the batch size, when the
// flush interval after its first event has passed, or when the queue closes.
// A failed batch write is followed by single writes of the same events, so
// one bad event costs only itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace halyx::concurrency {

template <class T>
class BatchRecorder {
 public:
  struct Options {
    // Queue capacity; 0 or less: 1.
    int buffer = 1;
    size_t batchSize = 256;
    std::chrono::nanoseconds flushInterval = std::chrono::milliseconds(5);
    // Deadline of one batch write, and of the run of single writes of one batch.
    std::chrono::nanoseconds writeTimeout = std::chrono::seconds(5);
    // How long Close waits for the writer after it had to cancel it.
    std::chrono::nanoseconds cancelWait = std::chrono::milliseconds(250);
    // Absent: every batch goes straight to single writes.
    std::function<errs::Status(const ctx::Context&, std::span<const T>)> writeBatch;
    std::function<errs::Status(const ctx::Context&, const T&)> writeOne;
    // Log texts: a drop (logged when the count is a power of two, with
    // "dropped"), a failed batch write ("events", "error"), a failed single
    // write ("error").
    std::string droppedMessage;
    std::string batchFailedMessage;
    std::string writeFailedMessage;
  };

  explicit BatchRecorder(Options o)
      : opts_(std::move(o)), capacity_(opts_.buffer > 0 ? static_cast<size_t>(opts_.buffer) : 1) {
    if (opts_.batchSize == 0) opts_.batchSize = 1;
    auto [c, cancel] = ctx::with_cancel(ctx::background());
    ctx_ = c;
    cancel_ = cancel;
    worker_ = std::thread([this] { drain(); });
  }
  ~BatchRecorder() {
    closeQueue();
    if (!Stopped()) cancel_();
    worker_.join();
  }
  BatchRecorder(const BatchRecorder&) = delete;
  BatchRecorder& operator=(const BatchRecorder&) = delete;

  // Queues the event or counts it as dropped; never waits for the writer.
  void Record(T event) {
    std::shared_lock lock(mu_);
    if (!closed_) {
      std::lock_guard q(qmu_);
      if (events_.size() < capacity_) {
        events_.push_back(std::move(event));
        qcv_.notify_one();
        return;
      }
    }
    noteDrop();
  }
  int64_t Dropped() const { return dropped_.load(); }
  bool Stopped() const {
    std::lock_guard lock(doneMu_);
    return done_;
  }
  // Stops accepting and waits until every queued event was offered to the
  // writers. When c ends first the write in progress is cancelled and, after
  // at most cancelWait more, c's error is returned.
  errs::Status Close(const ctx::Context& c) {
    closeQueue();
    ctx::Registration reg = c.on_done([this] {
      std::lock_guard lock(doneMu_);
      doneCv_.notify_all();
    });
    {
      std::unique_lock lock(doneMu_);
      doneCv_.wait(lock, [&] { return done_ || c.done(); });
      if (done_) return {};
    }
    cancel_();
    std::unique_lock lock(doneMu_);
    doneCv_.wait_for(lock, opts_.cancelWait, [&] { return done_; });
    return errs::fail(c.err());
  }

 private:
  static bool powerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

  void noteDrop() {
    int64_t n = dropped_.fetch_add(1) + 1;
    if (powerOfTwo(n)) logging::warn(opts_.droppedMessage, {{"dropped", n}});
  }

  void closeQueue() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    std::lock_guard q(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }

  void drain() {
    for (;;) {
      std::vector<T> batch;
      bool last = false;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, [&] { return !events_.empty() || queueClosed_; });
        if (events_.empty()) break;
        batch.reserve(std::min(opts_.batchSize, events_.size() + 1));
        batch.push_back(std::move(events_.front()));
        events_.pop_front();
        auto deadline = std::chrono::steady_clock::now() + opts_.flushInterval;
        while (batch.size() < opts_.batchSize) {
          qcv_.wait_until(lock, deadline, [&] { return !events_.empty() || queueClosed_; });
          if (!events_.empty()) {
            batch.push_back(std::move(events_.front()));
            events_.pop_front();
            continue;
          }
          if (queueClosed_) last = true;
          break;
        }
      }
      persist(batch);
      if (last) break;
    }
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  }

  void persist(const std::vector<T>& batch) {
    if (opts_.writeBatch) {
      auto [wctx, cancel] = ctx::with_timeout(ctx_, opts_.writeTimeout);
      errs::Status st = opts_.writeBatch(wctx, std::span<const T>(batch));
      cancel();
      if (st || ctx_.done()) return;
      logging::warn(opts_.batchFailedMessage,
                    {{"events", static_cast<int64_t>(batch.size())}, {"error", st.error()}});
    }
    if (!opts_.writeOne) return;
    auto [fctx, cancel] = ctx::with_timeout(ctx_, opts_.writeTimeout);
    ctx::CancelGuard guard(cancel);
    for (const auto& event : batch) {
      errs::Status st = opts_.writeOne(fctx, event);
      if (st) continue;
      if (ctx_.done()) return;
      logging::warn(opts_.writeFailedMessage, {{"error", st.error()}});
    }
  }

  Options opts_;
  // Guards closed_ against the queue closing under a sender.
  std::shared_mutex mu_;
  bool closed_ = false;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<T> events_;
  size_t capacity_;
  bool queueClosed_ = false;

  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  std::atomic<int64_t> dropped_{0};
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::thread worker_;
};

}  // namespace halyx::concurrency
