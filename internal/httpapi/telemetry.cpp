// The server's own telemetry writers: usage events and inference traces,
// written in the background into the state store when it keeps them, and the
// task tagger that labels usage events on their way to the usage recorder.
#include <memory>

#include "internal/httpapi/server.h"
#include "internal/telemetrystore/inference_traces.h"
#include "internal/store/store.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/usagetask/tagger.h"

namespace halyx::httpapi {

namespace {

// The usage events of a SQLite store, one at a time or in batches. Holds the
// store so that a writer outliving the server still has it.
class storeUsageSink final : public usage::Sink, public usage::BatchSink {
 public:
  storeUsageSink(std::shared_ptr<store::Store> owner, store::SQLiteStore& db) : owner_(std::move(owner)), db_(db) {}
  errs::Status PutUsageEvent(const ctx::Context& c, const domain::UsageEvent& event) override {
    return telemetrystore::PutUsageEvent(db_, c, event);
  }
  errs::Status PutUsageEvents(const ctx::Context& c, std::span<const domain::UsageEvent> events) override {
    return telemetrystore::PutUsageEvents(db_, c, events);
  }

 private:
  std::shared_ptr<store::Store> owner_;
  store::SQLiteStore& db_;
};

class storeTraceWriter final : public inferencetrace::InferenceTraceStore, public inferencetrace::InferenceTraceBatchWriter {
 public:
  storeTraceWriter(std::shared_ptr<store::Store> owner, store::SQLiteStore& db) : owner_(std::move(owner)), db_(db) {}
  errs::Status PutInferenceTrace(const ctx::Context& c, const domain::InferenceTrace& trace) override {
    return telemetrystore::PutInferenceTrace(db_, c, trace);
  }
  errs::Status PutInferenceTraces(const ctx::Context& c, std::span<const domain::InferenceTrace> traces) override {
    return telemetrystore::PutInferenceTraces(db_, c, traces);
  }
  errs::Result<int64_t> PruneInferenceTraces(const ctx::Context& c, timex::Time before) override {
    return telemetrystore::PruneInferenceTraces(db_, c, before);
  }

 private:
  std::shared_ptr<store::Store> owner_;
  store::SQLiteStore& db_;
};

constexpr int kOwnedUsageQueue = 4096;

}  // namespace

void Server::buildTelemetryWriters() {
  store::SQLiteStore* db = store_ ? dynamic_cast<store::SQLiteStore*>(store_.get()) : nullptr;

  if (cfg_.UsageRecorder) {
    usage_ = cfg_.UsageRecorder;
  } else if (db) {
    ownedUsageRecorder_ = usage::NewAsyncRecorder(std::make_shared<storeUsageSink>(store_, *db), kOwnedUsageQueue);
    usage_ = ownedUsageRecorder_;
  } else {
    usage_ = std::make_shared<usage::NopRecorder>();
  }
  if (cfg_.UsageObserver) usage_ = std::make_shared<usage::ObservedRecorder>(usage_, cfg_.UsageObserver);
  // Without a task model the tagger labels by its leading-instruction rules
  // alone.
  usagetask::Options tagging;
  if (cfg_.TaskModel && cfg_.TaskModelReadiness) {
    tagging.Evaluator = cfg_.TaskModel;
    tagging.Ready = cfg_.TaskModelReadiness;
  }
  tagging.Record = [usage = usage_](domain::UsageEvent event) { usage->Record(event); };
  taskTagger_ = usagetask::New(std::move(tagging));

  if (cfg_.InferenceTrace) {
    inferenceTrace_ = cfg_.InferenceTrace;
    return;
  }
  inferencetrace::RecorderOptions opts;
  if (db) opts.Store = std::make_shared<storeTraceWriter>(store_, *db);
  opts.RetentionDays = static_cast<int>(inferenceTraceRetentionDays_);
  opts.Now = [clock = clock_] { return clock->now(); };
  opts.Async = cfg_.AsyncInferenceTrace;
  ownedInferenceTrace_ = inferencetrace::NewRecorder(std::move(opts));
  inferenceTrace_ = ownedInferenceTrace_;
}

bool Server::closeTelemetryWriters(const ctx::Context& c, std::vector<errs::Error>& failures) {
  bool stopped = true;
  // The tagger hands its queued events to the usage recorder, so it closes
  // first; one that has not finished may still hand events on.
  if (taskTagger_) {
    if (auto st = taskTagger_->Close(c); !st) {
      failures.push_back(errs::wrap(st.error(), "close usage task tagger"));
      stopped = false;
    }
  }
  if (ownedInferenceTrace_) {
    if (auto st = ownedInferenceTrace_->Close(c); !st) failures.push_back(errs::wrap(st.error(), "close inference traces"));
    stopped = stopped && ownedInferenceTrace_->Stopped();
  }
  if (ownedUsageRecorder_) {
    if (auto st = ownedUsageRecorder_->Close(c); !st) failures.push_back(errs::wrap(st.error(), "close usage recorder"));
    stopped = stopped && ownedUsageRecorder_->Stopped();
  }
  return stopped;
}

}  // namespace halyx::httpapi
