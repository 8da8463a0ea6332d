#include "internal/usage/usage.h"

#include "internal/logging/logging.h"

namespace halyx::usage {

namespace {
bool powerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }
}  // namespace

AsyncRecorder::AsyncRecorder(std::shared_ptr<Sink> sink, int buffer)
    : capacity_(buffer > 0 ? static_cast<size_t>(buffer) : 1), sink_(std::move(sink)) {
  batchSink_ = dynamic_cast<BatchSink*>(sink_.get());
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  ctx_ = c;
  cancel_ = cancel;
  worker_ = std::thread([this] { drain(); });
}

AsyncRecorder::~AsyncRecorder() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  {
    std::lock_guard lock(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }
  if (!Stopped()) cancel_();
  worker_.join();
}

void AsyncRecorder::noteDropLocked() {
  int64_t n = dropped_.fetch_add(1) + 1;
  if (powerOfTwo(n)) logging::warn("usage events dropped because the recorder queue is saturated", {{"dropped", n}});
}

void AsyncRecorder::Record(const domain::UsageEvent& event) {
  std::shared_lock lock(mu_);
  if (closed_) {
    noteDropLocked();
    return;
  }
  {
    std::lock_guard q(qmu_);
    if (events_.size() < capacity_) {
      events_.push_back(event);
      // While the writer gathers a batch it sleeps until the window ends;
      // waking it for every event would cost each request a wake-up and the
      // writer a thread switch per event.
      if (!gathering_ || events_.size() >= batchTarget()) qcv_.notify_one();
      return;
    }
  }
  noteDropLocked();
}

void AsyncRecorder::drain() {
  for (;;) {
    std::vector<domain::UsageEvent> batch;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return !events_.empty() || queueClosed_; });
      if (events_.empty()) break;
      // The window starts with the batch's first event; later events wait in
      // the queue until it ends, the batch is full or the recorder closes.
      gathering_ = true;
      qcv_.wait_until(lock, std::chrono::steady_clock::now() + asyncRecorderFlushInterval,
                      [&] { return events_.size() >= batchTarget() || queueClosed_; });
      gathering_ = false;
      size_t n = std::min(events_.size(), asyncRecorderBatchSize);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(events_.front()));
        events_.pop_front();
      }
    }
    persist(batch);
  }
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void AsyncRecorder::persist(std::vector<domain::UsageEvent>& batch) {
  if (batchSink_ != nullptr) {
    auto [wctx, cancel] = ctx::with_timeout(ctx_, asyncRecorderWriteTimeout);
    errs::Status st = batchSink_->PutUsageEvents(wctx, batch);
    cancel();
    if (st) return;
    if (ctx_.done()) return;
    logging::warn("usage event batch write failed",
                  {{"events", static_cast<int64_t>(batch.size())}, {"error", st.error()}});
  }
  singlePass(batch);
}

// One invalid event refuses a whole batch; written one by one, only that
// event is lost.
void AsyncRecorder::singlePass(const std::vector<domain::UsageEvent>& batch) {
  auto [fctx, cancel] = ctx::with_timeout(ctx_, asyncRecorderWriteTimeout);
  ctx::CancelGuard guard(cancel);
  for (const auto& event : batch) {
    errs::Status st = sink_->PutUsageEvent(fctx, event);
    if (st) continue;
    if (ctx_.done()) return;
    logging::warn("usage event write failed", {{"error", st.error()}});
  }
}

errs::Status AsyncRecorder::Close(const ctx::Context& c) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      std::lock_guard q(qmu_);
      queueClosed_ = true;
      qcv_.notify_all();
    }
  }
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
  doneCv_.wait_for(lock, asyncRecorderCancelWait, [&] { return done_; });
  return errs::fail(c.err());
}

std::shared_ptr<AsyncRecorder> NewAsyncRecorder(std::shared_ptr<Sink> sink, int buffer) {
  return std::make_shared<AsyncRecorder>(std::move(sink), buffer);
}

bool AsyncRecorder::Stopped() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

}  // namespace halyx::usage
