#include "internal/dataprotection/stats_recorder.h"

namespace halyx::dataprotection {

concurrency::BatchRecorder<domain::DataProtectionStatEvent>::Options AsyncStatsRecorder::options(
    const std::shared_ptr<StatsSink>& sink, int buffer, std::chrono::nanoseconds flushInterval) {
  concurrency::BatchRecorder<domain::DataProtectionStatEvent>::Options o;
  o.buffer = buffer;
  o.batchSize = asyncStatsRecorderBatchSize;
  o.flushInterval = flushInterval;
  o.writeTimeout = asyncStatsRecorderWriteTimeout;
  o.cancelWait = asyncStatsRecorderCancelWait;
  StatsSink* one = sink.get();
  o.writeOne = [one](const ctx::Context& c, const domain::DataProtectionStatEvent& e) {
    return one->RecordDataProtectionStat(c, e);
  };
  if (auto* batch = dynamic_cast<StatsBatchSink*>(sink.get())) {
    o.writeBatch = [batch](const ctx::Context& c, std::span<const domain::DataProtectionStatEvent> events) {
      return batch->RecordDataProtectionStats(c, events);
    };
  }
  o.droppedMessage = "data protection telemetry dropped because the recorder queue is saturated";
  o.batchFailedMessage = "data protection telemetry batch write failed";
  o.writeFailedMessage = "record data protection telemetry";
  return o;
}

// The sink is kept alive by the recorder: its writers hold raw pointers.
AsyncStatsRecorder::AsyncStatsRecorder(std::shared_ptr<StatsSink> sink, int buffer,
                                       std::chrono::nanoseconds flushInterval)
    : sink_(sink), queue_(options(sink, buffer, flushInterval)) {}

std::shared_ptr<AsyncStatsRecorder> NewAsyncStatsRecorder(std::shared_ptr<StatsSink> sink, int buffer) {
  return std::make_shared<AsyncStatsRecorder>(std::move(sink), buffer);
}

bool StatsRecorderStopped(const AsyncStatsRecorder* recorder) { return !recorder || recorder->Stopped(); }

}  // namespace halyx::dataprotection
