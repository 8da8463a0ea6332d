// The in-memory record behind the Smart Route live view: requests in flight
// per route pack, the decisions of the last window (2 minutes, at most 4096),
// and the counts, rates and percentiles derived from them. Every change is
// published on the event ring; activity events are published under the
// recorder's lock, so the lock order is recorder, then ring.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/route_pack.h"
#include "internal/gateway/router.h"
#include "internal/routetrace/ring.h"

namespace halyx::routetrace {

inline constexpr size_t maxRetainedDecisions = 4096;
inline constexpr std::chrono::minutes defaultWindow{2};
inline constexpr std::chrono::seconds minimumRateSpan{10};

struct RecorderOptions {
  std::shared_ptr<EventRing> Events;
  timex::Duration Window{0};
  std::shared_ptr<timex::Clock> Now;
};

// What the gateway reports of one Smart Route decision.
using Observation = gateway::RouteObservation;

struct Rates {
  double DecisionsPerMinute = 0;
  double FallbacksPerMinute = 0;
  int64_t ClassifyP95MS = 0;
};

struct SmartRouteDataProtectionStatus {
  int64_t Checked = 0, PrivateData = 0, Cleaned = 0, Blocked = 0, PrivateTarget = 0, FallbackOriginal = 0,
          ProcessorFailuresContinued = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = SmartRouteDataProtectionStatus;
    return std::make_tuple(field("checked", &D::Checked), field("privateData", &D::PrivateData),
                           field("cleaned", &D::Cleaned), field("blocked", &D::Blocked),
                           field("privateTarget", &D::PrivateTarget), field("fallbackOriginal", &D::FallbackOriginal),
                           field("processorFailuresContinued", &D::ProcessorFailuresContinued));
  }
};

struct SmartRouteLaneStatus {
  std::string RouteID, Name, TargetModelID;
  int64_t Decisions = 0;
  double Share = 0;
  timex::Time LastDecidedAt;
  SmartRouteDataProtectionStatus DataProtection;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using L = SmartRouteLaneStatus;
    return std::make_tuple(field("routeId", &L::RouteID), field("name", &L::Name),
                           field("targetModelId", &L::TargetModelID), field("decisions", &L::Decisions),
                           field("share", &L::Share), field("lastDecidedAt", &L::LastDecidedAt, jsonx::omitzero),
                           field("dataProtection", &L::DataProtection));
  }
};

struct SmartRouteRuleStatus {
  std::string RuleID, Name, TargetModelID;
  int64_t Decisions = 0, Skipped = 0;
  timex::Time LastDecidedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = SmartRouteRuleStatus;
    return std::make_tuple(field("ruleId", &R::RuleID), field("name", &R::Name),
                           field("targetModelId", &R::TargetModelID, omitempty), field("decisions", &R::Decisions),
                           field("skipped", &R::Skipped), field("lastDecidedAt", &R::LastDecidedAt, jsonx::omitzero));
  }
};

struct FallbackReasonCount {
  std::string Reason;
  int64_t Count = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("reason", &FallbackReasonCount::Reason),
                           jsonx::field("count", &FallbackReasonCount::Count));
  }
};

struct SmartRoutePackStatus {
  std::string Slug, Name;
  bool Enabled = false;
  std::string FallbackModelID;
  int64_t ActiveRequests = 0, Decisions = 0, Fallbacks = 0, PinnedDecisions = 0, SwitchedDecisions = 0,
          NoKeyDecisions = 0, RouterUnavailableDecisions = 0, ClassifyP50MS = 0, ClassifyP95MS = 0;
  std::vector<SmartRouteLaneStatus> Lanes;
  int64_t RuleDecisions = 0;
  std::vector<SmartRouteRuleStatus> Rules;
  std::vector<FallbackReasonCount> FallbackReasons;
  timex::Time LastDecidedAt;
  SmartRouteDataProtectionStatus DataProtection;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = SmartRoutePackStatus;
    return std::make_tuple(
        field("slug", &P::Slug), field("name", &P::Name), field("enabled", &P::Enabled),
        field("fallbackModelId", &P::FallbackModelID, omitempty), field("activeRequests", &P::ActiveRequests),
        field("decisions", &P::Decisions), field("fallbacks", &P::Fallbacks),
        field("pinnedDecisions", &P::PinnedDecisions), field("switchedDecisions", &P::SwitchedDecisions),
        field("noKeyDecisions", &P::NoKeyDecisions), field("routerUnavailableDecisions", &P::RouterUnavailableDecisions),
        field("classifyP50Ms", &P::ClassifyP50MS), field("classifyP95Ms", &P::ClassifyP95MS),
        field("lanes", &P::Lanes), field("ruleDecisions", &P::RuleDecisions), field("rules", &P::Rules, omitempty),
        field("fallbackReasons", &P::FallbackReasons, omitempty),
        field("lastDecidedAt", &P::LastDecidedAt, jsonx::omitzero), field("dataProtection", &P::DataProtection));
  }
};

struct SmartRouteLiveStatus {
  std::string Object = "quav.halyx.smart_route_live";
  std::string RouterModelStatus;
  int64_t WindowSeconds = 0, ActiveRequests = 0, Decisions = 0, Fallbacks = 0, PinnedDecisions = 0,
          SwitchedDecisions = 0, NoKeyDecisions = 0, RouterUnavailableDecisions = 0, RuleDecisions = 0;
  double DecisionsPerMinute = 0;
  int64_t ClassifyP50MS = 0, ClassifyP95MS = 0;
  std::vector<SmartRoutePackStatus> Packs;
  std::vector<RouteDecisionEvent> RecentDecisions;
  timex::Time ObservedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = SmartRouteLiveStatus;
    return std::make_tuple(
        field("object", &S::Object), field("routerModelStatus", &S::RouterModelStatus),
        field("windowSeconds", &S::WindowSeconds), field("activeRequests", &S::ActiveRequests),
        field("decisions", &S::Decisions), field("fallbacks", &S::Fallbacks),
        field("pinnedDecisions", &S::PinnedDecisions), field("switchedDecisions", &S::SwitchedDecisions),
        field("noKeyDecisions", &S::NoKeyDecisions), field("routerUnavailableDecisions", &S::RouterUnavailableDecisions),
        field("ruleDecisions", &S::RuleDecisions), field("decisionsPerMinute", &S::DecisionsPerMinute),
        field("classifyP50Ms", &S::ClassifyP50MS), field("classifyP95Ms", &S::ClassifyP95MS),
        field("packs", &S::Packs), field("recentDecisions", &S::RecentDecisions, omitempty),
        field("observedAt", &S::ObservedAt));
  }
};

// Nearest rank: 0 without samples.
int64_t percentile(std::vector<int64_t> samples, double fraction);

class Recorder;

// One request in flight; End acts once.
class Activity {
 public:
  void End();

 private:
  friend class Recorder;
  Activity(std::shared_ptr<Recorder> recorder, std::string slug)
      : recorder_(std::move(recorder)), slug_(std::move(slug)) {}
  std::shared_ptr<Recorder> recorder_;
  std::string slug_;
  std::once_flag once_;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> New(RecorderOptions options = {});

  // Nothing for an empty slug.
  std::unique_ptr<Activity> Start(std::string_view slug);
  // Ignored without a pack slug.
  void Observe(const Observation& observation);
  // The counts of the window for the given packs, in their order.
  SmartRouteLiveStatus Status(const std::vector<domain::RoutePack>& packs, std::string_view router_model_status);
  // The "decision" events of the window, newest first.
  std::vector<RouteDecisionEvent> RecentDecisions(int limit);
  Rates CurrentRates();
  const std::shared_ptr<EventRing>& Events() const { return events_; }
  timex::Duration Window() const { return window_; }

 private:
  friend class Activity;
  explicit Recorder(RecorderOptions options);
  struct decision {
    timex::Time at;
    std::string packSlug;
    std::string routeID;
    bool fallback = false;
    std::string fallbackReason;
    int64_t classifyMS = 0;
    bool classified = false;
    std::optional<domain::RouteDecisionDataProtection> dataProtection;
    std::string affinity;
    std::string routeReason;
    std::string ruleID;
    std::string skippedRuleID;
  };
  void end(const std::string& slug);
  void evictLocked(timex::Time now);
  double observedMinutesLocked(timex::Time now) const;
  void publishActivityLocked(const std::string& slug);
  SmartRoutePackStatus packStatus(const domain::RoutePack& pack, const std::vector<const decision*>& decisions,
                                  int64_t active) const;

  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> activeByPack_;
  int64_t activeTotal_ = 0;
  std::vector<decision> decisions_;
  size_t head_ = 0;
  size_t count_ = 0;
  timex::Time capTrimmedAt_;
  std::shared_ptr<EventRing> events_;
  timex::Duration window_;
  std::shared_ptr<timex::Clock> now_;
  timex::Time startedAt_;
};

}  // namespace halyx::routetrace
