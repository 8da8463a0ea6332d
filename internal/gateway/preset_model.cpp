// Preset and decision-model resolution of the router.
#include <algorithm>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

namespace {

bool metadata_true(const domain::Model& m, std::string_view key) {
  const auto* v = m.Metadata.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

bool thinking_empty(const std::optional<domain::PresetThinking>& t) { return !t || t->IsZero(); }

}  // namespace

std::vector<std::string> Router::DecisionCandidates(const domain::Preset& preset) {
  if (!preset.Decision || preset.Decision->FallbackModelIDs.empty() || IsVirtualModelID(preset.ModelID)) return {};
  std::vector<std::string> out{preset.ModelID};
  for (const auto& id : preset.Decision->FallbackModelIDs) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  if (out.size() < 2) return {};
  return out;
}

errs::Result<std::vector<std::string>> Router::DecisionCandidatesFor(const ctx::Context& c, std::string_view model) {
  if (!is_preset_id(model)) return std::vector<std::string>{};
  auto preset = catalogFindPresetBySlug(c, model.substr(domain::PresetModelPrefix.size()));
  if (!preset) return errs::fail(preset.error());
  if (!*preset) return std::vector<std::string>{};
  return DecisionCandidates(**preset);
}

bool Router::DecisionPresetLists(const domain::Preset& preset, std::string_view target) {
  auto candidates = DecisionCandidates(preset);
  return std::find(candidates.begin(), candidates.end(), target) != candidates.end();
}

bool Router::withDiscoveredDecision(const ctx::Context& c, domain::Model& model, const domain::Provider* provider) {
  if (!decisionModels_ || provider == nullptr) return true;
  if (!metadata_true(model, "providerAutoProxy")) return true;
  auto discovered = decisionModels_(c, *provider, model.ID);
  if (!discovered) return false;
  if (auto cap = domain::ModelDecisionCapability(*discovered)) {
    model.EndpointFamilies = {std::string(domain::EndpointEvaluationSystemOne)};
    model.Metadata["decision"] = cap->Map();
  }
  return true;
}

Router::Found<Router::ModelWithProvider> Router::resolvePresetModelWithProvider(const ctx::Context& c,
                                                                                std::string_view id) {
  const std::optional<ModelWithProvider> none;
  if (IsVirtualModelID(id) || IsRouterModelID(id)) return none;
  auto found = catalogFindModel(c, id);
  if (!found) return errs::fail(found.error());
  std::optional<domain::Model> candidate = std::move(*found);
  if (!candidate) {
    auto alias = resolveAliasModel(c, id);
    if (!alias) return errs::fail(alias.error());
    if (!alias->blocked) {
      if (!alias->model) return resolveAutoProxyModelWithProvider(c, id);
      candidate = std::move(alias->model);
    } else {
      // A hidden model carries the alias: it names that model only when no other carries it.
      auto models = store_->ListModels(c);
      if (!models) return errs::fail(models.error());
      for (auto& m : *models) {
        if (std::find(m.Aliases.begin(), m.Aliases.end(), id) == m.Aliases.end()) continue;
        if (candidate) return none;
        candidate = std::move(m);
      }
      if (!candidate) return none;
    }
  }
  if (IsRouterModel(*candidate) || metadata_true(*candidate, "runtimeAlias") ||
      metadata_true(*candidate, "speculativeDraft")) {
    return none;
  }
  auto provider = normalizeResolvedProviderModelWithProvider(c, *candidate);
  if (!provider) return errs::fail(provider.error());
  return std::optional<ModelWithProvider>(ModelWithProvider{std::move(*candidate), std::move(*provider)});
}

errs::Result<std::optional<domain::Model>> Router::ResolvePresetModel(const ctx::Context& c,
                                                                      std::string_view id_or_alias) {
  auto r = resolvePresetModelWithProvider(c, id_or_alias);
  if (!r) return errs::fail(r.error());
  if (!*r) return std::optional<domain::Model>();
  return std::optional<domain::Model>(std::move((*r)->model));
}

errs::Result<std::optional<domain::Model>> Router::ResolveDecisionModel(const ctx::Context& c,
                                                                        std::string_view id_or_alias) {
  auto r = resolvePresetModelWithProvider(c, id_or_alias);
  if (!r) return errs::fail(r.error());
  if (!*r) return std::optional<domain::Model>();
  (void)withDiscoveredDecision(c, (*r)->model, (*r)->provider ? &*(*r)->provider : nullptr);
  return std::optional<domain::Model>(std::move((*r)->model));
}

errs::Result<presetapply::Result> Router::applyPresetDefaults(const domain::Preset& preset, std::string_view endpoint,
                                                            const domain::Model& model,
                                                            const domain::Provider* provider, std::string_view body) {
  presetapply::Input in;
  in.Preset = &preset;
  in.Kind = provider != nullptr ? provider->Kind : std::string();
  in.Endpoint = std::string(endpoint);
  in.Metadata = &model.Metadata;
  in.UpstreamModelID = providers::UpstreamModelID(model);
  in.DecisionModel = domain::ModelDecisionCapability(model).has_value();
  in.Body = body;
  return presetapply::Apply(in);
}

boost::json::object mergePresetProviderOptions(const boost::json::object& request_options,
                                               const boost::json::object& bound_options) {
  if (request_options.empty()) return bound_options;
  if (bound_options.empty()) return request_options;
  auto req = presetapply::ProviderOptionBuckets(request_options);
  auto bound = presetapply::ProviderOptionBuckets(bound_options);
  std::map<std::string, boost::json::object> merged;
  for (const auto& [name, bucket] : req.buckets) merged[name] = bucket;
  for (const auto& [name, bucket] : bound.buckets) {
    auto& out = merged[name];
    for (const auto& kv : bucket) out[kv.key()] = kv.value();
  }
  boost::json::object out;
  for (auto& [name, bucket] : merged) out[name] = std::move(bucket);
  return out;
}

std::optional<domain::Preset> mergePresetDefaults(const std::optional<domain::Preset>& request_preset,
                                                  const std::optional<domain::Preset>& bound_preset) {
  if (!request_preset) return bound_preset;
  if (!bound_preset) return request_preset;
  const domain::Preset& req = *request_preset;
  domain::Preset out = *bound_preset;
  if (!req.Params.empty() && !bound_preset->Params.empty()) {
    out.Params = req.Params;
    for (const auto& kv : bound_preset->Params) out.Params[kv.key()] = kv.value();
  } else if (bound_preset->Params.empty()) {
    out.Params = req.Params;
  }
  out.ProviderOptions = mergePresetProviderOptions(req.ProviderOptions, bound_preset->ProviderOptions);
  if (!thinking_empty(req.Thinking)) {
    if (thinking_empty(bound_preset->Thinking)) {
      out.Thinking = req.Thinking;
    } else {
      domain::PresetThinking t;
      t.Effort = !bound_preset->Thinking->Effort.empty() ? bound_preset->Thinking->Effort : req.Thinking->Effort;
      t.Display = !bound_preset->Thinking->Display.empty() ? bound_preset->Thinking->Display : req.Thinking->Display;
      out.Thinking = t;
    }
  }
  if (!bound_preset->PromptCache) out.PromptCache = req.PromptCache;
  const bool req_protect = req.DataProtection && req.DataProtection->Enabled;
  const bool bound_protect = bound_preset->DataProtection && bound_preset->DataProtection->Enabled;
  if (req_protect && !bound_protect) out.DataProtection = req.DataProtection;
  const bool req_search = req.WebSearch && req.WebSearch->Enabled;
  const bool bound_search = bound_preset->WebSearch && bound_preset->WebSearch->Enabled;
  if (req_search && !bound_search) out.WebSearch = req.WebSearch;
  out.Warnings.clear();
  return out;
}

}  // namespace halyx::gateway
