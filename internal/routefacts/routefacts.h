// The request-time facts of Smart Route rules and guards that the gateway
// router cannot read from the turn itself: the caller's token labels and
// token use, the pack's and a target's spend this budget month, the
// conversation's tokens so far, the watched target's health and its pool's
// load, and the sensitive-data categories of a data-protection scan made
// before a lane is chosen. Each fact is gathered only when a condition reads
// it; a fact that cannot be had is left absent, which makes every condition on
// it false. Nothing here fails or holds up a request beyond a budget history
// read (at most 5 s).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/route_pack.h"
#include "internal/gateway/router.h"
#include "internal/routebudget/conversation.h"
#include "internal/routebudget/counters.h"
#include "internal/smartroute/facts.h"
#include "internal/timex/timex.h"

namespace halyx::routefacts {

// A target's health is read only when it was observed this recently.
inline constexpr std::chrono::seconds destinationFreshness{120};

// Who sent the request, as far as the facts need it.
struct Caller {
  // The client token's id; empty when the caller has none.
  std::string TokenID;
  std::vector<std::string> Labels;
  // Usage of this request is recorded (the settings do not switch it off).
  bool Counted = true;
};

// The observed state of one inference target.
struct DestinationSnapshot {
  // "rate_limited" while cooling down after a rate limit.
  std::string Target;
  double TokensPerSecond = 0;
  std::chrono::nanoseconds FirstOutputP95{0};
  double ErrorPenalty = 0;
  timex::Time CooldownUntil;
  // Zero when never observed.
  timex::Time LastObservedAt;
};

class DestinationStates {
 public:
  virtual ~DestinationStates() = default;
  virtual DestinationSnapshot Snapshot(std::string_view providerID, std::string_view modelID,
                                       std::string_view endpoint) = 0;
};

// Data protection's scan of a request body under a pack's policy.
struct ScanOutcome {
  std::string Cleaned;
  std::vector<std::string> Categories;
};
class ProtectionScanner {
 public:
  virtual ~ProtectionScanner() = default;
  virtual errs::Result<ScanOutcome> Scan(const ctx::Context& c, const domain::RoutePack& pack,
                                         std::string_view endpoint, std::string_view upstreamPath,
                                         std::string_view raw) = 0;
};

// The scan made before routing, kept for the request.
struct PreRouteScan {
  std::string packSlug;
  std::string body;
  std::string cleaned;
  std::vector<std::string> categories;
  std::chrono::nanoseconds duration{0};

  // This scan, when it serves a resolution of the same pack whose body
  // differs from the scanned one only in its "model"; null otherwise.
  const PreRouteScan* reusableFor(std::string_view resolvedPackSlug, std::string_view resolvedBody) const;
};

struct Options {
  std::shared_ptr<routebudget::Counters> Counters;
  std::shared_ptr<routebudget::ConversationTokens> Conversations;
  std::shared_ptr<DestinationStates> Destinations;
  // (busy, known) of an inference pool's admission line.
  std::function<std::pair<bool, bool>(std::string_view poolID)> PoolBusy;
  // Resolves "@pool/" targets.
  std::weak_ptr<gateway::Router> Router;
  std::shared_ptr<ProtectionScanner> Scanner;
  // The caller of the request whose context this is.
  std::function<Caller(const ctx::Context&)> CallerOf;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

// The facts source of one request; used by that request's task only.
class Source final : public gateway::RouteFactSource, public gateway::RouteGuardFactSource {
 public:
  Source(std::shared_ptr<const Options> options, Caller caller, const gateway::Request& request);

  void RouteFacts(const ctx::Context& c, const domain::RoutePack& pack, smartroute::FactSet needed,
                  smartroute::Facts& facts) override;
  void GuardFacts(const ctx::Context& c, const gateway::GuardFactsInput& input, smartroute::Facts& facts) override;

  // The scan for the pack, made once per pack; null without a scanner, for a
  // pack without data protection, or when the scan failed.
  const PreRouteScan* scanBeforeRouting(const ctx::Context& c, const domain::RoutePack& pack);

 private:
  std::shared_ptr<const Options> options_;
  Caller caller_;
  std::string endpoint_;
  std::string upstreamPath_;
  // The request's body; the request outlives its facts source.
  std::string_view raw_;
  std::function<gateway::RequestAffinity()> affinity_;
  std::unique_ptr<PreRouteScan> scan_;
};

// The spend and caller facts from the budget counters (no token: no caller facts).
void counterFacts(const Options& options, const ctx::Context& c, const domain::RoutePack& pack,
                  std::string_view tokenID, smartroute::FactSet needed, smartroute::Facts& facts);

// A quarter of the characters of the body's "system", "instructions", "input"
// and "messages" text.
int64_t affinityPromptTokens(std::string_view raw);

// The router's factory of facts sources, one per request.
gateway::RouteFactSourceFactory NewFactory(Options options);

}  // namespace halyx::routefacts
