// Smart Route rules and guards: facts of the turn, rules tried before the
// router model, rule pins, and guards that detour a chosen target.
#include <algorithm>
#include <random>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

namespace {

using smartroute::FactConversationTurns;
using smartroute::FactRandomPercent;
using smartroute::FactRequestHasImages;
using smartroute::FactRequestHasTools;
using smartroute::FactTimeBusinessHours;
using smartroute::FactTimeHour;
using smartroute::FactTimeWeekday;
using smartroute::TimeFacts;

// The facts the router computes itself: images, tools, turns, the clock and the random percent.
constexpr FactSet localRuleFacts = FactRequestHasImages | FactRequestHasTools | FactConversationTurns | FactTimeHour |
                                   FactTimeWeekday | FactTimeBusinessHours | FactRandomPercent;
static_assert(localRuleFacts == 15712);

constexpr std::string_view kRulePin = "rule:";

std::shared_ptr<RouteDecision> new_decision(std::string_view slug, bool fallback) {
  auto d = std::make_shared<RouteDecision>();
  d->RoutePackSlug = std::string(slug);
  d->Fallback = fallback;
  return d;
}

}  // namespace

routebudget::Zone packTimeZone(const domain::RoutePack* pack) {
  if (pack == nullptr || pack->TimeZone.empty()) return routebudget::LocalZone();
  auto zone = routebudget::LoadZone(pack->TimeZone);
  return zone ? *zone : routebudget::LocalZone();
}

double randomPercent(std::string_view slug, std::string_view key) {
  if (key.empty()) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0, 100)(gen);
  }
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (unsigned char b : s) {
      h ^= b;
      h *= 16777619u;
    }
  };
  mix(slug);
  mix(std::string_view("\0", 1));
  mix(key);
  return static_cast<double>(h % 10000) / 100.0;
}

void SetTurnFacts(Facts& facts, const TurnFacts& in) {
  if (in.Needed & FactRequestHasImages) facts.SetHasImages(in.Images);
  if (in.Needed & FactRequestHasTools) facts.SetHasTools(in.Tools);
  if (in.Needed & FactConversationTurns) {
    facts.SetConversationTurns(in.Turns != 0 ? in.Turns : CountUserTurns(in.Endpoint, in.Body));
  }
  if (in.Needed & TimeFacts) {
    auto wall = packTimeZone(in.Pack).At(in.Now);
    facts.SetTime(wall.hour, wall.weekday);
  }
  if (in.Needed & FactRandomPercent) {
    facts.SetRandomPercent(randomPercent(in.Pack != nullptr ? std::string_view(in.Pack->Slug) : std::string_view(),
                                         in.ConversationKey));
  }
}

void Router::gatherRuleFacts(const ctx::Context& c, ConversationTurn& turn) {
  turn.rules.emplace();
  const domain::RoutePack& pack = *turn.pack;
  const FactSet needed = RuleFactsNeeded(pack.Rules);
  if (needed & localRuleFacts) {
    TurnFacts in;
    in.Needed = needed;
    in.Pack = &pack;
    in.Endpoint = std::string(turn.endpoint());
    in.Body = turn.body;
    in.Images = turn.shape.Images;
    in.Tools = turn.shape.Tools;
    if (needed & FactRandomPercent) in.ConversationKey = turn.affinityOnce().Key;
    in.Now = now_->now();
    SetTurnFacts(*turn.rules, in);
  }
  if ((needed & ~localRuleFacts) != 0) {
    if (RouteFactSource* source = routeFacts(c, turn)) source->RouteFacts(c, pack, needed, *turn.rules);
  }
}

RouteFactSource* Router::routeFacts(const ctx::Context& c, ConversationTurn& turn) {
  if (turn.request->Facts) return turn.request->Facts.get();
  if (!turn.facts && factsFor_) turn.facts = factsFor_(c, *turn.request);
  return turn.facts.get();
}

int64_t Router::rulePromptTokens(const ConversationTurn& turn) const {
  if (turn.promptTokens >= 1) return turn.promptTokens;
  if (!turn.rules) return 0;
  auto v = turn.rules->Number("request.promptTokens");
  return v ? static_cast<int64_t>(*v) : 0;
}

errs::Result<Router::RuleOutcome> Router::matchRules(const ctx::Context& c, ConversationTurn& turn) {
  RuleOutcome out;
  if (!turn.rules) return out;
  const auto& rules = turn.pack->Rules;
  int64_t from = 0;
  const domain::RoutePackRule* skipped = nullptr;
  for (;;) {
    auto m = EvaluateRulesFrom(&*turn.rules, rules, from);
    if (!m) {
      out.skipped = skipped;
      if (skipped != nullptr) {
        auto fb = ruleFallback(c, turn, *skipped, "rule");
        if (!fb) return errs::fail(fb.error());
        out.target = std::move(*fb);
      }
      return out;
    }
    if (m->Rule->Then.Target == domain::RouteTargetRouter) {
      out.router = m->Rule;
      out.skipped = skipped;
      return out;
    }
    auto t = ruleTargetFor(c, turn, *m->Rule);
    if (!t) return errs::fail(t.error());
    if (*t) {
      RouteDecision& d = *(*t)->decision;
      d.RouteReason = "rule";
      if (skipped != nullptr && skipped != m->Rule && d.SkippedRuleID.empty()) {
        d.SkippedRuleID = skipped->ID;
        d.SkippedRuleName = skipped->Name;
      }
      out.target = std::move(*t);
      out.skipped = skipped;
      return out;
    }
    if (skipped == nullptr) skipped = m->Rule;
    from = static_cast<int64_t>(m->Index) + 1;
  }
}

errs::Result<std::optional<Router::RuleTarget>> Router::ruleTargetFor(const ctx::Context& c, ConversationTurn& turn,
                                                                      const domain::RoutePackRule& rule) {
  const std::optional<RuleTarget> none;
  const std::string& target = rule.Then.Target;
  if (target == domain::RouteTargetRouter) return none;
  RuleTarget rt;
  if (target == domain::RouteTargetFallback) {
    std::string fb = fallbackModelFor(*turn.pack, turn.endpoint());
    if (!fallbackCanServe(c, fb, turn.endpoint())) return none;
    rt = RuleTarget{std::move(fb), nullptr, new_decision(turn.pack->Slug, true)};
  } else {
    domain::RoutePackRoute route;
    route.TargetModelID = target;
    auto ld = routePackLaneDecision(c, turn.endpoint(), *turn.pack, route, true);
    if (!ld) return errs::fail(ld.error());
    if (!ld->decision) return none;
    rt = RuleTarget{ld->target, ld->snapshot, ld->decision};
  }
  if (routeTargetLacksCapability(c, turn.endpoint(), rt.modelID, rt.snapshot, turn.shape)) return none;
  if (routeTargetTooSmall(c, turn.endpoint(), rt.modelID, rt.snapshot, rulePromptTokens(turn))) return none;
  if (turn.locked && snapshotCanLeaveMachine(c, rt.modelID, rt.snapshot)) return none;
  rt.decision->RuleID = rule.ID;
  rt.decision->RuleName = rule.Name;
  rt.decision->rulePin = std::string(kRulePin) + rule.ID;
  return std::optional<RuleTarget>(std::move(rt));
}

errs::Result<Router::RuleTarget> Router::ruleFallback(const ctx::Context& c, ConversationTurn& turn,
                                                      const domain::RoutePackRule& rule,
                                                      std::string_view route_reason) {
  std::string fb = fallbackModelFor(*turn.pack, turn.endpoint());
  if (!turn.locked || servesLockedTurn(c, turn, fb, nullptr)) {
    auto d = new_decision(turn.pack->Slug, true);
    d->Reason = "rule_target_unavailable";
    d->RouteReason = std::string(route_reason);
    d->RuleID = rule.ID;
    d->RuleName = rule.Name;
    d->rulePin = std::string(kRulePin) + rule.ID;
    return RuleTarget{std::move(fb), nullptr, std::move(d)};
  }
  auto previous = lenientPinnedTarget(c, turn);
  if (!previous) return errs::fail(previous.error());
  if (!*previous) {
    previous = lenientRuleTarget(c, turn, rule);
    if (!previous) return errs::fail(previous.error());
  }
  auto candidates = onMachineRoutes(c, capableRoutes(c, turn, turn.pack->Routes, {}));
  auto r = privateLastResort(c, turn, candidates, *previous ? &**previous : nullptr, timex::Duration(0));
  if (!r) return errs::fail(r.error());
  return RuleTarget{r->target, r->snapshot, r->decision};
}

errs::Result<std::optional<Router::PinnedLane>> Router::lenientRuleTarget(const ctx::Context& c,
                                                                          ConversationTurn& turn,
                                                                          const domain::RoutePackRule& rule) {
  const std::string& target = rule.Then.Target;
  if (target.empty() || target == domain::RouteTargetFallback || target == domain::RouteTargetRouter) {
    return std::optional<PinnedLane>();
  }
  domain::RoutePackRoute route;
  route.TargetModelID = target;
  auto lane = lenientTarget(c, turn.endpoint(), *turn.pack, route);
  if (!lane) return lane;
  if (*lane) {
    (*lane)->decision->RuleID = rule.ID;
    (*lane)->decision->RuleName = rule.Name;
    (*lane)->decision->rulePin = std::string(kRulePin) + rule.ID;
  }
  return lane;
}

errs::Result<std::optional<Router::PinnedLane>> Router::lenientPinnedTarget(const ctx::Context& c,
                                                                            ConversationTurn& turn) {
  std::string_view pin = turn.pin;
  if (pin.starts_with(kRulePin)) {
    const std::string_view id = pin.substr(kRulePin.size());
    for (const auto& rule : turn.pack->Rules) {
      if (rule.ID == id) return lenientRuleTarget(c, turn, rule);
    }
    return std::optional<PinnedLane>();
  }
  return lenientLastResort(c, turn.endpoint(), *turn.pack, pin);
}

const domain::RoutePackRule* Router::ruleRouteOfPin(ConversationTurn& turn, const RuleOutcome& outcome) {
  std::string_view pin = turn.pin;
  if (!pin.starts_with(kRulePin)) return nullptr;
  const std::string_view id = pin.substr(kRulePin.size());
  for (const auto& rule : turn.pack->Rules) {
    if (rule.ID != id) continue;
    if (rule.Then.Target != domain::RouteTargetRouter && outcome.router == nullptr) return &rule;
    break;
  }
  // The pin no longer names a rule that applies: this turn continues unpinned.
  turn.pin.clear();
  return nullptr;
}

errs::Result<std::optional<Router::PinnedLane>> Router::moveOntoRuleRoute(const ctx::Context& c,
                                                                          ConversationTurn& turn, RuleTarget& target,
                                                                          const domain::RoutePackRule* pinned) {
  const std::optional<PinnedLane> none;
  if (turn.pin.empty()) return none;
  RouteDecision& d = *target.decision;
  std::string value;
  if (!d.rulePin.empty()) {
    value = d.rulePin;
  } else if (d.Fallback) {
    if (turn.mode == domain::RoutePackFollowUpsSwitch) value = "@fallback:" + d.Reason;
  } else {
    value = d.SelectedRouteID;
  }
  if (value == turn.pin) {
    d.Pinned = true;
    return none;
  }
  if (turn.mode == domain::RoutePackFollowUpsKeep && !std::string_view(turn.pin).starts_with("@fallback:")) {
    auto current = currentConversationLane(c, turn, pinned);
    if (!current) return errs::fail(current.error());
    if (*current &&
        !routeTargetLacksCapability(c, turn.endpoint(), (*current)->modelID, (*current)->snapshot, turn.shape) &&
        !(turn.locked && snapshotCanLeaveMachine(c, (*current)->modelID, (*current)->snapshot)) &&
        !laneSwitchAffordable(c, turn.endpoint(), turn.promptTokens, target.modelID, target.snapshot,
                              (*current)->snapshot)) {
      return current;
    }
  }
  d.Switched = movedFromPin(turn.pin, &d);
  return none;
}

errs::Result<std::optional<Router::PinnedLane>> Router::currentConversationLane(const ctx::Context& c,
                                                                                ConversationTurn& turn,
                                                                                const domain::RoutePackRule* pinned) {
  const std::optional<PinnedLane> none;
  if (pinned != nullptr) {
    PinnedLane lane;
    if (pinned->Then.Target == domain::RouteTargetFallback) {
      lane = PinnedLane{fallbackModelFor(*turn.pack, turn.endpoint()), nullptr, new_decision(turn.pack->Slug, true)};
    } else {
      domain::RoutePackRoute route;
      route.TargetModelID = pinned->Then.Target;
      auto ld = routePackLaneDecision(c, turn.endpoint(), *turn.pack, route, false);
      if (!ld || !ld->decision) return none;
      lane = PinnedLane{ld->target, ld->snapshot, ld->decision};
    }
    lane.decision->Pinned = true;
    lane.decision->RuleID = pinned->ID;
    lane.decision->RuleName = pinned->Name;
    lane.decision->rulePin = std::string(kRulePin) + pinned->ID;
    return std::optional<PinnedLane>(std::move(lane));
  }
  auto lane = pinnedRoutePackDecision(c, turn.endpoint(), *turn.pack, turn.pin, false);
  if (!lane) return none;
  return lane;
}

errs::Result<Router::LaneResult> Router::continueOnRuleRoute(const ctx::Context& c, ConversationTurn& turn,
                                                             const domain::RoutePackRule& rule) {
  auto t = ruleTargetFor(c, turn, rule);
  if (!t) return errs::fail(t.error());
  if (*t) {
    (*t)->decision->RouteReason = "follow_up";
    (*t)->decision->Pinned = true;
    return LaneResult{(*t)->modelID, (*t)->snapshot, (*t)->decision, timex::Duration(0)};
  }
  auto fb = ruleFallback(c, turn, rule, "target_unavailable");
  if (!fb) return errs::fail(fb.error());
  return LaneResult{fb->modelID, fb->snapshot, fb->decision, timex::Duration(0)};
}

errs::Result<PreviewResult> Router::PreviewRoutePackWith(const ctx::Context& c, const RoutePreview& preview) {
  auto pack = std::make_shared<const domain::RoutePack>(preview.Pack);
  RuleOutcome outcome;
  if (preview.Facts && !pack->Rules.empty()) {
    Request request;
    request.Endpoint = preview.Endpoint;
    ConversationTurn turn;
    turn.request = &request;
    turn.pack = pack;
    turn.mode = std::string(domain::RoutePackFollowUpsEach);
    turn.rules = *preview.Facts;
    auto o = matchRules(c, turn);
    if (!o) return errs::fail(o.error());
    if (o->target) return PreviewResult{o->target->modelID, o->target->decision, timex::Duration(0)};
    outcome = std::move(*o);
  }
  auto r = PreviewRoutePack(c, *pack, preview.Endpoint, preview.Text);
  if (!r) return r;
  if (r->Decision) {
    RouteDecision& d = *r->Decision;
    if (outcome.router != nullptr && d.RuleID.empty()) {
      d.RuleID = outcome.router->ID;
      d.RuleName = outcome.router->Name;
    }
    if (outcome.skipped != nullptr && outcome.skipped->ID != d.RuleID && d.SkippedRuleID.empty()) {
      d.SkippedRuleID = outcome.skipped->ID;
      d.SkippedRuleName = outcome.skipped->Name;
    }
  }
  return r;
}

errs::Result<std::pair<std::string, Router::SnapshotPtr>> Router::applyGuards(const ctx::Context& c,
                                                                              ConversationTurn& turn,
                                                                              const std::string& model_id,
                                                                              const SnapshotPtr& snapshot,
                                                                              RouteDecision* decision) {
  const domain::RoutePack& pack = *turn.pack;
  const FactSet needed = GuardFactsNeeded(pack.Guards, model_id);
  if (needed == 0 || decision == nullptr) return std::make_pair(model_id, snapshot);
  auto* source = dynamic_cast<RouteGuardFactSource*>(routeFacts(c, turn));
  if (source == nullptr) return std::make_pair(model_id, snapshot);

  GuardFactsInput in;
  in.Pack = &pack;
  in.Target = model_id;
  in.Endpoint = std::string(turn.endpoint());
  in.Needed = needed;
  if (snapshot) {
    in.Model = snapshot->model;
    in.Provider = snapshot->provider;
  } else {
    auto u = resolveUsableRouteTargetWithProvider(c, model_id, turn.endpoint());
    if (!u) return errs::fail(u.error());
    if (!u->model.ID.empty()) {
      in.Model = std::move(u->model);
      in.Provider = std::move(u->provider);
    }
  }
  Facts facts;
  source->GuardFacts(c, in, facts);

  const domain::RoutePackGuard* first = nullptr;
  int64_t from = 0;
  for (;;) {
    auto m = EvaluateGuards(&facts, pack.Guards, model_id, from);
    if (!m) break;
    if (first == nullptr) first = m->Guard;
    auto detour = guardTargetFor(c, turn, *m->Guard);
    if (!detour) return errs::fail(detour.error());
    from = static_cast<int64_t>(m->Index) + 1;
    if (*detour) {
      decision->GuardID = m->Guard->ID;
      decision->GuardName = m->Guard->Name;
      decision->RouteReason = "guard";
      decision->Fallback = (*detour)->decision->Fallback;
      decision->Reason.clear();
      return std::make_pair((*detour)->modelID, (*detour)->snapshot);
    }
  }
  if (first != nullptr) {
    std::string fb = fallbackModelFor(pack, turn.endpoint());
    if (fb != model_id && fallbackCanServe(c, fb, turn.endpoint()) &&
        !(turn.locked && TargetCanLeaveMachine(c, fb))) {
      decision->GuardID = first->ID;
      decision->GuardName = first->Name;
      decision->RouteReason = "guard";
      decision->Fallback = true;
      decision->Reason = "guard_target_unavailable";
      return std::make_pair(std::move(fb), SnapshotPtr());
    }
  }
  return std::make_pair(model_id, snapshot);
}

errs::Result<std::optional<Router::RuleTarget>> Router::guardTargetFor(const ctx::Context& c, ConversationTurn& turn,
                                                                       const domain::RoutePackGuard& guard) {
  const std::optional<RuleTarget> none;
  const std::string target(textfmt::trim_space(guard.Then.Target));
  if (target.empty() || target == domain::RouteTargetRouter) return none;
  RuleTarget rt;
  if (target == domain::RouteTargetFallback) {
    std::string fb = fallbackModelFor(*turn.pack, turn.endpoint());
    if (fb == guard.Target || !fallbackCanServe(c, fb, turn.endpoint())) return none;
    rt = RuleTarget{std::move(fb), nullptr, new_decision(turn.pack->Slug, true)};
  } else {
    // No detour onto the watched target itself.
    if (target == guard.Target) return none;
    domain::RoutePackRoute route;
    route.TargetModelID = target;
    auto ld = routePackLaneDecision(c, turn.endpoint(), *turn.pack, route, true);
    if (!ld) return errs::fail(ld.error());
    if (!ld->decision) return none;
    rt = RuleTarget{ld->target, ld->snapshot, ld->decision};
  }
  if (routeTargetLacksCapability(c, turn.endpoint(), rt.modelID, rt.snapshot, turn.shape)) return none;
  if (routeTargetTooSmall(c, turn.endpoint(), rt.modelID, rt.snapshot, rulePromptTokens(turn))) return none;
  if (turn.locked && snapshotCanLeaveMachine(c, rt.modelID, rt.snapshot)) return none;
  return std::optional<RuleTarget>(std::move(rt));
}

}  // namespace halyx::gateway
