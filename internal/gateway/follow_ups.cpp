// Smart Route follow-up modes: "switch" stays on the pinned lane unless the
// classifier sees a new task; "keep" stays on the first lane unless a switch
// is affordable. Both leave a lane that is gone, cannot serve, lacks a needed
// capability or could take a locked conversation off the machine.
#include <algorithm>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"

namespace halyx::gateway {

namespace {

constexpr std::string_view kFallbackPin = "@fallback:";

const domain::RoutePackRoute* find_lane(const domain::RoutePack& pack, std::string_view id) {
  auto it = std::find_if(pack.Routes.begin(), pack.Routes.end(),
                         [&](const domain::RoutePackRoute& r) { return r.ID == id; });
  return it == pack.Routes.end() ? nullptr : &*it;
}

}  // namespace

timex::Time Router::pinnedTurnDeadline(timex::Time request_deadline) const {
  const timex::Time d = timex::now() + pinnedTurnClassificationBudget;
  if (!request_deadline.is_zero() && request_deadline.before(d)) return request_deadline;
  return d;
}

errs::Result<Router::LaneResult> Router::classifySwitchingOnTaskChange(const ctx::Context& c, ConversationTurn& turn) {
  const domain::RoutePack& pack = *turn.pack;
  if (turn.pin.empty()) return reroute(c, turn, {"first_message", {}, std::nullopt, true});
  if (std::string_view(turn.pin).starts_with(kFallbackPin)) {
    return continueFromFallback(c, turn, std::string_view(turn.pin).substr(kFallbackPin.size()));
  }
  if (find_lane(pack, turn.pin) == nullptr) return reroute(c, turn, {"target_unavailable", {}, std::nullopt, true});
  auto pd = pinnedRoutePackDecision(c, turn.endpoint(), pack, turn.pin, true);
  if (!pd) return errs::fail(pd.error());
  if (*pd) {
    PinnedLane current = std::move(**pd);
    if (routeTargetLacksCapability(c, turn.endpoint(), current.modelID, current.snapshot, turn.shape)) {
      return reroute(c, turn, {"needs_capability", turn.pin, std::nullopt, true});
    }
    if (!turn.locked || !snapshotCanLeaveMachine(c, current.modelID, current.snapshot)) {
      return classifyPinnedTurn(c, turn, std::move(current));
    }
    return reroute(c, turn, {"privacy_lock", turn.pin, std::nullopt, true});
  }
  std::optional<PinnedLane> reserve;
  if (turn.locked) {
    auto r = lenientLastResort(c, turn.endpoint(), pack, turn.pin);
    if (!r) return errs::fail(r.error());
    reserve = std::move(*r);
  }
  return reroute(c, turn, {"target_unavailable", turn.pin, std::move(reserve), true});
}

errs::Result<Router::LaneResult> Router::continueFromFallback(const ctx::Context& c, ConversationTurn& turn,
                                                              std::string_view reason) {
  const std::string fallback = fallbackModelFor(*turn.pack, turn.endpoint());
  if (turn.locked && TargetCanLeaveMachine(c, fallback)) {
    return reroute(c, turn, {"privacy_lock", {}, std::nullopt, true});
  }
  if (routeTargetLacksCapability(c, turn.endpoint(), fallback, nullptr, turn.shape)) {
    return reroute(c, turn, {"needs_capability", {}, std::nullopt, true});
  }
  auto d = std::make_shared<RouteDecision>();
  d->RoutePackSlug = turn.pack->Slug;
  d->Fallback = true;
  d->Reason = std::string(reason);
  d->Pinned = true;
  return classifyPinnedTurn(c, turn, PinnedLane{fallback, nullptr, d});
}

errs::Result<Router::LaneResult> Router::classifyPinnedTurn(const ctx::Context& c, ConversationTurn& turn,
                                                            PinnedLane current) {
  auto keep = [&](std::string_view reason, timex::Duration duration) {
    current.decision->RouteReason = std::string(reason);
    return LaneResult{current.modelID, current.snapshot, current.decision, duration};
  };
  const timex::Duration zero(0);
  if (turn.shape.Continuation || turn.clearFollowUp()) return keep("follow_up", zero);
  turn.routeableText();
  if (turn.textErr || turn.text.empty()) return keep("follow_up", zero);
  if (!classifier_ || classifier_->Status(c) != RouterModelReady) return keep("router_unavailable", zero);
  auto capable = capableRoutes(c, turn, turn.pack->Routes, {});
  if (capable.empty()) return keep("same_choice", zero);

  RouteClassification rc;
  rc.endpoint = std::string(turn.endpoint());
  rc.pack = turn.pack.get();
  rc.routes = &capable;
  rc.text = turn.text;
  rc.deadline = pinnedTurnDeadline(turn.request->ClassificationDeadline);
  rc.strict = true;
  auto r = classifyRoutePackText(c, rc);
  // A failed classification keeps the pinned lane.
  if (!r) return keep("router_unavailable", zero);
  const timex::Duration duration = r->duration;
  if (r->decision->Fallback) {
    const std::string& reason = r->decision->Reason;
    if (reason == "no_route_matched") {
      if (current.decision->Fallback) return keep("same_choice", duration);
      auto saw = classifierSawEveryLane(c, turn, capable);
      if (!saw) return errs::fail(saw.error());
      if (*saw) return moveToFallback(c, turn, std::move(current), r->target, r->decision, duration);
      return keep("same_choice", duration);
    }
    if (reason == "route_unavailable" || reason == "gauge_capacity_constrained") return keep("same_choice", duration);
    return keep("router_unavailable", duration);
  }
  if (r->decision->SelectedRouteID == current.decision->SelectedRouteID) return keep("same_choice", duration);
  if (turn.locked && snapshotCanLeaveMachine(c, r->target, r->snapshot)) return keep("privacy_lock", duration);
  if (routeTargetTooSmall(c, turn.endpoint(), r->target, r->snapshot, turn.promptTokens)) {
    return keep("same_choice", duration);
  }
  r->decision->Switched = true;
  r->decision->RouteReason = "task_changed";
  return r;
}

errs::Result<Router::LaneResult> Router::moveToFallback(const ctx::Context& c, ConversationTurn& turn,
                                                        PinnedLane current, const std::string& fallback,
                                                        DecisionPtr classified, timex::Duration duration) {
  if (fallbackCanServe(c, fallback, turn.endpoint()) &&
      !routeTargetLacksCapability(c, turn.endpoint(), fallback, nullptr, turn.shape)) {
    if (turn.locked && TargetCanLeaveMachine(c, fallback)) {
      current.decision->RouteReason = "privacy_lock";
      return LaneResult{current.modelID, current.snapshot, current.decision, duration};
    }
    if (!routeTargetTooSmall(c, turn.endpoint(), fallback, nullptr, turn.promptTokens)) {
      classified->Switched = true;
      classified->RouteReason = "task_changed";
      return LaneResult{fallback, nullptr, classified, duration};
    }
  }
  current.decision->RouteReason = "same_choice";
  return LaneResult{current.modelID, current.snapshot, current.decision, duration};
}

errs::Result<bool> Router::classifierSawEveryLane(const ctx::Context& c, ConversationTurn& turn,
                                                  const std::vector<domain::RoutePackRoute>& capable) {
  if (capable.size() < turn.pack->Routes.size()) return false;
  auto compatible = compatibleRoutePackRoutes(c, capable, turn.endpoint());
  if (!compatible) return errs::fail(compatible.error());
  return compatible->size() == turn.pack->Routes.size();
}

errs::Result<Router::LaneResult> Router::classifyKeepingFirstLane(const ctx::Context& c, ConversationTurn& turn) {
  const domain::RoutePack& pack = *turn.pack;
  if (turn.pin.empty() || std::string_view(turn.pin).starts_with(kFallbackPin)) {
    return reroute(c, turn, {"first_message", {}, std::nullopt, false});
  }
  if (find_lane(pack, turn.pin) == nullptr) return reroute(c, turn, {"target_unavailable", {}, std::nullopt, false});
  auto pd = pinnedRoutePackDecision(c, turn.endpoint(), pack, turn.pin, false);
  if (!pd) return errs::fail(pd.error());
  if (!*pd) {
    std::optional<PinnedLane> reserve;
    if (turn.locked) {
      auto r = lenientLastResort(c, turn.endpoint(), pack, turn.pin);
      if (!r) return errs::fail(r.error());
      reserve = std::move(*r);
    }
    return reroute(c, turn, {"target_unavailable", {}, std::move(reserve), false});
  }
  PinnedLane pinned = std::move(**pd);
  if (routeTargetLacksCapability(c, turn.endpoint(), pinned.modelID, pinned.snapshot, turn.shape)) {
    return reroute(c, turn, {"needs_capability", turn.pin, std::nullopt, false});
  }
  if (turn.locked && snapshotCanLeaveMachine(c, pinned.modelID, pinned.snapshot)) {
    return reroute(c, turn, {"privacy_lock", turn.pin, std::nullopt, false});
  }
  auto keep = [&](std::string_view reason, timex::Duration duration) {
    pinned.decision->RouteReason = std::string(reason);
    return LaneResult{pinned.modelID, pinned.snapshot, pinned.decision, duration};
  };
  const bool consider = classifier_ && classifier_->Status(c) == RouterModelReady && lanePricer_ &&
                        laneSwitchPossible(c, turn.endpoint(), turn.promptTokens, pack, turn.pin, pinned.snapshot) &&
                        (turn.routeableText(), !turn.textErr && !turn.text.empty());
  if (consider) {
    auto capable = capableRoutes(c, turn, pack.Routes, {});
    RouteClassification rc;
    rc.endpoint = std::string(turn.endpoint());
    rc.pack = &pack;
    rc.routes = &capable;
    rc.text = turn.text;
    rc.deadline = turn.request->ClassificationDeadline;
    rc.strict = false;
    auto r = classifyRoutePackText(c, rc);
    if (r) {
      if (r->decision->Fallback || r->decision->SelectedRouteID == turn.pin) return keep("kept_first_model", r->duration);
      if (!laneSwitchAffordable(c, turn.endpoint(), turn.promptTokens, r->target, r->snapshot, pinned.snapshot)) {
        return keep("kept_first_model", r->duration);
      }
      if (turn.locked && snapshotCanLeaveMachine(c, r->target, r->snapshot)) return keep("privacy_lock", r->duration);
      r->decision->Switched = true;
      r->decision->RouteReason = "task_changed";
      return r;
    }
  }
  return keep("kept_first_model", timex::Duration(0));
}

errs::Result<std::optional<Router::PinnedLane>> Router::pinnedRoutePackDecision(const ctx::Context& c,
                                                                                std::string_view endpoint,
                                                                                const domain::RoutePack& pack,
                                                                                std::string_view route_id,
                                                                                bool strict) {
  const domain::RoutePackRoute* lane = find_lane(pack, route_id);
  if (lane == nullptr) return std::optional<PinnedLane>();
  auto ld = routePackLaneDecision(c, endpoint, pack, *lane, strict);
  if (!ld) return errs::fail(ld.error());
  if (!ld->decision) return std::optional<PinnedLane>();
  ld->decision->Pinned = true;
  return std::optional<PinnedLane>(PinnedLane{ld->target, ld->snapshot, ld->decision});
}

errs::Result<std::optional<Router::PinnedLane>> Router::lenientLastResort(const ctx::Context& c,
                                                                          std::string_view endpoint,
                                                                          const domain::RoutePack& pack,
                                                                          std::string_view route_id) {
  const domain::RoutePackRoute* lane = find_lane(pack, route_id);
  if (lane == nullptr) return std::optional<PinnedLane>();
  return lenientTarget(c, endpoint, pack, *lane);
}

errs::Result<std::optional<Router::PinnedLane>> Router::lenientTarget(const ctx::Context& c, std::string_view endpoint,
                                                                      const domain::RoutePack& pack,
                                                                      const domain::RoutePackRoute& route) {
  auto u = resolveUsableRouteTargetWithProvider(c, route.TargetModelID, endpoint);
  if (!u) return errs::fail(u.error());
  if (!u->usable) return std::optional<PinnedLane>();
  const auto* gauge = pack.Metadata.if_contains("gaugeCapacity");
  const bool capacity_routing = gauge != nullptr && gauge->is_bool() && gauge->get_bool();
  SnapshotPtr snapshot;
  if (u->provider && !capacity_routing) {
    snapshot = std::make_shared<const RouteTargetSnapshot>(RouteTargetSnapshot{std::move(u->model), u->provider});
  }
  auto d = std::make_shared<RouteDecision>();
  d->RoutePackSlug = pack.Slug;
  d->SelectedRouteID = route.ID;
  d->Pinned = true;
  return std::optional<PinnedLane>(PinnedLane{route.TargetModelID, std::move(snapshot), std::move(d)});
}

}  // namespace halyx::gateway
