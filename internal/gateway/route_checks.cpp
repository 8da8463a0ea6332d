// Smart Route target checks: endpoint, usability, capability, size, health,
// gauge capacity and switch cost; retargeting and previews.
#include <algorithm>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"
#include "internal/modelcaps/rules.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

namespace {

// An integer metadata number (a float is truncated); anything else is 0.
int64_t metadata_int(const boost::json::object& m, std::string_view key) {
  const auto* v = m.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) {
    const double d = v->get_double();
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

errs::Result<std::pair<bool, bool>> Router::routeTargetSupportsEndpoint(const ctx::Context& c,
                                                                        std::string_view model_id,
                                                                        std::string_view endpoint) {
  if (is_pool_id(model_id)) {
    auto pm = ResolveInferencePoolModel(c, model_id);
    if (!pm) return errs::fail(pm.error());
    if (!*pm) return std::make_pair(false, false);
    return std::make_pair(true, contains_family((*pm)->Model.EndpointFamilies, endpoint));
  }
  std::string id(model_id);
  if (is_preset_id(model_id)) {
    auto p = catalogFindPresetBySlug(c, model_id.substr(domain::PresetModelPrefix.size()));
    if (!p) return errs::fail(p.error());
    if (!*p || IsVirtualModelID((*p)->ModelID)) return std::make_pair(false, false);
    id = (*p)->ModelID;
  }
  auto mp = resolveModelWithProvider(c, id);
  if (!mp) return errs::fail(mp.error());
  if (!*mp) return std::make_pair(false, false);
  return std::make_pair(true,
                        serves_endpoint((*mp)->model, (*mp)->provider ? &*(*mp)->provider : nullptr, endpoint));
}

errs::Result<Router::UsableTarget> Router::resolveUsableRouteTargetWithProvider(const ctx::Context& c,
                                                                                std::string_view model_id,
                                                                                std::string_view endpoint) {
  if (is_pool_id(model_id)) {
    auto pm = ResolveInferencePoolModel(c, model_id);
    if (!pm) return errs::fail(pm.error());
    if (*pm && contains_family((*pm)->Model.EndpointFamilies, endpoint)) {
      return UsableTarget{std::move((*pm)->Model), std::nullopt, true};
    }
    return UsableTarget{};
  }
  std::string id(model_id);
  if (is_preset_id(model_id)) {
    auto p = catalogFindPresetBySlug(c, model_id.substr(domain::PresetModelPrefix.size()));
    if (!p) return errs::fail(p.error());
    if (!*p || IsVirtualModelID((*p)->ModelID)) return UsableTarget{};
    id = (*p)->ModelID;
  }
  auto mp = resolveModelWithProvider(c, id);
  if (!mp) return errs::fail(mp.error());
  if (!*mp) return UsableTarget{};
  const domain::Provider* provider = (*mp)->provider ? &*(*mp)->provider : nullptr;
  const bool usable =
      serves_endpoint((*mp)->model, provider, endpoint) && provider != nullptr && served_provider(*provider);
  return UsableTarget{std::move((*mp)->model), std::move((*mp)->provider), usable};
}

std::optional<Router::CheckModel> Router::routeTargetModelForChecks(const ctx::Context& c, std::string_view endpoint,
                                                                    std::string_view model_id,
                                                                    const SnapshotPtr& snapshot) {
  if (snapshot) return CheckModel{snapshot->model, snapshot->provider ? snapshot->provider->Kind : std::string()};
  auto u = resolveUsableRouteTargetWithProvider(c, model_id, endpoint);
  if (!u || !u->usable) return std::nullopt;
  return CheckModel{std::move(u->model), u->provider ? u->provider->Kind : std::string()};
}

bool Router::routeTargetLacksCapability(const ctx::Context& c, std::string_view endpoint, std::string_view model_id,
                                        const SnapshotPtr& snapshot, const TurnShape& shape) {
  if (!shape.Images && !shape.Tools) return false;
  auto m = routeTargetModelForChecks(c, endpoint, model_id, snapshot);
  if (!m) return false;
  if (shape.Images) {
    auto cap = modelcaps::ImageInputForKind(m->kind, m->model.Metadata);
    if (cap.known && !cap.supported) return true;
  }
  if (shape.Tools) {
    auto cap = modelcaps::ToolUse(m->model.Metadata);
    if (cap.known && !cap.supported) return true;
  }
  return false;
}

bool Router::routeTargetTooSmall(const ctx::Context& c, std::string_view endpoint, std::string_view model_id,
                                 const SnapshotPtr& snapshot, int64_t prompt_tokens) {
  if (prompt_tokens <= 0) return false;
  auto m = routeTargetModelForChecks(c, endpoint, model_id, snapshot);
  if (!m) return false;
  int64_t limit = metadata_int(m->model.Metadata, "maxInputTokens");
  if (limit <= 0) limit = std::max<int64_t>(metadata_int(m->model.Metadata, "contextLength"), 0);
  if (limit == 0 && m->model.Compatibility && m->model.Compatibility->MaxContextTokens > 0) {
    limit = m->model.Compatibility->MaxContextTokens;
  }
  return limit > 0 && limit < prompt_tokens;
}

errs::Result<bool> Router::gaugeCapacityAllowsRouteTarget(const ctx::Context& c, const domain::Model& model) {
  if (is_pool_id(model.ID)) return true;
  if (dynamic_cast<GaugeStore*>(store_.get()) == nullptr || dynamic_cast<store::SettingsReader*>(store_.get()) == nullptr) {
    return true;
  }
  return gaugeCapacityAllowsProvider(c, model.ProviderID);
}

errs::Result<bool> Router::gaugeCapacityAllowsProvider(const ctx::Context& c, std::string_view provider_id) {
  auto page = gaugeCapacityPageCached(c);
  if (!page) return errs::fail(page.error());
  if (!page->Enabled) return true;
  const std::string wanted = textfmt::ascii_lower(provider_id);
  bool constrained = false;
  for (const auto& s : page->Data) {
    if (textfmt::ascii_lower(s.ProviderID) != wanted) continue;
    if (s.State != "constrained") return true;
    constrained = true;
  }
  return !constrained;
}

errs::Result<GaugeCapacityPage> Router::gaugeCapacityPageCached(const ctx::Context& c) {
  const timex::Time now = now_->now();
  {
    std::lock_guard lock(gaugeCapacityMu_);
    if (!gaugeCapacityExpiry_.is_zero() && now.before(gaugeCapacityExpiry_)) return gaugeCapacityPage_;
  }
  auto page = CapacitySignals(c, dynamic_cast<GaugeStore*>(store_.get()),
                              dynamic_cast<store::SettingsReader*>(store_.get()), now);
  if (!page) return errs::fail(page.error());
  std::lock_guard lock(gaugeCapacityMu_);
  gaugeCapacityPage_ = *page;
  gaugeCapacityExpiry_ = now + gaugeCapacityReuseWindow;
  return page;
}

bool Router::fallbackHealthierThan(const ctx::Context& c, std::string_view fallback_model_id,
                                   std::string_view endpoint) {
  if (!targetHealth_ || textfmt::trim_space(fallback_model_id).empty()) return false;
  auto u = resolveUsableRouteTargetWithProvider(c, fallback_model_id, endpoint);
  if (!u || !u->usable) return false;
  if (!u->provider) return true;
  return targetHealth_->RouteTargetHealthy(u->model.ID, u->provider->ID, endpoint);
}

bool Router::fallbackCanServe(const ctx::Context& c, std::string_view fallback_id, std::string_view endpoint) {
  if (textfmt::trim_space(fallback_id).empty()) return false;
  auto u = resolveUsableRouteTargetWithProvider(c, fallback_id, endpoint);
  if (!u || !u->usable) return false;
  if (!u->provider || !targetHealth_) return true;
  return targetHealth_->RouteTargetHealthy(u->model.ID, u->provider->ID, endpoint);
}

bool Router::laneSwitchAffordable(const ctx::Context& c, std::string_view endpoint, int64_t prompt_tokens,
                                  std::string_view model_id, const SnapshotPtr& snapshot, const SnapshotPtr& pinned) {
  if (!lanePricer_ || prompt_tokens <= 0) return false;
  domain::Model model;
  std::optional<domain::Provider> provider;
  if (snapshot) {
    model = snapshot->model;
    provider = snapshot->provider;
  } else {
    auto u = resolveUsableRouteTargetWithProvider(c, model_id, endpoint);
    if (!u || !u->usable) return false;
    model = std::move(u->model);
    provider = std::move(u->provider);
  }
  auto rates = lanePricer_->LaneRates(c, model, provider ? &*provider : nullptr);
  if (!rates) return false;
  if (rates->Local) return prompt_tokens <= laneSwitchBudgetTokens;
  const double cost = static_cast<double>(prompt_tokens) *
                      std::max(rates->InputUSDPerMillion - rates->CacheReadUSDPerMillion, 0.0) / 1'000'000.0;
  if (cost <= laneSwitchCostLimitUSD) return true;
  if (pinned) {
    auto pinned_rates = lanePricer_->LaneRates(c, pinned->model, pinned->provider ? &*pinned->provider : nullptr);
    if (pinned_rates && !pinned_rates->Local) {
      const double bar = pinned_rates->CacheReadUSDPerMillion > 0 ? pinned_rates->CacheReadUSDPerMillion
                                                                  : pinned_rates->InputUSDPerMillion;
      return rates->InputUSDPerMillion <= bar;
    }
  }
  return false;
}

bool Router::laneSwitchPossible(const ctx::Context& c, std::string_view endpoint, int64_t prompt_tokens,
                                const domain::RoutePack& pack, std::string_view pinned_route_id,
                                const SnapshotPtr& pinned) {
  if (prompt_tokens <= 0) return false;
  return std::any_of(pack.Routes.begin(), pack.Routes.end(), [&](const domain::RoutePackRoute& lane) {
    return lane.ID != pinned_route_id &&
           laneSwitchAffordable(c, endpoint, prompt_tokens, lane.TargetModelID, nullptr, pinned);
  });
}

errs::Result<std::optional<Resolution>> Router::RetargetRoutePack(const ctx::Context& c, const Resolution& primary,
                                                                  const Request& request) {
  const std::optional<Resolution> none;
  if (!primary.RoutePack || std::string_view(request.Model).starts_with(domain::PresetModelPrefix) ||
      std::string_view(request.Model).starts_with(domain::RouteModelPrefix)) {
    return none;
  }
  auto body = rewriteRequestModel(request.Body, request.Model);
  if (!body) return errs::fail(body.error());
  Request plain;
  plain.Endpoint = request.Endpoint;
  plain.UpstreamPath = request.UpstreamPath;
  plain.Model = request.Model;
  plain.Body = std::move(*body);
  auto resolved = Resolve(c, plain);
  if (!resolved) return errs::fail(resolved.error());
  if (!*resolved || (*resolved)->Preset || (*resolved)->RoutePack) return none;
  Resolution out = std::move(**resolved);
  out.Preset = primary.Preset;
  out.RoutePack = primary.RoutePack;
  out.RouteDecision = primary.RouteDecision;
  out.PresetDropped = primary.PresetDropped;
  out.PresetWarnings = primary.PresetWarnings;
  out.PresetFilterReasoning = primary.PresetFilterReasoning;
  out.PoolTargetDataProtection = out.PoolTargetDataProtection || primary.PoolTargetDataProtection;
  return std::optional<Resolution>(std::move(out));
}

errs::Result<PreviewResult> Router::PreviewRoutePack(const ctx::Context& c, const domain::RoutePack& pack,
                                                     std::string_view endpoint, std::string_view text) {
  auto fb = std::make_shared<RouteDecision>();
  fb->RoutePackSlug = pack.Slug;
  fb->Fallback = true;
  fb->Reason = "classifier_unavailable";
  PreviewResult fallback{fallbackModelFor(pack, endpoint), fb, timex::Duration(0)};
  if (classifier_ && !pack.Routes.empty() && classifier_->Status(c) == RouterModelReady) {
    if (textfmt::trim_space(text).empty()) {
      fb->Reason = "no_routeable_text";
      return fallback;
    }
    RouteClassification rc;
    rc.endpoint = std::string(endpoint);
    rc.pack = &pack;
    rc.routes = &pack.Routes;
    rc.text = std::string(text);
    auto r = classifyRoutePackText(c, rc);
    if (!r) return errs::fail(r.error());
    return PreviewResult{r->target, r->decision, r->duration};
  }
  return fallback;
}

}  // namespace halyx::gateway
