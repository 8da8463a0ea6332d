// Tuning a Smart Route against its own recent traffic: the sampling status,
// the decision for one text, a replay of retained requests against candidate
// lanes, and new lanes suggested from what no lane takes. Nothing is stored.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/router.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/httpapi/envelope.h"
#include "internal/routepackapi/preview_decision.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroute/classifier.h"
#include "internal/smartroute/facts.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t kMaxRoutePreviewTextBytes = 16384;
constexpr size_t kDryRunSampleLimit = 60;
constexpr size_t kDryRunConcurrency = 6;
constexpr auto kDryRunTimeout = std::chrono::seconds(45);
constexpr std::string_view kTuningEndpoint = "openai.chat_completions";

struct RouteTuningStatus {
  std::string Object = "quav.halyx.route_tuning_status";
  std::string Slug;
  bool Enabled = false;
  int64_t Samples = 0;
  int64_t Capacity = 0;
  int64_t RetentionHours = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = RouteTuningStatus;
    return std::make_tuple(field("object", &S::Object), field("slug", &S::Slug), field("enabled", &S::Enabled),
                           field("samples", &S::Samples), field("capacity", &S::Capacity),
                           field("retentionHours", &S::RetentionHours));
  }
};

struct RoutePreviewInput {
  std::string Text;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("text", &RoutePreviewInput::Text)); }
};

struct RoutePreviewResult {
  std::string Object = "quav.halyx.route_preview";
  std::string Slug;
  std::string RouteID;
  std::string TargetModelID;
  bool Fallback = false;
  std::string FallbackReason;
  int64_t ClassifyMs = 0;
  std::string RuleID, RuleName, SkippedRuleID, SkippedRuleName;
  timex::Time ObservedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = RoutePreviewResult;
    return std::make_tuple(field("object", &R::Object), field("slug", &R::Slug),
                           field("routeId", &R::RouteID, omitempty), field("targetModelId", &R::TargetModelID),
                           field("fallback", &R::Fallback), field("fallbackReason", &R::FallbackReason, omitempty),
                           field("classifyMs", &R::ClassifyMs, omitempty), field("ruleId", &R::RuleID, omitempty),
                           field("ruleName", &R::RuleName, omitempty),
                           field("skippedRuleId", &R::SkippedRuleID, omitempty),
                           field("skippedRuleName", &R::SkippedRuleName, omitempty),
                           field("observedAt", &R::ObservedAt));
  }
};

struct RouteDryRunInput {
  std::vector<domain::RoutePackRoute> Routes;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("routes", &RouteDryRunInput::Routes)); }
};

struct RouteDryRunLane {
  std::string RouteID;
  std::string Name;
  int64_t Count = 0;
  double Share = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using L = RouteDryRunLane;
    return std::make_tuple(field("routeId", &L::RouteID), field("name", &L::Name), field("count", &L::Count),
                           field("share", &L::Share));
  }
};

struct RouteDryRunMove {
  std::string From;
  std::string To;
  int64_t Count = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = RouteDryRunMove;
    return std::make_tuple(field("from", &M::From, omitempty), field("to", &M::To, omitempty),
                           field("count", &M::Count));
  }
};

struct RouteDryRunResult {
  std::string Object = "quav.halyx.route_dry_run";
  std::string Slug;
  int64_t Sampled = 0, Retained = 0, Moved = 0, UnmatchedBefore = 0, UnmatchedAfter = 0, Errored = 0;
  bool TimedOut = false;
  std::vector<RouteDryRunLane> Lanes;
  // Null when nothing moved.
  std::optional<std::vector<RouteDryRunMove>> Moves;
  timex::Time ObservedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = RouteDryRunResult;
    return std::make_tuple(field("object", &R::Object), field("slug", &R::Slug), field("sampled", &R::Sampled),
                           field("retained", &R::Retained), field("moved", &R::Moved),
                           field("unmatchedBefore", &R::UnmatchedBefore), field("unmatchedAfter", &R::UnmatchedAfter),
                           field("errored", &R::Errored, omitempty), field("timedOut", &R::TimedOut, omitempty),
                           field("lanes", &R::Lanes), field("moves", &R::Moves), field("observedAt", &R::ObservedAt));
  }
};

struct RouteSuggestion {
  std::vector<std::string> Terms;
  int64_t Count = 0;
  double Share = 0;
  std::string SuggestedID;
  std::string Description;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = RouteSuggestion;
    return std::make_tuple(field("terms", &S::Terms), field("count", &S::Count), field("share", &S::Share),
                           field("suggestedId", &S::SuggestedID), field("description", &S::Description));
  }
};

struct RouteSuggestionResult {
  std::string Object = "quav.halyx.route_suggestions";
  std::string Slug;
  int64_t Analyzed = 0, Unrouted = 0, Errored = 0;
  bool TimedOut = false;
  std::vector<RouteSuggestion> Suggestions;
  timex::Time ObservedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = RouteSuggestionResult;
    return std::make_tuple(field("object", &R::Object), field("slug", &R::Slug), field("analyzed", &R::Analyzed),
                           field("unrouted", &R::Unrouted), field("errored", &R::Errored, omitempty),
                           field("timedOut", &R::TimedOut, omitempty), field("suggestions", &R::Suggestions),
                           field("observedAt", &R::ObservedAt));
  }
};

// The lanes as the router model sees them, and their ids.
struct ClassificationTargets {
  std::vector<smartroute::ClassificationRoute> routes;
  std::set<std::string> known;
};

ClassificationTargets classification_targets(const std::vector<domain::RoutePackRoute>& lanes) {
  ClassificationTargets t;
  for (const auto& lane : lanes) {
    t.routes.push_back({.ID = lane.ID, .Name = lane.Name, .Description = lane.Description});
    t.known.insert(lane.ID);
  }
  return t;
}

// A text's place: the lane (empty for none) once completed, or errored;
// neither when the deadline came first.
struct Placement {
  std::string lane;
  bool completed = false;
  bool errored = false;
};

struct Replay {
  std::string before, after;
  bool completed = false;
  bool errored = false;
};

Placement place_one(const ctx::Context& c, smartroute::Classifier& classifier, const std::string& slug,
                    const ClassificationTargets& targets, const std::string& text) {
  if (c.done()) return {};
  if (targets.routes.empty()) return {.lane = "", .completed = true, .errored = false};
  auto answer = classifier.Classify(c, smartroute::ClassificationRequest{.RoutePackSlug = slug,
                                                                         .Endpoint = std::string(kTuningEndpoint),
                                                                         .Text = text,
                                                                         .Routes = targets.routes});
  if (!answer) return {.lane = "", .completed = false, .errored = !c.done()};
  std::string lane = textfmt::trimmed(answer->RouteID);
  if (!targets.known.contains(lane)) lane.clear();
  return {.lane = lane, .completed = true, .errored = false};
}

// Runs fn for indices 0 to count-1 on at most six workers, handing out one
// index at a time until the deadline passes; indices never handed out keep
// their empty outcome.
void for_each_sample(const ctx::Context& c, size_t count, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    while (!c.done()) {
      size_t i = next++;
      if (i >= count) return;
      fn(i);
    }
  };
  std::vector<std::jthread> workers;
  for (size_t n = 0; n < std::min(count, kDryRunConcurrency); ++n) workers.emplace_back(worker);
}

std::vector<routesample::Sample> subsample(std::vector<routesample::Sample> samples, size_t limit) {
  if (samples.size() <= limit) return samples;
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::shuffle(samples.begin(), samples.end(), rng);
  samples.resize(limit);
  return samples;
}

bool same_configuration(const std::vector<domain::RoutePackRoute>& saved,
                        const std::vector<domain::RoutePackRoute>& candidates) {
  if (saved.size() != candidates.size()) return false;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i].ID != candidates[i].ID || saved[i].Name != candidates[i].Name ||
        saved[i].Description != candidates[i].Description) {
      return false;
    }
  }
  return true;
}

void tuning_error(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                  std::string_view message) {
  httpapi::writeAPIError(w, &r, status, code, message);
}

}  // namespace

std::string joinTerms(const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  if (terms.size() == 1) return terms[0];
  std::string out;
  for (size_t i = 0; i + 1 < terms.size(); ++i) out += (i ? ", " : "") + terms[i];
  return out + " and " + terms.back();
}

std::optional<domain::RoutePack> RoutePackAPI::routePackForTuning(http::ResponseWriter& w, const http::Request& r) {
  std::string slug = textfmt::trimmed(r.path_value("slug"));
  auto pack = deps_.Store->FindRoutePackBySlug(r.context, slug);
  if (!pack) {
    tuning_error(w, r, 500, "INTERNAL_ERROR", "Unable to load the smart route.");
    return std::nullopt;
  }
  if (!*pack) {
    tuning_error(w, r, 404, "ROUTE_PACK_NOT_FOUND", "Smart route not found.");
    return std::nullopt;
  }
  return std::move(**pack);
}

void RoutePackAPI::getRouteTuningStatus(http::ResponseWriter& w, http::Request& r) {
  auto pack = routePackForTuning(w, r);
  if (!pack) return;
  RouteTuningStatus out;
  out.Slug = pack->Slug;
  const auto* on = pack->Metadata.if_contains("tuningSamples");
  out.Enabled = on && on->is_bool() && on->as_bool();
  if (deps_.Samples) {
    out.Samples = deps_.Samples->Count(pack->Slug);
    out.Capacity = deps_.Samples->Capacity();
    out.RetentionHours = std::chrono::duration_cast<std::chrono::hours>(deps_.Samples->Retention()).count();
  }
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::postRoutePreview(http::ResponseWriter& w, http::Request& r) {
  auto pack = routePackForTuning(w, r);
  if (!pack) return;
  RoutePreviewInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    tuning_error(w, r, 400, "INVALID_JSON", "Request body must be a valid route preview object.");
    return;
  }
  if (textfmt::is_blank(in.Text)) {
    tuning_error(w, r, 400, "INVALID_REQUEST", "A route preview needs prompt text.");
    return;
  }
  if (in.Text.size() > kMaxRoutePreviewTextBytes) {
    httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Route preview text exceeds the supported size.",
                           json::value(json::object{{"maxBytes", kMaxRoutePreviewTextBytes}}));
    return;
  }
  std::optional<gateway::Facts> facts;
  if (!pack->Rules.empty()) facts = routePreviewFacts(r.context, *pack, in.Text);
  auto preview = deps_.Router->PreviewRoutePackWith(
      r.context, gateway::RoutePreview{.Pack = *pack, .Endpoint = std::string(kTuningEndpoint), .Text = in.Text,
                                       .Facts = std::move(facts)});
  if (!preview) {
    tuning_error(w, r, 500, "INTERNAL_ERROR", "Unable to preview the smart route.");
    return;
  }
  RoutePreviewResult out;
  out.Slug = pack->Slug;
  out.TargetModelID = preview->TargetModelID;
  if (const auto* d = preview->Decision.get()) copyPreviewDecision(*d, out);
  out.ClassifyMs = classifyMillis(preview->ClassifyDuration);
  out.ObservedAt = deps_.Clock->now();
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::postRouteDryRun(http::ResponseWriter& w, http::Request& r) {
  auto pack = routePackForTuning(w, r);
  if (!pack) return;
  RouteDryRunInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    tuning_error(w, r, 400, "INVALID_JSON", "Request body must be a valid dry-run object.");
    return;
  }
  if (in.Routes.empty()) {
    tuning_error(w, r, 400, "INVALID_REQUEST", "A dry run needs at least one candidate route.");
    return;
  }
  std::set<std::string> seen;
  for (const auto& lane : in.Routes) {
    std::string id = textfmt::trimmed(lane.ID);
    if (id.empty() || !seen.insert(id).second) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Candidate routes need distinct, non-empty ids.",
                             json::value(json::object{{"routeId", lane.ID}}));
      return;
    }
  }
  if (!deps_.Classifier) {
    tuning_error(w, r, 409, "SMART_ROUTE_NO_COMPATIBLE_RUNTIME",
                 "The router model must be ready before a dry run can classify anything.");
    return;
  }
  auto samples = deps_.Samples ? deps_.Samples->Samples(pack->Slug) : std::vector<routesample::Sample>{};
  if (samples.empty()) {
    tuning_error(w, r, 409, "INVALID_REQUEST",
                 "This route has no retained requests to replay. Turn on tuning samples and send some traffic first.");
    return;
  }
  auto [run_ctx, cancel] = ctx::with_timeout(r.context, kDryRunTimeout);
  ctx::CancelGuard guard(cancel);
  samples = subsample(std::move(samples), kDryRunSampleLimit);
  auto saved = classification_targets(pack->Routes);
  auto candidates = classification_targets(in.Routes);
  bool unchanged = same_configuration(pack->Routes, in.Routes);
  auto& classifier = *deps_.Classifier;
  std::vector<Replay> outcomes(samples.size());
  for_each_sample(run_ctx, samples.size(), [&](size_t i) {
    const auto& text = samples[i].Text;
    auto before = place_one(run_ctx, classifier, pack->Slug, saved, text);
    if (!before.completed || unchanged) {
      // Identical lanes answer the same: one classification serves both.
      outcomes[i] = {before.lane, before.lane, before.completed, before.errored};
      return;
    }
    auto after = place_one(run_ctx, classifier, pack->Slug, candidates, text);
    outcomes[i] = {before.lane, after.lane, after.completed, after.errored};
  });

  RouteDryRunResult out;
  out.Slug = pack->Slug;
  std::map<std::string, int64_t> lane_counts;
  std::map<std::pair<std::string, std::string>, int64_t> moves;
  for (const auto& o : outcomes) {
    if (o.errored) {
      ++out.Errored;
    } else if (o.completed) {
      ++out.Sampled;
      if (o.before.empty()) ++out.UnmatchedBefore;
      if (o.after.empty()) {
        ++out.UnmatchedAfter;
      } else {
        ++lane_counts[o.after];
      }
      if (o.before != o.after) {
        ++out.Moved;
        ++moves[{o.before, o.after}];
      }
    } else {
      out.TimedOut = true;
    }
  }
  if (out.Sampled == 0) {
    if (out.Errored > 0) {
      tuning_error(w, r, 409, "SMART_ROUTE_NO_COMPATIBLE_RUNTIME",
                   "The router model did not answer any replayed request. Make sure it is ready, then try again.");
    } else {
      tuning_error(w, r, 504, "INTERNAL_ERROR", "The dry run ran out of time before any request could be compared.");
    }
    return;
  }
  out.Retained = deps_.Samples->Count(pack->Slug);
  for (const auto& lane : in.Routes) {
    auto it = lane_counts.find(textfmt::trimmed(lane.ID));
    int64_t count = it == lane_counts.end() ? 0 : it->second;
    out.Lanes.push_back({.RouteID = lane.ID, .Name = lane.Name, .Count = count,
                         .Share = static_cast<double>(count) / static_cast<double>(out.Sampled)});
  }
  if (!moves.empty()) {
    std::vector<RouteDryRunMove> list;
    for (const auto& [pair, count] : moves) list.push_back({.From = pair.first, .To = pair.second, .Count = count});
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.Count != b.Count) return a.Count > b.Count;
      if (a.From != b.From) return a.From < b.From;
      return a.To < b.To;
    });
    out.Moves = std::move(list);
  }
  out.ObservedAt = deps_.Clock->now();
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::getRouteSuggestions(http::ResponseWriter& w, http::Request& r) {
  auto pack = routePackForTuning(w, r);
  if (!pack) return;
  RouteSuggestionResult out;
  out.Slug = pack->Slug;
  auto samples = deps_.Samples ? deps_.Samples->Samples(pack->Slug) : std::vector<routesample::Sample>{};
  if (samples.empty()) {
    out.ObservedAt = deps_.Clock->now();
    httpapi::writeJSON(w, 200, out);
    return;
  }
  if (!deps_.Classifier) {
    tuning_error(w, r, 409, "SMART_ROUTE_NO_COMPATIBLE_RUNTIME",
                 "The router model must be ready before unrouted requests can be identified.");
    return;
  }
  auto [run_ctx, cancel] = ctx::with_timeout(r.context, kDryRunTimeout);
  ctx::CancelGuard guard(cancel);
  samples = subsample(std::move(samples), kDryRunSampleLimit);
  auto saved = classification_targets(pack->Routes);
  std::vector<Placement> placements(samples.size());
  for_each_sample(run_ctx, samples.size(), [&](size_t i) {
    placements[i] = place_one(run_ctx, *deps_.Classifier, pack->Slug, saved, samples[i].Text);
  });
  std::vector<std::string> corpus, unrouted;
  for (size_t i = 0; i < placements.size(); ++i) {
    const auto& p = placements[i];
    if (p.errored) {
      ++out.Errored;
    } else if (p.completed) {
      ++out.Analyzed;
      corpus.push_back(samples[i].Text);
      if (p.lane.empty()) unrouted.push_back(samples[i].Text);
    } else {
      out.TimedOut = true;
    }
  }
  out.Unrouted = static_cast<int64_t>(unrouted.size());
  if (out.Analyzed == 0) {
    if (out.Errored == 0) {
      tuning_error(w, r, 504, "INTERNAL_ERROR",
                   "Identifying unrouted requests ran out of time before any could be classified.");
    } else {
      tuning_error(w, r, 409, "SMART_ROUTE_NO_COMPATIBLE_RUNTIME",
                   "The router model did not answer any retained request. Make sure it is ready, then try again.");
    }
    return;
  }
  std::set<std::string> vocabulary;
  for (const auto& lane : pack->Routes) vocabulary.merge(routesample::ContentWords(lane.Name + " " + lane.Description));
  for (auto& g : routesample::Groups(unrouted, corpus, vocabulary)) {
    RouteSuggestion s;
    s.Count = g.Count;
    s.Share = static_cast<double>(g.Count) / static_cast<double>(out.Analyzed);
    if (g.Terms.empty()) {
      s.SuggestedID = "new-lane";
    } else {
      s.SuggestedID = g.Terms.size() == 1 ? g.Terms[0] : g.Terms[0] + "-" + g.Terms[1];
      s.Description = "Requests about " + joinTerms(g.Terms) + ".";
    }
    s.Terms = std::move(g.Terms);
    out.Suggestions.push_back(std::move(s));
  }
  out.ObservedAt = deps_.Clock->now();
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::routepackapi
