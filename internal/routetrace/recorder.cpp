#include "internal/routetrace/recorder.h"

#include <algorithm>
#include <cmath>

namespace halyx::routetrace {

namespace {

bool sends_to_model(std::string_view target) { return !target.empty() && target != "fallback" && target != "router"; }

template <class S>
void count_affinity(S& s, std::string_view affinity) {
  if (affinity == "no_key") ++s.NoKeyDecisions;
  if (affinity == "pinned") ++s.PinnedDecisions;
  if (affinity == "switched") ++s.SwitchedDecisions;
}

void move_later(timex::Time& t, timex::Time at) {
  if (at > t) t = at;
}

// The recorder keeps copies: the caller's evidence belongs to its request.
std::optional<domain::RouteDecisionDataProtection> evidence_copy(const domain::RouteDecisionDataProtection* e) {
  if (!e) return std::nullopt;
  return *e;
}

void add_data_protection_status(SmartRouteDataProtectionStatus& s, const domain::RouteDecisionDataProtection& e) {
  if (e.Checked) ++s.Checked;
  if (e.RedactionCount > 0) ++s.PrivateData;
  if (e.Action == "redact_continue") ++s.Cleaned;
  if (e.Action == "block") ++s.Blocked;
  if (e.Action == "route_original_to_private_target" || e.Action == "route_redacted_to_private_target") {
    ++s.PrivateTarget;
  }
  if (e.FallbackInput == "original") ++s.FallbackOriginal;
  if (e.Result == "bypassed_by_policy") ++s.ProcessorFailuresContinued;
}

}  // namespace

int64_t percentile(std::vector<int64_t> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<int64_t>(std::ceil(static_cast<double>(samples.size()) * fraction));
  rank = std::clamp<int64_t>(rank, 1, static_cast<int64_t>(samples.size()));
  return samples[static_cast<size_t>(rank - 1)];
}

void Activity::End() {
  std::call_once(once_, [this] {
    if (recorder_) recorder_->end(slug_);
  });
}

std::shared_ptr<Recorder> Recorder::New(RecorderOptions options) {
  return std::shared_ptr<Recorder>(new Recorder(std::move(options)));
}

Recorder::Recorder(RecorderOptions options)
    : decisions_(maxRetainedDecisions),
      window_(options.Window.count() > 0 ? options.Window : timex::Duration(defaultWindow)),
      now_(options.Now ? std::move(options.Now) : timex::system_clock()) {
  events_ = options.Events ? std::move(options.Events)
                           : EventRing::New({.Capacity = defaultRingCapacity,
                                             .SubscriberBuffer = defaultSubscriberBuffer,
                                             .Now = [clock = now_] { return clock->now(); }});
  startedAt_ = now_->now();
}

std::unique_ptr<Activity> Recorder::Start(std::string_view slug) {
  if (slug.empty()) return nullptr;
  std::string s(slug);
  {
    std::lock_guard lock(mu_);
    ++activeByPack_[s];
    ++activeTotal_;
    publishActivityLocked(s);
  }
  return std::unique_ptr<Activity>(new Activity(shared_from_this(), std::move(s)));
}

void Recorder::end(const std::string& slug) {
  std::lock_guard lock(mu_);
  auto it = activeByPack_.find(slug);
  if (it != activeByPack_.end()) {
    if (it->second < 2) {
      activeByPack_.erase(it);
    } else {
      --it->second;
    }
  }
  if (activeTotal_ > 0) --activeTotal_;
  publishActivityLocked(slug);
}

void Recorder::publishActivityLocked(const std::string& slug) {
  RouteDecisionEvent e;
  e.Type = "activity";
  e.RoutePackSlug = slug;
  e.ActiveRequests = activeTotal_;
  auto it = activeByPack_.find(slug);
  e.RoutePackActiveRequests = it == activeByPack_.end() ? 0 : it->second;
  e.ObservedAt = now_->now();
  events_->Publish(std::move(e));
}

void Recorder::evictLocked(timex::Time now) {
  timex::Time oldest_kept = now - window_;
  while (count_ > 0 && decisions_[head_].at < oldest_kept) {
    decisions_[head_] = decision{};
    head_ = (head_ + 1) % maxRetainedDecisions;
    --count_;
  }
}

double Recorder::observedMinutesLocked(timex::Time now) const {
  if (window_.count() <= 0) return 0;
  timex::Time start = std::max({startedAt_, now - window_, capTrimmedAt_});
  timex::Duration elapsed = std::max<timex::Duration>(now - start, minimumRateSpan);
  timex::Duration span = std::min(window_, elapsed);
  return static_cast<double>(span.count()) / 60e9;
}

void Recorder::Observe(const Observation& o) {
  if (o.RoutePackSlug.empty()) return;
  timex::Time now = now_->now();
  int64_t classify_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(o.ClassifyDuration).count());
  {
    std::lock_guard lock(mu_);
    evictLocked(now);
    decision d{.at = now,
               .packSlug = o.RoutePackSlug,
               .routeID = o.RouteID,
               .fallback = o.Fallback,
               .fallbackReason = o.FallbackReason,
               .classifyMS = classify_ms,
               .classified = o.ClassifyDuration.count() > 0,
               .dataProtection = evidence_copy(o.DataProtection),
               .affinity = o.Affinity,
               .routeReason = o.RouteReason,
               .ruleID = o.RuleID,
               .skippedRuleID = o.SkippedRuleID};
    if (count_ == maxRetainedDecisions) {
      capTrimmedAt_ = decisions_[head_].at;
      decisions_[head_] = std::move(d);
      head_ = (head_ + 1) % maxRetainedDecisions;
    } else {
      decisions_[(head_ + count_) % maxRetainedDecisions] = std::move(d);
      ++count_;
    }
  }
  RouteDecisionEvent e;
  e.Type = "decision";
  e.RoutePackSlug = o.RoutePackSlug;
  e.RouteID = o.RouteID;
  e.TargetModelID = o.TargetModelID;
  e.Endpoint = o.Endpoint;
  e.Fallback = o.Fallback;
  e.FallbackReason = o.FallbackReason;
  e.RouteReason = o.RouteReason;
  e.RuleID = o.RuleID;
  e.RuleName = o.RuleName;
  e.SkippedRuleID = o.SkippedRuleID;
  e.SkippedRuleName = o.SkippedRuleName;
  e.GuardID = o.GuardID;
  e.GuardName = o.GuardName;
  e.ClassifyMS = classify_ms;
  if (o.FinalTargetModelID != o.TargetModelID) e.FinalTargetModelID = o.FinalTargetModelID;
  e.DataProtection = evidence_copy(o.DataProtection);
  e.ObservedAt = now;
  events_->Publish(std::move(e));
}

Rates Recorder::CurrentRates() {
  timex::Time now = now_->now();
  std::lock_guard lock(mu_);
  evictLocked(now);
  int64_t fallbacks = 0;
  std::vector<int64_t> times;
  for (size_t i = 0; i < count_; ++i) {
    const auto& d = decisions_[(head_ + i) % maxRetainedDecisions];
    fallbacks += d.fallback;
    if (d.classified) times.push_back(d.classifyMS);
  }
  double minutes = observedMinutesLocked(now);
  if (minutes <= 0) return {};
  return {static_cast<double>(count_) / minutes, static_cast<double>(fallbacks) / minutes, percentile(times, 0.95)};
}

std::vector<RouteDecisionEvent> Recorder::RecentDecisions(int limit) {
  return DecisionsSince(*events_, now_->now() - window_, limit);
}

SmartRouteLiveStatus Recorder::Status(const std::vector<domain::RoutePack>& packs,
                                      std::string_view router_model_status) {
  timex::Time now = now_->now();
  std::vector<decision> copied;
  double minutes = 0;
  SmartRouteLiveStatus out;
  std::map<std::string, int64_t, std::less<>> active;
  {
    std::lock_guard lock(mu_);
    evictLocked(now);
    copied.reserve(count_);
    for (size_t i = 0; i < count_; ++i) copied.push_back(decisions_[(head_ + i) % maxRetainedDecisions]);
    minutes = observedMinutesLocked(now);
    out.ActiveRequests = activeTotal_;
    active = activeByPack_;
  }
  out.RouterModelStatus = std::string(router_model_status);
  out.WindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  out.ObservedAt = now;
  std::map<std::string, std::vector<const decision*>, std::less<>> by_pack;
  std::vector<int64_t> times;
  for (const auto& d : copied) {
    by_pack[d.packSlug].push_back(&d);
    ++out.Decisions;
    out.Fallbacks += d.fallback;
    if (d.classified) times.push_back(d.classifyMS);
    count_affinity(out, d.affinity);
    if (d.routeReason == "router_unavailable") ++out.RouterUnavailableDecisions;
    if (d.routeReason == "rule") ++out.RuleDecisions;
  }
  out.ClassifyP50MS = percentile(times, 0.5);
  out.ClassifyP95MS = percentile(times, 0.95);
  out.DecisionsPerMinute = minutes > 0 ? static_cast<double>(out.Decisions) / minutes : 0;
  static const std::vector<const decision*> none;
  for (const auto& pack : packs) {
    auto it = by_pack.find(pack.Slug);
    auto a = active.find(pack.Slug);
    out.Packs.push_back(packStatus(pack, it == by_pack.end() ? none : it->second, a == active.end() ? 0 : a->second));
  }
  return out;
}

SmartRoutePackStatus Recorder::packStatus(const domain::RoutePack& pack, const std::vector<const decision*>& decisions,
                                          int64_t active) const {
  SmartRoutePackStatus s;
  s.Slug = pack.Slug;
  s.Name = pack.Name;
  s.Enabled = pack.Enabled;
  s.FallbackModelID = pack.FallbackModelID;
  s.ActiveRequests = active;
  s.Decisions = static_cast<int64_t>(decisions.size());
  std::map<std::string, size_t, std::less<>> lane_index, rule_index;
  for (const auto& route : pack.Routes) {
    lane_index[route.ID] = s.Lanes.size();
    s.Lanes.push_back({.RouteID = route.ID, .Name = route.Name, .TargetModelID = route.TargetModelID});
  }
  for (const auto& rule : pack.Rules) {
    rule_index[rule.ID] = s.Rules.size();
    s.Rules.push_back({.RuleID = rule.ID,
                       .Name = rule.Name,
                       .TargetModelID = sends_to_model(rule.Then.Target) ? rule.Then.Target : std::string()});
  }
  std::map<std::string, int64_t> reasons;
  std::vector<int64_t> times;
  for (const decision* d : decisions) {
    if (d->routeReason == "rule") {
      ++s.RuleDecisions;
      if (auto it = rule_index.find(d->ruleID); it != rule_index.end()) {
        ++s.Rules[it->second].Decisions;
        move_later(s.Rules[it->second].LastDecidedAt, d->at);
      }
    }
    if (!d->skippedRuleID.empty()) {
      if (auto it = rule_index.find(d->skippedRuleID); it != rule_index.end()) ++s.Rules[it->second].Skipped;
    }
    if (d->dataProtection) add_data_protection_status(s.DataProtection, *d->dataProtection);
    count_affinity(s, d->affinity);
    if (d->routeReason == "router_unavailable") ++s.RouterUnavailableDecisions;
    if (d->classified) times.push_back(d->classifyMS);
    move_later(s.LastDecidedAt, d->at);
    auto lane = lane_index.find(d->routeID);
    // A fallback's evidence belongs to the lane it replaced, though the
    // lane's own counts do not include it.
    if (lane != lane_index.end() && d->dataProtection) {
      add_data_protection_status(s.Lanes[lane->second].DataProtection, *d->dataProtection);
    }
    if (d->fallback) {
      ++s.Fallbacks;
      if (!d->fallbackReason.empty()) ++reasons[d->fallbackReason];
    } else if (lane != lane_index.end()) {
      ++s.Lanes[lane->second].Decisions;
      move_later(s.Lanes[lane->second].LastDecidedAt, d->at);
    }
  }
  if (s.Decisions > 0) {
    for (auto& lane : s.Lanes) lane.Share = static_cast<double>(lane.Decisions) / static_cast<double>(s.Decisions);
  }
  s.ClassifyP50MS = percentile(times, 0.5);
  s.ClassifyP95MS = percentile(times, 0.95);
  for (const auto& [reason, count] : reasons) s.FallbackReasons.push_back({reason, count});
  std::stable_sort(s.FallbackReasons.begin(), s.FallbackReasons.end(),
                   [](const FallbackReasonCount& a, const FallbackReasonCount& b) { return a.Count > b.Count; });
  return s;
}

}  // namespace halyx::routetrace
