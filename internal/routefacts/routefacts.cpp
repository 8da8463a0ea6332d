#include "internal/routefacts/routefacts.h"

#include <algorithm>

#include "internal/jsonsplice/jsonsplice.h"
#include "internal/rawjson/rawjson.h"
#include "internal/routebudget/zone.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routefacts {

namespace {

using namespace smartroute;

constexpr FactSet targetStateFacts =
    FactTargetLatencyP95Ms | FactTargetTokensPerSecond | FactTargetErrorPenalty | FactTargetRateLimited;

// Characters of decoded JSON text, which is always valid UTF-8: the bytes
// that begin one.
int64_t runes(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char b) { return (static_cast<uint8_t>(b) & 0xC0) != 0x80; });
}

int64_t promptCharacters(const rawjson::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_string()) return runes(textfmt::trim_space(v->text()));
  if (!v->is_array()) return 0;
  int64_t n = 0;
  for (const auto& item : v->items()) {
    const rawjson::Value* type = item.find("type");
    const rawjson::Value* text = item.find("text");
    if (type != nullptr && type->is_string() &&
        (type->text() == "text" || type->text() == "input_text" || type->text() == "output_text") &&
        text != nullptr && text->is_string() && !text->text().empty()) {
      n += runes(textfmt::trim_space(text->text()));
    } else {
      n += promptCharacters(item.find("content"));
    }
  }
  return n;
}

// "@pool/" followed by a slug of 1 to 128 characters.
bool validInferencePoolModelID(std::string_view id) {
  if (!id.starts_with(domain::PoolModelPrefix)) return false;
  std::string_view slug = id.substr(domain::PoolModelPrefix.size());
  if (slug.empty() || slug.size() > 128) return false;
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); };
  if (!alnum(slug[0])) return false;
  for (char ch : slug.substr(1)) {
    if (!alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  }
  return true;
}

// Any lane, the fallback or an endpoint fallback runs with data protection on.
bool routePackHasProtectedPath(const domain::RoutePack& pack) {
  for (const auto& r : pack.Routes) {
    if (r.DataProtection && r.DataProtection->Enabled) return true;
  }
  if (pack.FallbackDataProtection && pack.FallbackDataProtection->Enabled) return true;
  for (const auto& [family, p] : pack.EndpointFallbackDataProtection) {
    if (p.Enabled) return true;
  }
  return false;
}

}  // namespace

int64_t affinityPromptTokens(std::string_view raw) {
  int64_t characters = 0;
  for (std::string_view key : {"system", "instructions", "input", "messages"}) {
    auto f = jsonsplice::Field(raw, key);
    if (!f || !f->found) continue;
    auto v = rawjson::parse(f->value(raw), {.max_depth = 256});
    if (v) characters += promptCharacters(&*v);
  }
  return characters / 4;
}

const PreRouteScan* PreRouteScan::reusableFor(std::string_view resolvedPackSlug, std::string_view resolvedBody) const {
  if (resolvedPackSlug.empty() || resolvedPackSlug != packSlug) return nullptr;
  auto model = jsonsplice::Field(resolvedBody, "model");
  if (!model || !model->found || model->valueStart == model->valueEnd) return nullptr;
  auto spliced = jsonsplice::SetField(body, "model", model->value(resolvedBody));
  if (!spliced || *spliced != resolvedBody) return nullptr;
  return this;
}

Source::Source(std::shared_ptr<const Options> options, Caller caller, const gateway::Request& request)
    : options_(std::move(options)),
      caller_(std::move(caller)),
      endpoint_(request.Endpoint),
      upstreamPath_(request.UpstreamPath),
      raw_(request.Body),
      affinity_(request.Affinity) {}

void counterFacts(const Options& o, const ctx::Context& c, const domain::RoutePack& pack, std::string_view tokenID,
                  FactSet needed, Facts& facts) {
  if (!o.Counters) return;
  if ((needed & FactRouteSpendMonthPercent) && pack.Budget) {
    auto month = o.Counters->RouteMonth(c, pack.Slug, routebudget::BudgetZone(pack));
    if (month && pack.Budget->MonthUSD > 0) {
      facts.SetRouteSpendMonthPercent(month->totals.CostUSD / pack.Budget->MonthUSD * 100);
    }
  }
  if ((needed & (FactCallerDailyTokens | FactCallerMonthlyTokens)) && !tokenID.empty()) {
    auto tokens = o.Counters->CallerTokens(c, tokenID);
    if (!tokens) return;
    if (needed & FactCallerDailyTokens) facts.SetCallerDailyTokens(tokens->first);
    if (needed & FactCallerMonthlyTokens) facts.SetCallerMonthlyTokens(tokens->second);
  }
}

void Source::RouteFacts(const ctx::Context& c, const domain::RoutePack& pack, FactSet needed, Facts& facts) {
  const Options& o = *options_;
  if (needed & FactRequestPromptTokens) {
    int64_t tokens = affinity_ ? affinity_().PromptTokens : 0;
    if (tokens == 0) tokens = affinityPromptTokens(raw_);
    facts.SetPromptTokens(tokens);
  }
  if (needed & FactRequestReasoningEffort) {
    if (auto effort = ReasoningEffort(raw_)) facts.SetReasoningEffort(*effort);
  }
  if (needed & FactProtectionCategories) {
    if (const PreRouteScan* scan = scanBeforeRouting(c, pack)) facts.SetProtectionCategories(scan->categories);
  }
  if ((needed & FactCallerTokenLabels) && !caller_.TokenID.empty()) facts.SetCallerTokenLabels(caller_.Labels);
  // Without usage recording nothing is counted, so nothing counted is read.
  if (!caller_.Counted) return;
  counterFacts(o, c, pack, caller_.TokenID, needed, facts);
  if ((needed & FactConversationTokensSoFar) && affinity_ && o.Conversations) {
    gateway::RequestAffinity a = affinity_();
    if (!a.Key.empty()) facts.SetConversationTokensSoFar(o.Conversations->Tokens(pack.Slug, a.Owner, a.Key));
  }
}

void Source::GuardFacts(const ctx::Context& c, const gateway::GuardFactsInput& in, Facts& facts) {
  const Options& o = *options_;
  const timex::Time now = o.Clock ? o.Clock->now() : timex::now();
  if ((in.Needed & targetStateFacts) && o.Destinations && in.Provider) {
    DestinationSnapshot snap = o.Destinations->Snapshot(in.Provider->ID, in.Model.ID, in.Endpoint);
    const bool fresh = !snap.LastObservedAt.is_zero() && now - snap.LastObservedAt <= destinationFreshness;
    if (fresh) {
      if ((in.Needed & FactTargetLatencyP95Ms) && snap.FirstOutputP95.count() > 0) {
        facts.SetTargetLatencyP95Ms(static_cast<double>(snap.FirstOutputP95 / std::chrono::milliseconds(1)));
      }
      if ((in.Needed & FactTargetTokensPerSecond) && snap.TokensPerSecond > 0) {
        facts.SetTargetTokensPerSecond(snap.TokensPerSecond);
      }
      if (in.Needed & FactTargetErrorPenalty) facts.SetTargetErrorPenalty(snap.ErrorPenalty);
    }
    // A rate limit is answered however old the observation is.
    if (in.Needed & FactTargetRateLimited) {
      facts.SetTargetRateLimited(snap.Target == "rate_limited" && now.before(snap.CooldownUntil));
    }
  }
  if ((in.Needed & FactTargetPoolSaturated) && validInferencePoolModelID(in.Target)) {
    if (auto router = o.Router.lock()) {
      auto pool = router->ResolveInferencePoolModel(c, in.Target);
      if (pool && *pool) facts.SetTargetPoolSaturated(o.PoolBusy ? o.PoolBusy((*pool)->Pool.ID).first : false);
    }
  }
  if ((in.Needed & FactTargetSpendMonthUSD) && caller_.Counted && o.Counters && in.Pack != nullptr) {
    auto spent = o.Counters->TargetMonth(c, in.Pack->Slug, in.Target, routebudget::BudgetZone(*in.Pack));
    if (spent) facts.SetTargetSpendMonthUSD(spent->CostUSD);
  }
}

const PreRouteScan* Source::scanBeforeRouting(const ctx::Context& c, const domain::RoutePack& pack) {
  const Options& o = *options_;
  if (!routePackHasProtectedPath(pack) || !o.Scanner) return nullptr;
  if (scan_ && scan_->packSlug == pack.Slug) return scan_.get();
  const timex::Time start = o.Clock ? o.Clock->now() : timex::now();
  auto out = o.Scanner->Scan(c, pack, endpoint_, upstreamPath_, raw_);
  // A failed scan is not kept: a later call scans again.
  if (!out) return nullptr;
  const timex::Time end = o.Clock ? o.Clock->now() : timex::now();
  scan_ = std::make_unique<PreRouteScan>(
      PreRouteScan{pack.Slug, std::string(raw_), std::move(out->Cleaned), std::move(out->Categories), end - start});
  return scan_.get();
}

gateway::RouteFactSourceFactory NewFactory(Options options) {
  auto shared = std::make_shared<const Options>(std::move(options));
  return [shared](const ctx::Context& c, const gateway::Request& request) -> std::shared_ptr<gateway::RouteFactSource> {
    Caller caller = shared->CallerOf ? shared->CallerOf(c) : Caller{};
    return std::make_shared<Source>(shared, std::move(caller), request);
  };
}

}  // namespace halyx::routefacts
