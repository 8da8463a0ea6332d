// The live view of Smart Routes: one snapshot of the recorder's window, and
// a server-sent event stream of the same events that a client can resume
// with the last event id it saw.
#include <string>

#include "internal/httpapi/envelope.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr int smartRouteRecentDecisionLimit = 40;

errs::Status write_event(http::ResponseWriter& w, const routetrace::RouteDecisionEvent& e) {
  std::string out;
  if (!e.ID.empty()) out += "id: " + e.ID + "\n";
  out += "event: " + e.Type + "\ndata: " + jsonx::encode(e) + "\n\n";
  if (auto st = w.write(out); !st) return st;
  return w.flush();
}

routetrace::RouteDecisionEvent snapshot_required(timex::Time now) {
  routetrace::RouteDecisionEvent e;
  e.Type = "snapshot_required";
  e.ObservedAt = now;
  return e;
}

}  // namespace

std::string RoutePackAPI::routeClassifierStatus(const ctx::Context& c) {
  std::string status = deps_.RouterStatus ? deps_.RouterStatus(c) : std::string();
  return status.empty() ? std::string("missing") : status;
}

errs::Result<routetrace::SmartRouteLiveStatus> RoutePackAPI::smartRouteLiveStatus(const ctx::Context& c) {
  auto packs = deps_.Store->ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  auto status = deps_.Recorder->Status(*packs, routeClassifierStatus(c));
  status.RecentDecisions = deps_.Recorder->RecentDecisions(smartRouteRecentDecisionLimit);
  return status;
}

void RoutePackAPI::getSmartRouteLive(http::ResponseWriter& w, http::Request& r) {
  auto status = smartRouteLiveStatus(r.context);
  if (!status) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load Smart Route activity.");
    return;
  }
  httpapi::writeJSON(w, 200, *status);
}

void RoutePackAPI::streamSmartRouteDecisions(http::ResponseWriter& w, http::Request& r) {
  std::string cursor(textfmt::trim_space(r.header.get("Last-Event-ID")));
  auto sub = deps_.Recorder->Events()->Subscribe(cursor);
  std::optional<routetrace::SmartRouteLiveStatus> snapshot;
  if (!sub->SnapshotRequired && cursor.empty()) {
    auto status = smartRouteLiveStatus(r.context);
    if (!status) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to open the Smart Route stream.");
      return;
    }
    snapshot = std::move(*status);
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  w.write_header(200);
  if (sub->SnapshotRequired) {
    if (!write_event(w, snapshot_required(deps_.Clock->now()))) return;
  } else if (snapshot) {
    routetrace::RouteDecisionEvent e;
    e.Type = "snapshot";
    e.Snapshot.text = jsonx::encode(*snapshot);
    e.ObservedAt = snapshot->ObservedAt;
    if (!write_event(w, e)) return;
  }
  for (const auto& e : sub->Replay) {
    if (!write_event(w, e)) return;
  }
  auto next_tick = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(deps_.KeepAlive);
  for (;;) {
    routetrace::RouteDecisionEvent e;
    switch (sub->Events->Pop(r.context, next_tick, e)) {
      case routetrace::EventQueue::Wait::Event:
        if (!write_event(w, e)) return;
        break;
      case routetrace::EventQueue::Wait::Closed:
        (void)write_event(w, snapshot_required(deps_.Clock->now()));
        return;
      case routetrace::EventQueue::Wait::Timeout:
        if (!w.write(": keep-alive\n\n") || !w.flush()) return;
        next_tick += std::chrono::duration_cast<ctx::Clock::duration>(deps_.KeepAlive);
        break;
      case routetrace::EventQueue::Wait::Done:
        return;
    }
  }
}

}  // namespace halyx::routepackapi

namespace halyx::routepackapi {

namespace {

gateway::RouteObservation observation_of(std::string_view endpoint, const gateway::RouteDecision& d) {
  gateway::RouteObservation o;
  o.RouteID = d.SelectedRouteID;
  o.Endpoint = std::string(endpoint);
  o.Fallback = d.Fallback;
  o.FallbackReason = d.Reason;
  o.ClassifyDuration = d.ClassifyDuration;
  o.Affinity = d.AffinityOutcome();
  o.RouteReason = d.RouteReason;
  o.RuleID = d.RuleID;
  o.RuleName = d.RuleName;
  o.SkippedRuleID = d.SkippedRuleID;
  o.SkippedRuleName = d.SkippedRuleName;
  o.GuardID = d.GuardID;
  o.GuardName = d.GuardName;
  return o;
}

}  // namespace

void observeFinalRouteDecision(routetrace::Recorder& recorder, std::string_view endpoint,
                               const gateway::Resolution& resolution, std::string_view selectedTargetID,
                               const domain::RouteDecisionDataProtection* evidence) {
  if (!resolution.RoutePack || !resolution.RouteDecision) return;
  gateway::RouteObservation o = observation_of(endpoint, *resolution.RouteDecision);
  o.RoutePackSlug = resolution.RoutePack->Slug;
  o.TargetModelID = selectedTargetID.empty() ? resolution.Model.ID : std::string(selectedTargetID);
  if (resolution.Model.ID != o.TargetModelID) o.FinalTargetModelID = resolution.Model.ID;
  o.DataProtection = evidence;
  recorder.Observe(o);
}

void observeFailedRouteDecision(routetrace::Recorder& recorder, std::string_view endpoint,
                                const gateway::EndpointNotSupportedError& err) {
  if (err.RoutePackSlug.empty() || !err.RouteDecision) return;
  gateway::RouteObservation o = observation_of(endpoint, *err.RouteDecision);
  o.RoutePackSlug = err.RoutePackSlug;
  o.TargetModelID = err.ModelID;
  recorder.Observe(o);
}

}  // namespace halyx::routepackapi
