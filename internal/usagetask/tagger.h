// Gives each successful chat-style usage event a task type before it is
// recorded: by fixed leading-instruction rules, from a per-process cache, or
// by asking the local decision model eight yes/no questions about the latest
// human message and taking the most probable task. The model is asked on one
// background task behind a small queue, so requests never wait for it; when
// it is missing, slow or failing, events are recorded without a task type (or
// with a rule label) and the model is left alone for a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "internal/ctx/ctx.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"
#include "internal/usagetask/decision.h"
#include "internal/usagetask/extract.h"

namespace halyx::usagetask {

using Duration = std::chrono::nanoseconds;

inline constexpr int defaultQueueSize = 32;
inline constexpr int defaultCacheSize = 4096;
inline constexpr Duration defaultTimeout = std::chrono::seconds(5);
inline constexpr Duration defaultPause = std::chrono::seconds(30);
// The store keeps task tagger names of at most this many bytes.
inline constexpr size_t maxTaggerBytes = 128;

// State of task tagging as the usage API reports it.
struct UsageTaskTagging {
  // "active" or "unavailable".
  std::string State;
  std::string Tagger;
  int64_t Tagged = 0;
  int64_t Reused = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;

  friend bool operator==(const UsageTaskTagging&, const UsageTaskTagging&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using U = UsageTaskTagging;
    return std::make_tuple(field("state", &U::State), field("tagger", &U::Tagger, omitempty),
                           field("tagged", &U::Tagged), field("reused", &U::Reused), field("skipped", &U::Skipped),
                           field("failed", &U::Failed));
  }
};

struct Options {
  std::shared_ptr<usagetask::Evaluator> Evaluator;
  Readiness Ready;
  // Receives every event exactly once; called from request tasks and from
  // the background task, so it must accept concurrent calls.
  std::function<void(domain::UsageEvent)> Record;
  // 0 or less: the defaults.
  int QueueSize = 0;
  int CacheSize = 0;
  Duration Timeout{0};
  Duration Pause{0};
  // The clock of the pause; absent: the system clock.
  std::function<timex::Time()> Now;
};

class Tagger {
 public:
  explicit Tagger(Options options);
  ~Tagger();
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  bool Active() const { return true; }
  // Tags or passes on the event without waiting; the event always reaches
  // the record function, exactly once.
  void Submit(std::string_view raw, domain::UsageEvent event);
  UsageTaskTagging Status() const;
  // Stops the model calls, records every queued event unlabelled and waits
  // for the background task.
  errs::Status Close(const ctx::Context& c);

 private:
  struct label {
    std::string task;
    double confidence = 0;
    std::string tagger;
  };
  struct job {
    domain::UsageEvent event;
    std::string raw;
    std::string tagger;
  };
  struct cacheEntry {
    std::string key;
    label value;
  };

  std::pair<bool, std::string> readiness() const;
  void run();
  domain::UsageEvent labelJob(job& j);
  std::string cacheKeyOf(const std::string& tagger, const std::string& text) const;
  bool cached(const std::string& key, label& out);
  void store(const std::string& key, label value);
  void record(domain::UsageEvent e) const {
    if (record_) record_(std::move(e));
  }

  std::shared_ptr<usagetask::Evaluator> evaluator_;
  Readiness ready_;
  std::function<void(domain::UsageEvent)> record_;
  Duration timeout_;
  Duration pause_;
  std::function<timex::Time()> now_;
  Questions questions_;
  std::atomic<int64_t> pausedUntil_{0};

  std::shared_mutex mu_;
  bool closed_ = false;

  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<job> jobs_;
  size_t queueSize_;
  bool queueClosed_ = false;
  bool done_ = false;

  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::string cacheKey_;
  size_t cacheSize_;
  std::mutex cacheMu_;
  std::list<cacheEntry> cacheList_;
  std::unordered_map<std::string, std::list<cacheEntry>::iterator> cache_;

  std::atomic<int64_t> tagged_{0};
  std::atomic<int64_t> reused_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> failed_{0};
  std::thread worker_;
};

std::unique_ptr<Tagger> New(Options options);

// The task table in its tie-break order: task name and question.
const std::vector<std::pair<std::string, std::string>>& textTasks();

}  // namespace halyx::usagetask
