// Smart Route lane resolution: which lane, or the pack's fallback, serves one
// turn of one conversation, and how that choice was made.
#include <algorithm>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

namespace {

std::shared_ptr<RouteDecision> fallback_decision(std::string_view slug, std::string_view reason,
                                                 std::string_view route_reason = {}) {
  auto d = std::make_shared<RouteDecision>();
  d->RoutePackSlug = std::string(slug);
  d->Fallback = true;
  d->Reason = std::string(reason);
  d->RouteReason = std::string(route_reason);
  return d;
}

// The turn's rule annotations: the "router" rule that sent it to the
// classifier and the first matching rule whose target could not serve.
void annotate(RouteDecision* d, const domain::RoutePackRule* router, const domain::RoutePackRule* skipped) {
  if (d == nullptr) return;
  if (router != nullptr && d->RuleID.empty()) {
    d->RuleID = router->ID;
    d->RuleName = router->Name;
  }
  if (skipped != nullptr && skipped->ID != d->RuleID && d->SkippedRuleID.empty()) {
    d->SkippedRuleID = skipped->ID;
    d->SkippedRuleName = skipped->Name;
  }
}

}  // namespace

std::string Router::fallbackModelFor(const domain::RoutePack& pack, std::string_view endpoint) const {
  if (auto it = pack.EndpointFallbackModelIDs.find(std::string(endpoint)); it != pack.EndpointFallbackModelIDs.end()) {
    std::string_view t = textfmt::trim_space(it->second);
    if (!t.empty()) return std::string(t);
  }
  return pack.FallbackModelID;
}

errs::Result<Router::LaneResult> Router::routePackTargetModelID(const ctx::Context& c, const Request& request,
                                                                const std::shared_ptr<const domain::RoutePack>& pack,
                                                                std::string_view body) {
  ConversationTurn turn;
  turn.request = &request;
  turn.pack = pack;
  turn.body = body;
  turn.mode = domain::EffectiveFollowUps(pack->FollowUps);
  turn.shape = InspectTurn(request.Endpoint, body);
  auto r = classifyRoutePackTarget(c, turn);
  if (!r) return r;
  if (!r->decision) r->decision = fallback_decision(pack->Slug, "classifier_unavailable");
  RouteDecision& d = *r->decision;
  d.Identified = !turn.affinityOnce().Key.empty();
  d.ClassifyDuration = r->duration;
  d.TargetID = r->target;
  return r;
}

errs::Result<Router::LaneResult> Router::classifyRoutePackTarget(const ctx::Context& c, ConversationTurn& turn) {
  if (!turn.pack->Rules.empty()) gatherRuleFacts(c, turn);
  auto r = routeConversationTurn(c, turn);
  if (!r || turn.pack->Guards.empty()) return r;
  auto guarded = applyGuards(c, turn, r->target, r->snapshot, r->decision.get());
  if (!guarded) return errs::fail(guarded.error());
  r->target = std::move(guarded->first);
  r->snapshot = std::move(guarded->second);
  return r;
}

errs::Result<Router::LaneResult> Router::routeConversationTurn(const ctx::Context& c, ConversationTurn& turn) {
  if (turn.mode == domain::RoutePackFollowUpsEach) return classifyUnpinned(c, turn, "per_message");
  const RequestAffinity& aff = turn.affinityOnce();
  if (aff.Key.empty()) return classifyUnpinned(c, turn, "no_conversation");
  const domain::RoutePack& pack = *turn.pack;
  turn.scope = pack.Slug;
  turn.scope.push_back('\0');
  turn.scope.append(turn.endpoint());
  turn.key = aff.Key;
  turn.owner = aff.Owner;
  turn.promptTokens = aff.PromptTokens;

  auto lock = privacyLocks_.state(pack.Slug, turn.key);
  turn.locked = lock.locked;
  auto pin = lanePins_.lookup(turn.scope, turn.key);
  turn.storedPin = pin.value_or("");
  turn.pin = turn.storedPin;
  // The lock restores the lane after the pin expired.
  if (!pin && turn.locked) turn.pin = lock.lane;

  auto outcome = matchRules(c, turn);
  if (!outcome) return errs::fail(outcome.error());
  const domain::RoutePackRule* pinned_rule = ruleRouteOfPin(turn, *outcome);

  errs::Result<LaneResult> r = LaneResult{};
  if (outcome->target) {
    auto stay = moveOntoRuleRoute(c, turn, *outcome->target, pinned_rule);
    if (!stay) return errs::fail(stay.error());
    if (*stay) {
      (*stay)->decision->RouteReason = "kept_first_model";
      r = LaneResult{(*stay)->modelID, (*stay)->snapshot, (*stay)->decision, timex::Duration(0)};
    } else {
      r = LaneResult{outcome->target->modelID, outcome->target->snapshot, outcome->target->decision,
                     timex::Duration(0)};
    }
  } else if (pinned_rule != nullptr) {
    r = continueOnRuleRoute(c, turn, *pinned_rule);
  } else if (turn.mode == domain::RoutePackFollowUpsKeep) {
    r = classifyKeepingFirstLane(c, turn);
  } else {
    r = classifySwitchingOnTaskChange(c, turn);
  }
  if (!r) return r;
  RouteDecision* d = r->decision.get();
  annotate(d, outcome->router, outcome->skipped);
  if (d != nullptr) {
    d->PrivacyLocked = turn.locked;
    d->conversationKey = turn.key;
    d->conversationOwner = turn.owner;
    d->conversationLane = pinTo(turn, d);
  }
  return r;
}

std::string Router::pinTo(ConversationTurn& turn, const RouteDecision* decision) {
  if (turn.key.empty() || decision == nullptr) return {};
  std::string next;
  if (!decision->rulePin.empty()) {
    next = decision->rulePin;
  } else if (decision->Fallback) {
    if (turn.mode == domain::RoutePackFollowUpsSwitch) next = "@fallback:" + decision->Reason;
  } else {
    next = decision->SelectedRouteID;
  }
  if (next != turn.storedPin) lanePins_.swap(turn.scope, turn.key, turn.storedPin, next);
  if (turn.locked) privacyLocks_.setLane(turn.pack->Slug, turn.key, next);
  return next;
}

errs::Result<Router::LaneResult> Router::classifyUnpinned(const ctx::Context& c, ConversationTurn& turn,
                                                          std::string_view reason) {
  auto outcome = matchRules(c, turn);
  if (!outcome) return errs::fail(outcome.error());
  if (outcome->target) {
    return LaneResult{outcome->target->modelID, outcome->target->snapshot, outcome->target->decision,
                      timex::Duration(0)};
  }
  auto r = classifyFresh(c, turn, capableRoutes(c, turn, turn.pack->Routes, {}), reason, false);
  if (!r) return r;
  annotate(r->decision.get(), outcome->router, outcome->skipped);
  return r;
}

errs::Result<Router::LaneResult> Router::classifyFresh(const ctx::Context& c, ConversationTurn& turn,
                                                       const std::vector<domain::RoutePackRoute>& routes,
                                                       std::string_view reason, bool strict) {
  const domain::RoutePack& pack = *turn.pack;
  auto fb = fallback_decision(pack.Slug, "classifier_unavailable", reason);
  LaneResult fallback{fallbackModelFor(pack, turn.endpoint()), nullptr, fb, timex::Duration(0)};
  if (!classifier_ || routes.empty() || classifier_->Status(c) != RouterModelReady) {
    if (!pack.Routes.empty() && routes.empty()) fb->Reason = "no_route_matched";
    return fallback;
  }
  turn.routeableText();
  if (turn.textErr) {
    fb->Reason = "classifier_invalid_output";
    return fallback;
  }
  if (!turn.textOK) {
    fb->Reason = "no_routeable_text";
    return fallback;
  }
  RouteClassification rc;
  rc.endpoint = std::string(turn.endpoint());
  rc.pack = &pack;
  rc.routes = &routes;
  rc.text = turn.text;
  rc.deadline = turn.request->ClassificationDeadline;
  rc.strict = strict;
  auto r = classifyRoutePackText(c, rc);
  if (!r) return r;
  r->decision->RouteReason = std::string(reason);
  return r;
}

errs::Result<Router::LaneResult> Router::classifyRoutePackText(const ctx::Context& c, const RouteClassification& rc) {
  const domain::RoutePack& pack = *rc.pack;
  auto fb = fallback_decision(pack.Slug, "classifier_unavailable");
  LaneResult fallback{fallbackModelFor(pack, rc.endpoint), nullptr, fb, timex::Duration(0)};
  auto candidates = compatibleRoutePackRoutes(c, rc.routes != nullptr ? *rc.routes : pack.Routes, rc.endpoint);
  if (!candidates) return errs::fail(candidates.error());
  if (candidates->empty()) {
    fb->Reason = "no_route_matched";
    return fallback;
  }

  auto [limited, cancel] = ctx::with_timeout(c, classificationTimeout_);
  ctx::CancelGuard guard(cancel);
  ctx::Context cc = limited;
  ctx::CancelFunc cancel_deadline;
  if (!rc.deadline.is_zero()) {
    auto steady = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(rc.deadline - timex::now());
    auto [d, cd] = ctx::with_deadline(limited, steady);
    cc = d;
    cancel_deadline = cd;
  }
  ctx::CancelGuard deadline_guard(cancel_deadline);

  ClassificationRequest req;
  req.RoutePackSlug = pack.Slug;
  req.Endpoint = rc.endpoint;
  req.Text = rc.text;
  for (const auto& lane : *candidates) req.Routes.push_back({lane.ID, lane.Name, lane.Description});
  const timex::Time start = now_->now();
  auto result = classifier_->Classify(cc, req);
  timex::Duration duration(0);
  if (!result || !result->Cached) {
    duration = now_->now() - start;
    if (duration.count() <= 0) duration = timex::Duration(1);
  }
  fallback.duration = duration;
  if (!result) {
    const errs::Error& err = result.error();
    if (errs::is(err, ErrClassifierCircuitOpen)) {
      fb->Reason = "classifier_unavailable";
      fallback.duration = timex::Duration(0);
    } else if (errs::is(err, ctx::ErrDeadlineExceeded) || errs::is(cc.err(), ctx::ErrDeadlineExceeded)) {
      fb->Reason = "classifier_timeout";
    } else if (errs::is(err, ErrInvalidClassifierOutput) || errs::is(err, ErrUnknownRoute)) {
      fb->Reason = "classifier_invalid_output";
    } else {
      fb->Reason = "classifier_error";
    }
    return fallback;
  }
  std::string_view id = textfmt::trim_space(result->RouteID);
  if (id.empty()) {
    fb->Reason = "no_route_matched";
    return fallback;
  }
  fb->SelectedRouteID = std::string(id);
  auto lane = std::find_if(candidates->begin(), candidates->end(),
                           [&](const domain::RoutePackRoute& r) { return r.ID == id; });
  if (lane == candidates->end()) {
    fb->Reason = "classifier_invalid_output";
    return fallback;
  }
  auto ld = routePackLaneDecision(c, rc.endpoint, pack, *lane, rc.strict);
  if (!ld) return errs::fail(ld.error());
  if (ld->decision) return LaneResult{ld->target, ld->snapshot, ld->decision, duration};
  fb->Reason = ld->reason;
  return fallback;
}

errs::Result<Router::LaneDecision> Router::routePackLaneDecision(const ctx::Context& c, std::string_view endpoint,
                                                                 const domain::RoutePack& pack,
                                                                 const domain::RoutePackRoute& route, bool strict) {
  auto u = resolveUsableRouteTargetWithProvider(c, route.TargetModelID, endpoint);
  if (!u) return errs::fail(u.error());
  if (!u->usable) return LaneDecision{{}, nullptr, nullptr, "route_unavailable"};
  if (targetHealth_ && u->provider && !targetHealth_->RouteTargetHealthy(u->model.ID, u->provider->ID, endpoint)) {
    // A lenient decision keeps an unhealthy lane while the fallback is no healthier.
    if (strict || fallbackHealthierThan(c, fallbackModelFor(pack, endpoint), endpoint)) {
      return LaneDecision{{}, nullptr, nullptr, "route_unavailable"};
    }
  }
  const auto* gauge = pack.Metadata.if_contains("gaugeCapacity");
  const bool capacity_routing = gauge != nullptr && gauge->is_bool() && gauge->get_bool();
  if (capacity_routing) {
    auto allowed = gaugeCapacityAllowsRouteTarget(c, u->model);
    if (!allowed) return errs::fail(allowed.error());
    if (!*allowed) return LaneDecision{{}, nullptr, nullptr, "gauge_capacity_constrained"};
  }
  SnapshotPtr snapshot;
  if (u->provider && !capacity_routing) {
    snapshot = std::make_shared<const RouteTargetSnapshot>(RouteTargetSnapshot{u->model, u->provider});
  }
  auto d = std::make_shared<RouteDecision>();
  d->RoutePackSlug = pack.Slug;
  d->SelectedRouteID = route.ID;
  return LaneDecision{route.TargetModelID, std::move(snapshot), std::move(d), {}};
}

errs::Result<std::vector<domain::RoutePackRoute>> Router::compatibleRoutePackRoutes(
    const ctx::Context& c, const std::vector<domain::RoutePackRoute>& routes, std::string_view endpoint) {
  std::vector<domain::RoutePackRoute> out;
  for (const auto& lane : routes) {
    auto s = routeTargetSupportsEndpoint(c, lane.TargetModelID, endpoint);
    if (!s) return errs::fail(s.error());
    if (!s->first || s->second) out.push_back(lane);
  }
  return out;
}

std::vector<domain::RoutePackRoute> Router::capableRoutes(const ctx::Context& c, ConversationTurn& turn,
                                                          const std::vector<domain::RoutePackRoute>& routes,
                                                          std::string_view excluded) {
  std::vector<domain::RoutePackRoute> out;
  for (const auto& lane : routes) {
    if (!excluded.empty() && lane.ID == excluded) continue;
    if (routeTargetLacksCapability(c, turn.endpoint(), lane.TargetModelID, nullptr, turn.shape)) continue;
    out.push_back(lane);
  }
  return out;
}

std::vector<domain::RoutePackRoute> Router::onMachineRoutes(const ctx::Context& c,
                                                            const std::vector<domain::RoutePackRoute>& routes) {
  std::vector<domain::RoutePackRoute> out;
  for (const auto& lane : routes) {
    if (!TargetCanLeaveMachine(c, lane.TargetModelID)) out.push_back(lane);
  }
  return out;
}

errs::Result<Router::LaneResult> Router::reroute(const ctx::Context& c, ConversationTurn& turn,
                                                 const RerouteOptions& options) {
  auto routes = capableRoutes(c, turn, turn.pack->Routes, options.excluded);
  if (turn.locked) routes = onMachineRoutes(c, routes);
  const PinnedLane* reserve = options.lastResort ? &*options.lastResort : nullptr;
  if (routes.empty() && !options.excluded.empty()) {
    auto d = fallback_decision(turn.pack->Slug, "route_unavailable", options.reason);
    if (options.reason == "needs_capability") {
      d->Reason = "needs_capability";
    } else {
      d->SelectedRouteID = options.excluded;
    }
    LaneResult fallback{fallbackModelFor(*turn.pack, turn.endpoint()), nullptr, d, timex::Duration(0)};
    // A locked conversation never moves to a fallback that cannot serve it on this machine.
    if (turn.locked && !servesLockedTurn(c, turn, fallback.target, nullptr)) {
      return privateLastResort(c, turn, routes, reserve, timex::Duration(0));
    }
    return fallback;
  }
  auto r = classifyFresh(c, turn, routes, options.reason, options.strict);
  if (!r) return r;
  if (turn.locked && !servesLockedTurn(c, turn, r->target, r->snapshot)) {
    r = privateLastResort(c, turn, routes, reserve, r->duration);
    if (!r) return r;
  }
  if (options.reason == "needs_capability" && movedFromPin(turn.pin, r->decision.get())) r->decision->Switched = true;
  return r;
}

bool Router::servesLockedTurn(const ctx::Context& c, ConversationTurn& turn, std::string_view model_id,
                              const SnapshotPtr& snapshot) {
  return !snapshotCanLeaveMachine(c, model_id, snapshot) &&
         !routeTargetLacksCapability(c, turn.endpoint(), model_id, snapshot, turn.shape);
}

errs::Result<Router::LaneResult> Router::privateLastResort(const ctx::Context& c, ConversationTurn& turn,
                                                           const std::vector<domain::RoutePackRoute>& candidates,
                                                           const PinnedLane* previous, timex::Duration duration) {
  for (const auto& lane : candidates) {
    auto ld = routePackLaneDecision(c, turn.endpoint(), *turn.pack, lane, true);
    if (!ld) return errs::fail(ld.error());
    if (!ld->decision || routeTargetTooSmall(c, turn.endpoint(), ld->target, ld->snapshot, turn.promptTokens)) continue;
    ld->decision->RouteReason = "privacy_lock";
    return LaneResult{ld->target, ld->snapshot, ld->decision, duration};
  }
  if (previous != nullptr && servesLockedTurn(c, turn, previous->modelID, previous->snapshot)) {
    previous->decision->RouteReason = "privacy_lock";
    return LaneResult{previous->modelID, previous->snapshot, previous->decision, duration};
  }
  return errs::fail(private_target_unavailable(missingOnMachineCapabilities(c, turn)));
}

std::vector<std::string> Router::missingOnMachineCapabilities(const ctx::Context& c, ConversationTurn& turn) {
  if (!turn.shape.Images && !turn.shape.Tools) return {};
  std::vector<std::string> targets;
  for (const auto& lane : turn.pack->Routes) targets.push_back(lane.TargetModelID);
  targets.push_back(fallbackModelFor(*turn.pack, turn.endpoint()));
  bool tested = false, lacks_images = false, lacks_tools = false;
  for (const auto& t : targets) {
    if (textfmt::trim_space(t).empty() || TargetCanLeaveMachine(c, t)) continue;
    tested = true;
    const bool li =
        turn.shape.Images && routeTargetLacksCapability(c, turn.endpoint(), t, nullptr, TurnShape{false, true, false});
    const bool lt =
        turn.shape.Tools && routeTargetLacksCapability(c, turn.endpoint(), t, nullptr, TurnShape{false, false, true});
    if (!li && !lt) return {};
    lacks_images = lacks_images || li;
    lacks_tools = lacks_tools || lt;
  }
  std::vector<std::string> out;
  if (!tested) return out;
  if (lacks_images) out.emplace_back("image_input");
  if (lacks_tools) out.emplace_back("tool_use");
  return out;
}

bool Router::movedFromPin(std::string_view pin, const RouteDecision* decision) {
  if (pin.empty() || decision == nullptr) return false;
  if (!decision->rulePin.empty()) return decision->rulePin != pin;
  if (decision->Fallback) return !pin.starts_with("@fallback:");
  return pin != decision->SelectedRouteID;
}

void Router::LockSensitiveConversation(const RouteDecision* decision) {
  if (decision == nullptr || decision->conversationKey.empty()) return;
  privacyLocks_.lock(decision->RoutePackSlug, decision->conversationKey, decision->conversationOwner,
                     decision->conversationLane);
}

}  // namespace halyx::gateway
