// The route classifier the gateway uses: another classifier wrapped so that a
// slow, failing or overloaded router model neither holds up nor multiplies
// requests. The same question within a minute is answered from a cache; one
// running classification is shared by every caller of the same question; at
// most 32 run at once; after 3 consecutive backend failures a circuit breaker
// refuses new questions for 10 s and then lets one probe through.
//
// A classification runs on a task of its own under a context detached from
// its callers (60 s): when every caller has given up, it still finishes, and
// its answer is cached for the next caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/concurrency/bounded.h"
#include "internal/domain/route_pack.h"
#include "internal/smartroute/classifier.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::smartroute {

inline constexpr int DefaultBreakerFailureThreshold = 3;
inline constexpr std::chrono::seconds DefaultBreakerCooldown{10};
inline constexpr std::chrono::seconds DefaultResultCacheTTL{60};
inline constexpr int DefaultResultCacheSize = 512;
inline constexpr std::chrono::seconds DefaultInFlightTimeout{60};
inline constexpr int DefaultMaxInFlight = 32;

// Zero or negative values take the defaults.
struct ResilientOptions {
  int FailureThreshold = 0;
  std::chrono::nanoseconds Cooldown{0};
  std::chrono::nanoseconds ResultTTL{0};
  int ResultCacheSize = 0;
  std::chrono::nanoseconds InFlightTimeout{0};
  int MaxInFlight = 0;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

class ResilientClassifier final : public Classifier {
 public:
  ResilientClassifier(std::shared_ptr<Classifier> inner, ResilientOptions options);
  // Closes.
  ~ResilientClassifier() override;

  errs::Result<ClassificationResult> Classify(const ctx::Context& c, const ClassificationRequest& request) override;
  // The inner classifier's status, unchanged.
  RouterModelStatus Status(const ctx::Context& c) override;
  domain::SmartRouteClassifierBreaker BreakerState();
  // Ends the running classifications and waits for their tasks.
  void Close();

 private:
  using Key = std::array<uint8_t, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    ClassificationResult result;
    timex::Time expires;
  };
  struct Running;
  struct Admission {
    bool admitted = false;
    bool probe = false;
  };

  Admission admitLocked(timex::Time now);
  void storeLocked(const Key& key, const ClassificationResult& result, timex::Time now);
  void recordBackendFailureLocked(std::string_view reason, timex::Time now);
  void clearFailuresLocked();
  void runClassification(const std::shared_ptr<Running>& run, const ClassificationRequest& request);
  errs::Result<ClassificationResult> waitForClassification(const ctx::Context& c, const std::shared_ptr<Running>& run);

  const std::shared_ptr<Classifier> inner_;
  const int failureThreshold_;
  const std::chrono::nanoseconds cooldown_;
  const std::chrono::nanoseconds resultTTL_;
  const size_t cacheSize_;
  const std::chrono::nanoseconds inFlightTimeout_;
  const std::shared_ptr<timex::Clock> now_;

  std::mutex mu_;
  int failures_ = 0;
  std::string lastFailure_;
  timex::Time openUntil_;
  bool probing_ = false;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> entries_;
  std::unordered_map<Key, std::shared_ptr<Running>, KeyHash> inFlight_;
  concurrency::CountingSemaphore slots_;
  // Last: classification tasks end before the state above goes away.
  taskgroup::Group tasks_;
};

// The resilient classifier around inner with the options; null without inner.
std::shared_ptr<ResilientClassifier> NewResilientClassifier(std::shared_ptr<Classifier> inner,
                                                            ResilientOptions options);

}  // namespace halyx::smartroute
