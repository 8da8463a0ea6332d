// Admission of inference requests: whether a request may start now, must wait
// in a queue, or is refused at once, under a global limit, a per-client limit,
// a per-pool limit and a per-target limit of requests and tokens in flight.
//
// Waiting requests wait in fair queues: each queue group (a pool, or one
// direct target) serves its clients in round robin, and the groups are served
// in round robin. An admitted request holds a Lease until its response is
// finished; releasing it hands the slot to the next waiter. A short history of
// service times per group turns away requests whose expected wait is too long
// (with a retry hint), and a watchdog ends waits in queues that stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/inference_pool.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/inferenceadmission/clock.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::inferenceadmission {

using Duration = timex::Duration;

inline constexpr int DefaultGlobalMaxActive = 256;
inline constexpr int DefaultGlobalMaxPending = 2048;
inline constexpr int64_t DefaultMaxQueuedBodyBytes = 64LL << 20;
inline constexpr int DefaultTokenMaxConcurrent = 128;
inline constexpr int DefaultTokenMaxPending = 1024;
inline constexpr Duration DefaultQueueStallTimeout = std::chrono::seconds(60);
inline constexpr Duration DefaultMaxQueueWait = std::chrono::seconds(120);
inline constexpr Duration minBusyRetryAfter = std::chrono::seconds(1);
inline constexpr Duration maxBusyRetryAfter = std::chrono::seconds(60);
inline constexpr int serviceSamplesForEstimate = 3;
inline constexpr size_t maxGroupHistory = 1024;

inline const errs::Error& ErrClientLimit = errs::sentinel("inference client limit exceeded");
inline const errs::Error& ErrPoolSaturated = errs::sentinel("inference pool saturated");
inline const errs::Error& ErrQueueTimeout = errs::sentinel("inference queue timeout");
inline const errs::Error& ErrBusy = errs::sentinel("inference target busy");

// The refusal of a request whose expected wait is too long. Errors carrying
// it match ErrBusy; read it with errs::as<BusyError>.
struct BusyError {
  Duration EstimatedWait{0};
  Duration RetryAfter{0};
  std::string Error() const { return ErrBusy.message(); }
};

struct Options {
  // 0 or less: DefaultGlobalMaxActive.
  int GlobalMaxActive = 0;
  // 0 or less: DefaultGlobalMaxPending.
  int GlobalMaxPending = 0;
  // 0 or less: DefaultMaxQueuedBodyBytes.
  int64_t MaxQueuedBodyBytes = 0;
  // 0 or less: DefaultQueueStallTimeout.
  Duration StallTimeout{0};
  // The clock the coordinator reads and waits on; absent: the system clock.
  std::shared_ptr<Clock> Now;
};

struct Request {
  // The client (the access token's id); empty counts as "bootstrap".
  std::string ClientID;
  // MaxConcurrentRequests and MaxPendingRequests are used (0 or less: 128 and 1024).
  domain::TokenLimits Limits;
  // Set for a pool request.
  std::string PoolID;
  domain::InferenceQueuePolicy PoolPolicy;
  int64_t MaxPoolActive = 0;
  // Set for a direct request.
  std::string TargetID;
  int64_t MaxTargetActive = 0;
  // The request's token cost and the target's token budget.
  int64_t Cost = 0;
  int64_t MaxTargetCost = 0;
  Duration MaxWait{0};
  // Size of the request body; negative counts as 0.
  int64_t BodyBytes = 0;
  // When the request reached the gateway; zero means now.
  timex::Time StartedAt;
  // Called once when the request is put into a queue.
  std::function<void()> OnQueued;
  // Called once when a lease is handed back: 0 for immediate admission, else
  // the lease's queue duration.
  std::function<void(Duration)> OnAdmitted;
};

struct PoolStats {
  std::string PoolID;
  int64_t ActiveRequests = 0;
  int64_t PendingRequests = 0;
  int64_t MaxActive = 0;

  friend bool operator==(const PoolStats&, const PoolStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = PoolStats;
    return std::make_tuple(field("poolId", &P::PoolID), field("activeRequests", &P::ActiveRequests),
                           field("pendingRequests", &P::PendingRequests), field("maxActive", &P::MaxActive));
  }
};

struct TargetStats {
  std::string TargetID;
  int64_t ActiveRequests = 0;
  int64_t PendingRequests = 0;
  int64_t MaxActive = 0;
  int64_t ActiveTokens = 0;
  int64_t MaxTokens = 0;

  friend bool operator==(const TargetStats&, const TargetStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = TargetStats;
    return std::make_tuple(field("targetId", &T::TargetID), field("activeRequests", &T::ActiveRequests),
                           field("pendingRequests", &T::PendingRequests), field("maxActive", &T::MaxActive),
                           field("activeTokens", &T::ActiveTokens, omitempty),
                           field("maxTokens", &T::MaxTokens, omitempty));
  }
};

struct Stats {
  int64_t ActiveRequests = 0;
  int64_t PendingRequests = 0;
  int64_t QueuedBodyBytes = 0;
  std::vector<PoolStats> Pools;
  std::vector<TargetStats> Targets;

  friend bool operator==(const Stats&, const Stats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = Stats;
    return std::make_tuple(field("activeRequests", &S::ActiveRequests), field("pendingRequests", &S::PendingRequests),
                           field("queuedBodyBytes", &S::QueuedBodyBytes), field("pools", &S::Pools),
                           field("targets", &S::Targets));
  }
};

class Coordinator;

// An admitted request. Copies share one lease; the default value is an absent
// lease on which every operation does nothing. Release exactly once when the
// response is finished (later calls do nothing). The coordinator must outlive
// its leases.
class Lease {
 public:
  Lease() = default;
  explicit operator bool() const { return state_ != nullptr; }

  bool Queued() const;
  Duration WaitDuration() const;
  Duration QueueDuration() const;
  // Records progress of the response; called on every non-empty write to the
  // client, it takes the coordinator's lock at most once a progress interval.
  void Progress() const;
  void Release() const;

 private:
  friend class Coordinator;
  struct State {
    Coordinator* coordinator = nullptr;
    std::string clientID;
    std::string groupID;
    int64_t cost = 0;
    bool queued = false;
    Duration queueDuration{0};
    Duration waitDuration{0};
    timex::Time activatedAt;
    std::atomic<int64_t> lastProgress{0};
    std::once_flag once;
  };
  explicit Lease(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Coordinator {
 public:
  explicit Coordinator(Options options = {});
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Blocks until the request is admitted, refused, timed out or cancelled.
  errs::Result<Lease> Acquire(const ctx::Context& c, Request request);
  inferenceadmission::Stats Stats() const;
  // (busy, known): whether a pool's group has waiters or is at its running
  // limit; known is false for an empty pool id or when no group exists for it.
  std::pair<bool, bool> PoolBusy(std::string_view poolID) const;

 private:
  friend class Lease;
  struct tokenState {
    int64_t active = 0;
    int64_t pending = 0;
  };
  struct groupHistory {
    Duration serviceTime{0};
    int samples = 0;
    timex::Time touched;
  };
  struct admissionResult {
    Lease lease;
    errs::Error err;
  };
  struct waitState {
    std::shared_ptr<WaitPoint> wp = std::make_shared<WaitPoint>();
    // Guarded by wp->mu.
    std::optional<admissionResult> result;
    bool contextDone = false;
  };
  struct waiter {
    Request request;
    std::string groupID;
    timex::Time queuedAt;
    timex::Time deadline;
    std::shared_ptr<waitState> state = std::make_shared<waitState>();
  };
  using waiterPtr = std::shared_ptr<waiter>;
  struct groupState {
    std::string id;
    std::string poolID;
    int64_t active = 0;
    int64_t pending = 0;
    int64_t maxActive = 0;
    int64_t maxPending = 0;
    int64_t perClient = 0;
    int64_t activeCost = 0;
    int64_t maxCost = 0;
    Duration waitTimeout{0};
    Duration maxWait{0};
    timex::Time lastProgress;
    std::unordered_map<std::string, std::deque<waiterPtr>> queues;
    std::vector<std::string> clientOrder;
    std::string lastClient;
  };

  static std::string groupKey(const Request& r);
  groupState& groupLocked(const Request& r);
  tokenState& tokenLocked(const std::string& client) { return tokens_[client]; }
  int64_t runningLimit(const Request& r) const;
  int64_t waitingLimit(const Request& r) const;
  static bool costFits(const groupState& g, int64_t cost);
  errs::Error busyLocked(const groupState& g) const;
  Lease activateLocked(groupState& g, tokenState& client, timex::Time now, bool queued, const Request& r,
                       timex::Time queuedAt);
  void scheduleLocked(timex::Time now);
  waiterPtr nextWaiterLocked(groupState& g, timex::Time now);
  void removeQueuedLocked(groupState& g, const waiterPtr& w, std::deque<waiterPtr>& queue, size_t index);
  bool cancelWaiter(const waiterPtr& w);
  std::optional<Duration> stillWaiting(const waiterPtr& w);
  void cleanupLocked(const std::string& client, const std::string& group);
  void release(Lease::State& lease);
  void progress(Lease::State& lease);
  static void deliver(const waiterPtr& w, admissionResult r);
  static admissionResult take(const waiterPtr& w);

  mutable std::mutex mu_;
  std::shared_ptr<Clock> now_;
  Duration stallTimeout_;
  Duration progressInterval_;
  int64_t globalMaxActive_;
  int64_t globalMaxPending_;
  int64_t maxQueuedBodyBytes_;
  int64_t globalActive_ = 0;
  int64_t globalPending_ = 0;
  int64_t queuedBodyBytes_ = 0;
  std::unordered_map<std::string, tokenState> tokens_;
  std::unordered_map<std::string, std::unique_ptr<groupState>> groups_;
  std::unordered_map<std::string, groupHistory> history_;
  std::vector<std::string> groupOrder_;
  std::string lastGroup_;
};

std::unique_ptr<Coordinator> New(Options options = {});

}  // namespace halyx::inferenceadmission
