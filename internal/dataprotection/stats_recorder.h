// Where every data protection outcome is counted: one event per checked
// gateway request or tool call, taken from the request path without making it
// wait and written to the store in batches, where the events become the daily
// counters of the statistics view. A full queue or a failing store costs
// statistics, never a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/concurrency/batch_recorder.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"

namespace halyx::dataprotection {

inline constexpr size_t asyncStatsRecorderBatchSize = 256;
inline constexpr std::chrono::milliseconds asyncStatsRecorderFlushInterval{5};
inline constexpr std::chrono::seconds asyncStatsRecorderWriteTimeout{5};
inline constexpr std::chrono::milliseconds asyncStatsRecorderCancelWait{250};
// The queue the service gives its recorder.
inline constexpr int defaultStatsRecorderBuffer = 4096;

class StatsRecorder {
 public:
  virtual ~StatsRecorder() = default;
  // Never blocks.
  virtual void Record(domain::DataProtectionStatEvent event) = 0;
};

// Stores one event.
class StatsSink {
 public:
  virtual ~StatsSink() = default;
  virtual errs::Status RecordDataProtectionStat(const ctx::Context& c, const domain::DataProtectionStatEvent& event) = 0;
};

// Stores a list of events in one transaction; the recorder uses it when its
// sink offers it.
class StatsBatchSink {
 public:
  virtual ~StatsBatchSink() = default;
  virtual errs::Status RecordDataProtectionStats(const ctx::Context& c,
                                                 std::span<const domain::DataProtectionStatEvent> events) = 0;
};

class NopStatsRecorder final : public StatsRecorder {
 public:
  void Record(domain::DataProtectionStatEvent) override {}
};

class AsyncStatsRecorder final : public StatsRecorder {
 public:
  // flushInterval: how long a batch waits for more events after its first.
  AsyncStatsRecorder(std::shared_ptr<StatsSink> sink, int buffer,
                     std::chrono::nanoseconds flushInterval = asyncStatsRecorderFlushInterval);

  void Record(domain::DataProtectionStatEvent event) override { queue_.Record(std::move(event)); }
  int64_t Dropped() const { return queue_.Dropped(); }
  bool Stopped() const { return queue_.Stopped(); }
  // Stops accepting and waits (within c) until the queued events are written.
  errs::Status Close(const ctx::Context& c) { return queue_.Close(c); }

 private:
  static concurrency::BatchRecorder<domain::DataProtectionStatEvent>::Options options(
      const std::shared_ptr<StatsSink>& sink, int buffer, std::chrono::nanoseconds flushInterval);
  std::shared_ptr<StatsSink> sink_;
  concurrency::BatchRecorder<domain::DataProtectionStatEvent> queue_;
};

// A started recorder writing to sink with a queue of buffer events (0 or
// less: 1). The caller owns it and closes it.
std::shared_ptr<AsyncStatsRecorder> NewAsyncStatsRecorder(std::shared_ptr<StatsSink> sink, int buffer);

// Stopped of a recorder that may be absent (absent counts as stopped).
bool StatsRecorderStopped(const AsyncStatsRecorder* recorder);

}  // namespace halyx::dataprotection
