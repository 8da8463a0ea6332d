// Data protection of gateway requests: after the router resolved a request's
// target, decides whether the request is protected (its route pack path, its
// preset or its pool target asks for it), scans its texts under the effective
// policy, and forwards the redacted body, refuses the request, or fails
// closed when the scan cannot be trusted. Nothing of a refused request
// reaches a provider. At the end of the request the outcome is counted for
// the statistics and a conversation with findings is locked to this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/policy.h"
#include "internal/dataprotection/records.h"
#include "internal/dataprotection/stats_recorder.h"
#include "internal/domain/data_protection.h"
#include "internal/domain/route_decision_evidence.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/protection_session.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/types.h"
#include "internal/routesample/reservoir.h"
#include "internal/timex/timex.h"

namespace halyx::gatewayprotection {

inline constexpr std::string_view BackgroundHeader = "X-Quav-Halyx-Background";

// What data protection did with one request, as the route trace shows it.
using Evidence = domain::RouteDecisionDataProtection;

// The data-protection state of one gateway request; owned by the request.
struct State {
  // The body as the router produced it; never changes.
  std::string original;
  // The scan's (redacted, re-encoded) body; empty until a scan succeeded.
  std::string cleaned;
  // The body being forwarded now.
  std::string current;
  std::optional<dataprotection::Summary> summary;
  Evidence evidence;
  bool processorAttempted = false;
  // The answer's pseudonyms are turned back into the values they replaced.
  bool restorePseudonyms = false;
  std::string selectedTargetID;
  std::string privateTargetID;
  bool sampled = false;
  // A background request: scanned like any other, but not counted.
  bool statsSuppressed = false;
};

// A scan the Smart Routes step already ran on the body before the lane was
// chosen; reused when the resolution's body differs only in its model.
struct EarlyScan {
  std::string routePackSlug;
  std::string scannedBody;
  std::string cleaned;
  dataprotection::Summary summary;
  std::chrono::nanoseconds duration{0};
};

struct Deps {
  // The scanner (the detection model's manager); absent: every protected
  // request finds the processor unavailable.
  std::shared_ptr<dataprotection::Processor> Processor;
  // The effective policy of a request (and its route pack, may be null).
  std::function<dataprotection::Policy(const ctx::Context&, const domain::RoutePack*)> Policy;
  // Route samples of the packs that opt in; absent: none are offered.
  std::shared_ptr<routesample::Reservoir> Samples;
  // Locks a route decision's conversation to targets on this machine.
  std::function<void(const gateway::RouteDecision&)> LockConversation;
  // Where outcomes are counted; absent: nowhere.
  std::shared_ptr<dataprotection::StatsRecorder> Stats;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Moves a route pack request onto another model with the given body: the
  // alternate resolution when the router resolves it, the caller's model
  // list admits it and it can serve the endpoint now; nullopt otherwise.
  // Absent: no other target is ever available.
  std::function<std::optional<gateway::Resolution>(const http::Request&, std::string_view endpoint,
                                                   std::string_view upstreamPath, const gateway::Resolution& primary,
                                                   std::string_view modelID, std::string_view body)>
      Retarget;
  // A conversation locked to this machine must not move to a target that
  // could leave it: true once the request was refused.
  std::function<bool(http::ResponseWriter&, const http::Request&, const gateway::Resolution& primary,
                     const gateway::Resolution& alternate)>
      RefusePrivacyLocked;
};

// The request's input to apply().
struct Input {
  std::string_view endpoint;
  std::string_view upstreamPath;
  const EarlyScan* early = nullptr;
};

class Enforcer {
 public:
  explicit Enforcer(Deps deps);

  // Protects a resolved request. Returns false once it answered the request
  // (a refusal); resolution may get a new body. state is set whenever the
  // request is protected or went through a route pack.
  bool apply(http::ResponseWriter& w, const http::Request& r, const Input& in, gateway::Resolution& resolution,
             std::optional<State>& state);
  // Locks the conversation of a decision whose scan found something.
  void lockSensitiveRouteConversation(const gateway::Resolution& resolution, const State* state);
  // The end of the request: the lock again (with the final resolution) and
  // one statistics event.
  void finish(const gateway::Resolution& resolution, const State* state);
  // The route pack's fallback after the lane (primary) failed: the model to
  // resolve (the fallback, or the pack's private-data target) and the body
  // it receives under the fallback's own protection setting. nullopt stops;
  // a refusal is written on w when w is given. Without a state or a route
  // pack the fallback gets the attempt's body.
  std::optional<inferenceext::gatewayFallbackTarget> prepareFallback(http::ResponseWriter* w, const http::Request& r,
                                                                     const Input& in,
                                                                     const gateway::Resolution& primary,
                                                                     std::string_view fallbackID,
                                                                     std::string_view attemptBody, State* state);

 private:
  void offerSample(const gateway::Resolution& resolution, std::string_view endpoint, State& state,
                   std::string_view body);
  // A scan that failed: fails closed (answered on w when given) unless the
  // pack forwards the original for a missing processor; true: go on.
  bool scanFailed(http::ResponseWriter* w, const http::Request& r, const errs::Error& err, bool presetFlag,
                  const domain::RoutePackDataProtection* packDP, State& st);
  // A request with findings goes to the pack's private-data target, or to its
  // fallback when the target cannot take it and the pack allows that.
  bool routeToPrivateTarget(http::ResponseWriter& w, const http::Request& r, const Input& in,
                            gateway::Resolution& resolution, State& st, bool presetFlag,
                            const std::optional<domain::RoutePackFallbackDataProtection>& fallbackSetting);
  bool routeToFallback(http::ResponseWriter& w, const http::Request& r, const Input& in,
                       gateway::Resolution& resolution, State& st, bool presetFlag,
                       std::optional<domain::RoutePackFallbackDataProtection> fallbackSetting);
  std::shared_ptr<timex::Clock> clock_;
  Deps deps_;
};

// The gateway road's data-protection step over an enforcer: apply(), the
// conversation lock right after it, and on the session finish() when the
// request ends, the restore of pseudonyms when the policy asks, the
// fallback's preparation and the live view's reading.
using RoadStep = std::function<bool(http::ResponseWriter&, const http::Request&, std::string_view endpoint,
                                    std::string_view upstreamPath, gateway::Resolution&,
                                    inferenceext::gatewayProtectionSession&)>;
RoadStep roadStep(std::shared_ptr<Enforcer> enforcer);

// ---- the pieces, for the pipeline and tests

// The pack's protection setting for its fallback on the endpoint: the
// endpoint's own, else the general one (may be absent).
std::optional<domain::RoutePackFallbackDataProtection> fallbackProtectionSetting(const domain::RoutePack& pack,
                                                                                 std::string_view endpoint);
// (path protected, the fallback protection setting or absent) of the route
// pack path that serves the resolution.
std::pair<bool, std::optional<domain::RoutePackFallbackDataProtection>> routePackServingPathProtection(
    const gateway::Resolution& resolution, std::string_view endpoint);
// The body with the resolution's own "model" value written into it.
std::string bodyForResolution(const gateway::Resolution& resolution, std::string_view body);
// "1", "on", "yes" or "true", trimmed, any case.
bool backgroundMarkerValue(std::string_view raw);
bool backgroundRequestMarked(const http::Header& header);
// A timeout or a failure of the processor: never bypassed.
bool dataProtectionScanMustFailClosed(const errs::Error& err);
void writeDataProtectionHeaders(http::Header& header, const dataprotection::Summary& summary);
void writeDataProtectionBlocked(http::ResponseWriter& w, const http::Request& r,
                                const dataprotection::Summary& summary);
void writeDataProtectionScanError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);
// The outcome the statistics count for a finished request; empty: none.
std::optional<domain::DataProtectionStatEvent> statisticsEvent(const State& state, timex::Time now);

}  // namespace halyx::gatewayprotection
