// Trying a Smart Route draft before it is saved: each labelled example goes
// through the lane decision live traffic gets (rules, then the router model)
// and the answer says where it went and whether that is where the operator
// expected. Nothing is stored and no lane target is called.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/router.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/httpapi/envelope.h"
#include "internal/modelsapi/models_api.h"
#include "internal/routebudget/zone.h"
#include "internal/routecomposer/composer.h"
#include "internal/routepackapi/preview_decision.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroute/facts.h"
#include "internal/smartroute/validate.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t kMaxRouteEvaluateRequestBytes = 262144;
constexpr size_t kRouteEvaluateConcurrency = 4;
constexpr auto kRouteEvaluateTimeout = std::chrono::seconds(30);
constexpr auto kRouteEvaluateFinalizeReserve = std::chrono::seconds(3);
constexpr double kMaxDraftBudgetUSD = 10000000;

struct RouteDraftExampleInput {
  std::string ID;
  std::string Text;
  std::string ExpectedRouteID;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using E = RouteDraftExampleInput;
    return std::make_tuple(field("id", &E::ID), field("text", &E::Text), field("expectedRouteId", &E::ExpectedRouteID));
  }
};

struct RouteEvaluateInput {
  domain::RoutePack Draft;
  std::vector<RouteDraftExampleInput> Examples;
  std::map<std::string, domain::RoutePackRuleValue> Facts;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using I = RouteEvaluateInput;
    return std::make_tuple(field("draft", &I::Draft), field("examples", &I::Examples), field("facts", &I::Facts));
  }
};

struct RouteDraftExampleResult {
  std::string ID;
  std::string RouteID;
  std::string TargetModelID;
  bool Matched = false;
  bool Fallback = false;
  std::string FallbackReason;
  int64_t ClassifyMs = 0;
  std::string ErrorCode;
  std::string UnavailableTargetModelID;
  std::string UnavailableTargetReason;
  std::string RuleID;
  std::string RuleName;
  std::string SkippedRuleID;
  std::string SkippedRuleName;
  std::map<std::string, domain::RoutePackRuleValue> Facts;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = RouteDraftExampleResult;
    return std::make_tuple(field("id", &R::ID), field("routeId", &R::RouteID),
                           field("targetModelId", &R::TargetModelID), field("matched", &R::Matched),
                           field("fallback", &R::Fallback), field("fallbackReason", &R::FallbackReason, omitempty),
                           field("classifyMs", &R::ClassifyMs), field("errorCode", &R::ErrorCode, omitempty),
                           field("unavailableTargetModelId", &R::UnavailableTargetModelID, omitempty),
                           field("unavailableTargetReason", &R::UnavailableTargetReason, omitempty),
                           field("ruleId", &R::RuleID, omitempty), field("ruleName", &R::RuleName, omitempty),
                           field("skippedRuleId", &R::SkippedRuleID, omitempty),
                           field("skippedRuleName", &R::SkippedRuleName, omitempty),
                           field("facts", &R::Facts, omitempty));
  }
};

struct RouteEvaluateResult {
  std::string Object = "quav.halyx.route_evaluation";
  int64_t Total = 0;
  int64_t Matched = 0;
  int64_t Mismatched = 0;
  int64_t Failed = 0;
  std::vector<RouteDraftExampleResult> Results;
  timex::Time ObservedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = RouteEvaluateResult;
    return std::make_tuple(field("object", &R::Object), field("total", &R::Total), field("matched", &R::Matched),
                           field("mismatched", &R::Mismatched), field("failed", &R::Failed),
                           field("results", &R::Results), field("observedAt", &R::ObservedAt));
  }
};

constexpr std::string_view kTimeoutCode = "ROUTE_DRAFT_EVALUATION_TIMEOUT";

bool classifier_failure(std::string_view reason) {
  return reason == "classifier_error" || reason == "classifier_timeout" || reason == "classifier_unavailable" ||
         reason == "classifier_invalid_output";
}

void draft_error(http::ResponseWriter& w, const http::Request& r, std::string_view message, json::object details) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, json::value(std::move(details)));
}

json::object invalid_value(std::string_view field) { return json::object{{"field", field}, {"reason", "invalid_value"}}; }

// The facts of one trial run: computed once, then per example.
struct TrialFacts {
  smartroute::FactSet needed = 0;
  gateway::Facts base;
  std::map<std::string, domain::RoutePackRuleValue> pretend;
  domain::RoutePack pack;
  timex::Time now;

  gateway::Facts for_example(std::string_view text) const {
    gateway::Facts f = base;
    f.SetPromptTokens(static_cast<int64_t>(textfmt::trim_space(text).size() / 4));
    gateway::SetTurnFacts(f, gateway::TurnFacts{.Needed = needed,
                                                .Pack = &pack,
                                                .Endpoint = "",
                                                .Body = {},
                                                .Images = false,
                                                .Tools = false,
                                                .Turns = 1,
                                                .ConversationKey = std::string(text),
                                                .Now = now});
    for (const auto& [name, value] : pretend) (void)f.SetValue(name, value);
    return f;
  }
};

}  // namespace

gateway::Facts RoutePackAPI::routePreviewFacts(const ctx::Context&, const domain::RoutePack& pack,
                                              std::string_view text) {
  TrialFacts trial;
  trial.needed = smartroute::RuleFactsNeeded(pack.Rules);
  trial.pack = pack;
  trial.now = deps_.Clock->now();
  return trial.for_example(text);
}

bool RoutePackAPI::routeComposeTarget(const ctx::Context& c, std::string_view id, const LiveModelIndex& live,
                                      std::string* model_id) {
  if (auto slug = modelsapi::presetModelSlug(id)) {
    auto preset = deps_.Store->FindPresetBySlug(c, *slug);
    if (!preset || !*preset || (*preset)->Decision) return false;
    if (!routeComposeConfigurableModel(c, (*preset)->ModelID, live)) return false;
    if (model_id) *model_id = (*preset)->ModelID;
    return true;
  }
  if (!routeComposeConfigurableModel(c, id, live)) return false;
  if (model_id) *model_id = std::string(id);
  return true;
}

std::optional<domain::RoutePack> RoutePackAPI::validRouteComposeDraft(http::ResponseWriter& w, const http::Request& r,
                                                                      const domain::RoutePack& draft) {
  auto shape_failure = [&] {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "The route draft must contain only configurable concrete chat models and bounded lanes.");
    return std::nullopt;
  };
  if (draft.DataProtection || draft.FallbackDataProtection || !draft.EndpointFallbackModelIDs.empty() ||
      !draft.EndpointFallbackDataProtection.empty() || !draft.Metadata.empty() || draft.Routes.empty() ||
      draft.Routes.size() > routecomposer::MaxRoutes || textfmt::is_blank(draft.Name) ||
      draft.Name.size() > routecomposer::MaxNameBytes) {
    return shape_failure();
  }
  auto live = routePackLiveModelIndex(r.context);
  if (!live) return shape_failure();
  domain::RoutePack out;
  out.ID = textfmt::trimmed(draft.ID);
  out.Slug = textfmt::trimmed(draft.Slug);
  out.Name = textfmt::trimmed(draft.Name);
  out.Scope = "local";
  out.Enabled = true;
  out.FallbackModelID = textfmt::trimmed(draft.FallbackModelID);
  if (!routeComposeTarget(r.context, out.FallbackModelID, *live)) return shape_failure();
  std::set<std::string> ids;
  for (const auto& lane : draft.Routes) {
    domain::RoutePackRoute route{.ID = textfmt::trimmed(lane.ID), .Name = textfmt::trimmed(lane.Name),
                                 .Description = textfmt::trimmed(lane.Description),
                                 .TargetModelID = textfmt::trimmed(lane.TargetModelID), .DataProtection = std::nullopt};
    if (!validRoutePackSlug(route.ID) || !ids.insert(route.ID).second || lane.DataProtection || route.Name.empty() ||
        route.Name.size() > routecomposer::MaxRouteNameBytes || route.Description.empty() ||
        route.Description.size() > routecomposer::MaxRouteDescription ||
        !routeComposeTarget(r.context, route.TargetModelID, *live)) {
      return shape_failure();
    }
    out.Routes.push_back(std::move(route));
  }
  if (!draft.Rules.empty()) {
    smartroute::RuleValidation forms{
        .ValidID = [](std::string_view id) { return validRoutePackSlug(id); },
        .ValidTarget = [&](std::string_view t) {
          if (t.starts_with("@route/")) return false;
          if (routeComposeTarget(r.context, t, *live)) return true;
          if (!modelsapi::validInferencePoolModelID(t)) return false;
          auto pool = deps_.Router->ResolveInferencePoolModel(r.context, t);
          return pool.has_value() && pool->has_value();
        }};
    auto rules = smartroute::ValidateRules(draft.Rules, forms);
    if (!rules) {
      const auto& e = rules.error();
      draft_error(w, r, e.Message, json::object{{"field", e.Field}, {"ruleId", e.RuleID}, {"reason", e.Reason}});
      return std::nullopt;
    }
    out.Rules = std::move(*rules);
  }
  if (draft.Budget) {
    auto budget = *draft.Budget;
    if (!std::isfinite(budget.MonthUSD) || budget.MonthUSD <= 0 || budget.MonthUSD > kMaxDraftBudgetUSD) {
      draft_error(w, r, "Route Pack budget must be more than zero and at most 10,000,000 US dollars a month.",
                  invalid_value("budget.monthUsd"));
      return std::nullopt;
    }
    if (budget.Resets.empty()) budget.Resets = std::string(domain::RoutePackBudgetResetsCalendarMonth);
    if (budget.Resets != domain::RoutePackBudgetResetsCalendarMonth) {
      draft_error(w, r, "Route Pack budget can only reset each calendar month.", invalid_value("budget.resets"));
      return std::nullopt;
    }
    budget.TimeZone = textfmt::trimmed(budget.TimeZone);
    if (budget.TimeZone.empty()) budget.TimeZone = routebudget::LocalZoneName();
    if (!routebudget::ValidZone(budget.TimeZone)) {
      draft_error(w, r, "Route Pack budget time zone must be an IANA time zone such as America/Los_Angeles.",
                  invalid_value("budget.timeZone"));
      return std::nullopt;
    }
    out.Budget = std::move(budget);
  }
  out.TimeZone = textfmt::trimmed(draft.TimeZone);
  if (!out.TimeZone.empty() && !routebudget::ValidZone(out.TimeZone)) {
    draft_error(w, r, "Route Pack time zone must be an IANA time zone such as America/Los_Angeles.",
                invalid_value("timeZone"));
    return std::nullopt;
  }
  return out;
}

void RoutePackAPI::postRouteEvaluate(http::ResponseWriter& w, http::Request& r) {
  RouteEvaluateInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true, kMaxRouteEvaluateRequestBytes); !st) {
    if (errs::is(st.error(), http::ErrBodyTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Route evaluation request exceeds the supported size.");
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Smart Route evaluation object.");
    }
    return;
  }
  auto checked = validRouteComposeDraft(w, r, in.Draft);
  if (!checked) return;

  // Examples: 1 to 24, trimmed, unique well-formed ids, bounded text.
  std::vector<RouteDraftExampleInput> examples;
  {
    bool ok = !in.Examples.empty() && in.Examples.size() <= routecomposer::MaxExamples;
    std::set<std::string> ids;
    for (const auto& e : in.Examples) {
      if (!ok) break;
      RouteDraftExampleInput x{textfmt::trimmed(e.ID), textfmt::trimmed(e.Text), textfmt::trimmed(e.ExpectedRouteID)};
      ok = validRoutePackSlug(x.ID) && ids.insert(x.ID).second && !x.Text.empty() &&
           x.Text.size() <= routecomposer::MaxEvaluateExampleTextBytes;
      examples.push_back(std::move(x));
    }
    if (!ok) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "Route evaluation needs up to twelve bounded, labelled examples.");
      return;
    }
  }
  std::map<std::string, std::string> lane_targets;
  for (const auto& lane : checked->Routes) lane_targets.emplace(lane.ID, lane.TargetModelID);
  for (const auto& e : examples) {
    if (!e.ExpectedRouteID.empty() && !lane_targets.contains(e.ExpectedRouteID)) {
      draft_error(w, r, "An example names a route that is not in the draft.", json::object{{"exampleId", e.ID}});
      return;
    }
  }

  // Pretend facts are checked whether or not the rules read them.
  {
    gateway::Facts scratch;
    for (const auto& [name, value] : in.Facts) {
      if (scratch.SetValue(name, value)) continue;
      draft_error(w, r, "A pretend fact names an unknown fact or has a value of the wrong type.",
                  json::object{{"field", "facts." + name},
                               {"reason", smartroute::LookupRuleFact(name) ? "invalid_value" : "unknown_fact"}});
      return;
    }
  }
  std::optional<TrialFacts> trial;
  if (!checked->Rules.empty()) {
    trial.emplace();
    trial->needed = smartroute::RuleFactsNeeded(checked->Rules);
    trial->pretend = in.Facts;
    trial->pack = *checked;
    trial->now = deps_.Clock->now();
  }

  domain::RoutePack pack = *checked;
  pack.ID = "draft-evaluation";
  pack.Slug = "draft-evaluation";

  auto [eval_ctx, cancel_eval] = ctx::with_timeout(r.context, kRouteEvaluateTimeout);
  ctx::CancelGuard eval_guard(cancel_eval);
  auto [classify_ctx, cancel_classify] =
      ctx::with_timeout(eval_ctx, kRouteEvaluateTimeout - kRouteEvaluateFinalizeReserve);
  ctx::CancelGuard classify_guard(cancel_classify);

  auto expected_model = [&](const RouteDraftExampleInput& e) {
    return e.ExpectedRouteID.empty() ? checked->FallbackModelID : lane_targets.at(e.ExpectedRouteID);
  };
  auto evaluate_one = [&](const RouteDraftExampleInput& e) {
    RouteDraftExampleResult out;
    out.ID = e.ID;
    std::optional<gateway::Facts> facts;
    if (trial) facts = trial->for_example(e.Text);
    auto preview = deps_.Router->PreviewRoutePackWith(
        classify_ctx, gateway::RoutePreview{.Pack = pack, .Endpoint = "openai.chat_completions", .Text = e.Text,
                                            .Facts = facts});
    if (!preview) {
      out.ErrorCode = "INTERNAL_ERROR";
      return out;
    }
    out.TargetModelID = preview->TargetModelID;
    if (facts) {
      if (auto values = facts->Values(trial->needed)) out.Facts = std::move(*values);
    }
    out.ClassifyMs = classifyMillis(preview->ClassifyDuration);
    const auto* d = preview->Decision.get();
    if (!d) {
      out.ErrorCode = "SMART_ROUTE_NO_COMPATIBLE_RUNTIME";
      return out;
    }
    copyPreviewDecision(*d, out);
    if (d->RouteReason == "rule") {
      std::string want = expected_model(e);
      out.Matched = !want.empty() && want == out.TargetModelID;
    } else if (classifier_failure(d->Reason)) {
      out.ErrorCode = "SMART_ROUTE_NO_COMPATIBLE_RUNTIME";
    } else if (!e.ExpectedRouteID.empty()) {
      out.Matched = !d->Fallback && d->SelectedRouteID == e.ExpectedRouteID &&
                    out.TargetModelID == lane_targets.at(e.ExpectedRouteID);
    } else {
      out.Matched = d->Fallback && d->Reason == "no_route_matched" && d->SelectedRouteID.empty() &&
                    out.TargetModelID == checked->FallbackModelID;
    }
    return out;
  };

  // At most four classifications at once, each example taken in order while
  // the classification time lasts; each worker writes only its own slots.
  std::vector<RouteDraftExampleResult> results(examples.size());
  {
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i = next++; i < examples.size(); i = next++) {
        if (classify_ctx.done()) {
          results[i] = RouteDraftExampleResult{.ID = examples[i].ID, .ErrorCode = std::string(kTimeoutCode)};
          continue;
        }
        results[i] = evaluate_one(examples[i]);
        if (classify_ctx.done() && results[i].ErrorCode.empty()) {
          results[i].ErrorCode = std::string(kTimeoutCode);
          results[i].Matched = false;
        }
      }
    };
    std::vector<std::jthread> workers;
    for (size_t n = 0; n < std::min(kRouteEvaluateConcurrency, examples.size()); ++n) workers.emplace_back(worker);
  }

  if (eval_ctx.done()) {
    for (auto& res : results) {
      if (res.ErrorCode.empty()) {
        res.ErrorCode = std::string(kTimeoutCode);
        res.Matched = false;
      }
    }
  } else {
    // The availability pass: a right decision for a target that cannot run
    // now is no success. Checked once per model id.
    auto live = routePackLiveModelIndex(eval_ctx);
    std::map<std::string, std::pair<bool, std::string>> checked_models;
    auto availability = [&](const std::string& id) -> std::pair<bool, std::string> {
      if (id.empty()) return {true, ""};
      if (auto it = checked_models.find(id); it != checked_models.end()) return it->second;
      std::pair<bool, std::string> verdict{false, "model_unavailable"};
      if (modelsapi::validInferencePoolModelID(id)) {
        auto model = resolveRoutePackTargetModel(eval_ctx, id);
        if (model && *model) verdict = routePackTargetModelAvailability(eval_ctx, **model);
      } else {
        std::string model_id = id;
        if (auto slug = modelsapi::presetModelSlug(id)) {
          auto preset = deps_.Store->FindPresetBySlug(eval_ctx, *slug);
          model_id = preset && *preset ? (*preset)->ModelID : std::string();
        }
        auto it = live->find(model_id);
        if (it != live->end()) {
          const auto& families = it->second.EndpointFamilies;
          if (std::find(families.begin(), families.end(), "openai.chat_completions") != families.end()) {
            verdict = routePackTargetModelAvailability(eval_ctx, it->second);
          }
        }
      }
      checked_models.emplace(id, verdict);
      return verdict;
    };
    for (size_t i = 0; i < results.size(); ++i) {
      auto& res = results[i];
      if (!res.ErrorCode.empty()) continue;
      if (!live) {
        res.ErrorCode = "INTERNAL_ERROR";
        res.Matched = false;
        continue;
      }
      std::string unavailable;
      auto chosen = availability(res.TargetModelID);
      std::string reason = chosen.second;
      if (!chosen.first) {
        unavailable = res.TargetModelID;
      } else {
        std::string want = expected_model(examples[i]);
        auto expected = availability(want);
        if (!expected.first) {
          unavailable = want;
          reason = expected.second;
        }
      }
      if (unavailable.empty()) continue;
      res.ErrorCode = "ROUTE_DRAFT_TARGET_UNAVAILABLE";
      res.Matched = false;
      res.UnavailableTargetModelID = unavailable;
      res.UnavailableTargetReason = reason;
    }
  }

  RouteEvaluateResult out;
  out.Total = static_cast<int64_t>(results.size());
  for (const auto& res : results) {
    if (!res.ErrorCode.empty()) {
      ++out.Failed;
    } else if (res.Matched) {
      ++out.Matched;
    } else {
      ++out.Mismatched;
    }
  }
  out.Results = std::move(results);
  out.ObservedAt = deps_.Clock->now();
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::routepackapi
