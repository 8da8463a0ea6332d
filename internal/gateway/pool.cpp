// Inference pool resolution: the pool target catalogue, the logical model
// that stands for the whole pool, and the concrete resolution of one target.
#include <algorithm>
#include <array>
#include <map>

#include "internal/gateway/router.h"
#include "internal/gateway/router_internal.h"
#include "internal/providers/kinds.h"

namespace halyx::gateway {

namespace {

// The order in which a pool lists its families; the decision family never becomes one.
constexpr std::array<std::string_view, 8> kPoolFamilyOrder = {
    domain::EndpointOpenAIChatCompletions, domain::EndpointOpenAIResponses,  domain::EndpointAnthropicMessages,
    domain::EndpointOpenAIEmbeddings,      domain::EndpointOpenAIImages,     domain::EndpointOpenAIAudioSpeech,
    domain::EndpointOpenAIAudioTranscriptions, domain::EndpointRerankDocuments};

bool generation_family(std::string_view f) {
  return f == domain::EndpointOpenAIChatCompletions || f == domain::EndpointOpenAIResponses ||
         f == domain::EndpointAnthropicMessages;
}

bool target_serves(const domain::InferenceTarget& t, const domain::Model& model, std::string_view endpoint) {
  return contains_family(model.EndpointFamilies, endpoint) &&
         (t.EndpointFamilies.empty() || contains_family(t.EndpointFamilies, endpoint));
}

}  // namespace

bool poolTargetPresetProtection(const PoolTargetCatalogMap& catalog, std::string_view endpoint,
                                const domain::InferencePool& pool) {
  for (const auto& t : pool.Targets) {
    if (!t.Enabled) continue;
    auto it = catalog.find(t.ModelID);
    if (it == catalog.end()) continue;
    const auto& e = it->second;
    if (e.preset && e.preset->DataProtection && e.preset->DataProtection->Enabled && served_provider(e.provider) &&
        target_serves(t, e.model, endpoint)) {
      return true;
    }
  }
  return false;
}

Router::Found<Router::PoolResolution> Router::resolveInferencePool(const ctx::Context& c, std::string_view slug) {
  const std::optional<PoolResolution> none;
  auto found = catalogFindInferencePoolBySlug(c, slug);
  if (!found) return errs::fail(found.error());
  if (!*found || !(*found)->Enabled) return none;
  domain::InferencePool& pool = **found;

  auto catalog = std::make_shared<PoolTargetCatalogMap>();
  struct Eligible {
    std::string providerID;
    bool local = false;
  };
  std::vector<Eligible> eligible;
  std::map<std::string, int64_t, std::less<>> counts;
  // Provider lookups of this call: id to the provider, or nothing when unknown.
  std::map<std::string, std::optional<domain::Provider>, std::less<>> providers_memo;

  for (const auto& t : pool.Targets) {
    if (!t.Enabled) continue;
    std::string model_id = t.ModelID;
    std::optional<domain::Preset> preset;
    if (is_preset_id(t.ModelID)) {
      auto p = catalogFindPresetBySlug(c, std::string_view(t.ModelID).substr(domain::PresetModelPrefix.size()));
      if (!p) return errs::fail(p.error());
      if (!*p || IsVirtualModelID((*p)->ModelID)) continue;
      model_id = (*p)->ModelID;
      preset = std::move(*p);
    }
    auto m = catalogFindModel(c, model_id);
    if (!m) return errs::fail(m.error());
    domain::Model model;
    domain::Provider provider;
    if (*m) {
      if ((*m)->Hidden) continue;
      model = std::move(**m);
      auto memo = providers_memo.find(model.ProviderID);
      if (memo == providers_memo.end()) {
        auto p = catalogFindProvider(c, model.ProviderID);
        if (!p) return errs::fail(p.error());
        memo = providers_memo.emplace(model.ProviderID, std::move(*p)).first;
      }
      if (!memo->second) continue;
      provider = *memo->second;
      model.EndpointFamilies = providers::EndpointFamiliesForProviderModel(provider, model);
    } else {
      auto ap = resolveAutoProxyModelWithProvider(c, model_id);
      if (!ap) return errs::fail(ap.error());
      if (!*ap || !(*ap)->provider) continue;
      model = std::move((*ap)->model);
      provider = std::move(*(*ap)->provider);
    }
    auto& entry = (*catalog)[t.ModelID] = PoolTargetCatalogEntry{std::move(model), std::move(provider), std::move(preset)};
    if (!served_provider(entry.provider)) continue;
    const auto& families = t.EndpointFamilies.empty() ? entry.model.EndpointFamilies : t.EndpointFamilies;
    for (const auto& f : families) {
      if (pool.Mode == domain::InferencePoolModeEquivalentGeneration && !generation_family(f)) continue;
      if (!contains_family(entry.model.EndpointFamilies, f)) continue;
      ++counts[f];
    }
    eligible.push_back({entry.model.ProviderID, entry.model.IsLocal});
  }
  if (eligible.empty() || counts.empty()) return none;

  domain::Model logical;
  logical.ID = std::string(domain::PoolModelPrefix) + pool.Slug;
  logical.ProviderID = eligible.front().providerID;
  logical.Name = pool.Name;
  logical.Scope = pool.Scope;
  boost::json::object redundancy;
  for (std::string_view f : kPoolFamilyOrder) {
    auto it = counts.find(f);
    if (it == counts.end()) continue;
    logical.EndpointFamilies.emplace_back(f);
    redundancy[f] = it->second;
  }
  logical.IsLocal = std::all_of(eligible.begin(), eligible.end(), [](const Eligible& e) { return e.local; });
  auto& md = logical.Metadata;
  md["modelSource"] = "inference_pool";
  md["inferencePoolId"] = pool.ID;
  md["inferencePoolSlug"] = pool.Slug;
  md["inferencePoolMode"] = pool.Mode;
  md["inferencePoolStrategy"] = pool.Strategy;
  md["configuredTargetCount"] = static_cast<int64_t>(pool.Targets.size());
  md["eligibleTargetCount"] = static_cast<int64_t>(eligible.size());
  md["endpointRedundancy"] = std::move(redundancy);
  if (!pool.CreatedAt.is_zero()) md["createdAt"] = timex::format_rfc3339(pool.CreatedAt);
  return std::optional<PoolResolution>(PoolResolution{std::move(catalog), std::move(pool), std::move(logical)});
}

errs::Result<std::optional<PoolModel>> Router::ResolveInferencePoolModel(const ctx::Context& c, std::string_view id) {
  if (!is_pool_id(id)) return std::optional<PoolModel>();
  auto pr = resolveInferencePool(c, id.substr(domain::PoolModelPrefix.size()));
  if (!pr) return errs::fail(pr.error());
  if (!*pr) return std::optional<PoolModel>();
  return std::optional<PoolModel>(PoolModel{std::move((*pr)->logical), std::move((*pr)->pool)});
}

errs::Result<std::optional<Resolution>> Router::ResolvePoolTarget(const ctx::Context& c, const Resolution& resolution,
                                                                  std::string_view target_id,
                                                                  std::string_view endpoint) {
  const std::optional<Resolution> none;
  if (resolution.Kind != ResolutionPool || !resolution.Pool) {
    return errs::fail("resolution is not an inference pool");
  }
  const domain::InferenceTarget* target = nullptr;
  for (const auto& t : resolution.Pool->Targets) {
    if (t.ID == target_id && t.Enabled) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) return none;

  std::string model_id = target->ModelID;
  std::optional<domain::Preset> target_preset;
  if (is_preset_id(target->ModelID)) {
    auto p = catalogFindPresetBySlug(c, std::string_view(target->ModelID).substr(domain::PresetModelPrefix.size()));
    if (!p) return errs::fail(p.error());
    if (!*p || IsVirtualModelID((*p)->ModelID)) return none;
    // A preset edited since the pool was resolved no longer matches its entry.
    auto entry = resolution.PoolTargetCatalogPreset(target->ModelID);
    if (!entry || !(*entry == **p)) return none;
    model_id = (*p)->ModelID;
    target_preset = std::move(*p);
  }
  auto mp = resolveModelWithProvider(c, model_id);
  if (!mp) return errs::fail(mp.error());
  if (!*mp || !(*mp)->provider) return none;
  if (!served_provider(*(*mp)->provider) || !target_serves(*target, (*mp)->model, endpoint)) return none;

  const providers::Bytes& source =
      resolution.Preset && !resolution.presetInputBody.empty() ? resolution.presetInputBody : resolution.Body;
  auto body = rewriteRequestModel(source, (*mp)->model.ID);
  if (!body) return errs::fail(body.error());

  Resolution out = resolution;
  out.Kind = std::string(ResolutionConcrete);
  out.Model = std::move((*mp)->model);
  out.Provider = std::move((*mp)->provider);
  out.Body = std::move(*body);
  out.Preset = mergePresetDefaults(resolution.Preset, target_preset);
  if (out.Preset) {
    auto applied = applyPresetDefaults(*out.Preset, endpoint, out.Model, &*out.Provider, out.Body);
    if (!applied) return errs::fail(applied.error());
    out.Body = std::move(applied->Body);
    out.PresetDropped = std::move(applied->Dropped);
    out.PresetWarnings = std::move(applied->Warnings);
    out.PresetFilterReasoning = applied->FilterReasoning;
  }
  return std::optional<Resolution>(std::move(out));
}

}  // namespace halyx::gateway
