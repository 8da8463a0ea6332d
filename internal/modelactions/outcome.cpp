// Saving what a model action produced, and the references that keep a model
// record from being deleted while presets, Smart Routes or pools use it.
#include <algorithm>

#include <fmt/format.h>

#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace outcome_detail {

const errs::Error& no_pool_reads() {
  static const errs::Error e = errs::New("model store does not support inference pool reads");
  return e;
}

// The kept record's hidden flag ORed in and its aliases carried over.
domain::Model with_preserved_state(domain::Model model, const domain::Model& stored) {
  model.Hidden = model.Hidden || stored.Hidden;
  model.Aliases = stored.Aliases;
  return model;
}

struct BlockCounts {
  std::set<std::string> presets, routes, pools;
  std::string firstPresetSlug;
};

void count(BlockCounts& counts, const ModelReferences& refs) {
  for (const auto& p : refs.Presets) {
    if (p.Slug.empty()) continue;
    counts.presets.insert(p.Slug);
    if (counts.firstPresetSlug.empty()) counts.firstPresetSlug = p.Slug;
  }
  for (const auto& r : refs.RoutePacks) {
    if (!r.Slug.empty()) counts.routes.insert(r.Slug);
  }
  for (const auto& p : refs.Pools) {
    if (!p.Slug.empty()) counts.pools.insert(p.Slug);
  }
}

}  // namespace outcome_detail

namespace od = outcome_detail;

std::map<std::string, std::set<std::string>> referenceIDsByModel(const std::vector<domain::Model>& models) {
  std::set<std::string> direct;
  for (const auto& m : models) direct.insert(m.ID);
  struct Claim {
    std::string model;
    bool blocked = false;
  };
  std::map<std::string, Claim> claims;
  std::vector<std::string> order;
  for (const auto& m : models) {
    for (const auto& alias : m.Aliases) {
      auto [it, fresh] = claims.try_emplace(alias);
      if (fresh) order.push_back(alias);
      if (m.Hidden) {
        it->second.blocked = true;
      } else if (it->second.model.empty()) {
        it->second.model = m.ID;
      }
    }
  }
  std::map<std::string, std::set<std::string>> out;
  for (const auto& m : models) out[m.ID].insert(m.ID);
  for (const auto& alias : order) {
    const Claim& claim = claims[alias];
    if (claim.blocked || claim.model.empty() || direct.contains(alias)) continue;
    out[claim.model].insert(alias);
  }
  return out;
}

bool routePackReferencesModel(const domain::RoutePack& pack, const std::set<std::string>& ids) {
  if (ids.contains(pack.FallbackModelID)) return true;
  for (const auto& [family, id] : pack.EndpointFallbackModelIDs) {
    if (ids.contains(id)) return true;
  }
  for (const auto& route : pack.Routes) {
    if (ids.contains(route.TargetModelID)) return true;
  }
  for (const auto& rule : pack.Rules) {
    if (rule.Then.SendsToModel() && ids.contains(rule.Then.Target)) return true;
  }
  if (pack.DataProtection && pack.DataProtection->PrivateTarget &&
      ids.contains(pack.DataProtection->PrivateTarget->ModelID)) {
    return true;
  }
  return false;
}

ModelReferences referencesForModel(const std::vector<domain::Preset>& presets,
                                   const std::vector<domain::RoutePack>& packs,
                                   const std::vector<domain::InferencePool>& pools, const std::set<std::string>& ids) {
  ModelReferences out;
  for (const auto& p : presets) {
    const bool draft = p.Acceleration && !p.Acceleration->DraftModelID.empty() && ids.contains(p.Acceleration->DraftModelID);
    if (ids.contains(p.ModelID) || draft) out.Presets.push_back(p);
  }
  for (const auto& pack : packs) {
    if (routePackReferencesModel(pack, ids)) out.RoutePacks.push_back(pack);
  }
  for (const auto& pool : pools) {
    if (std::any_of(pool.Targets.begin(), pool.Targets.end(),
                    [&](const domain::InferenceTarget& t) { return ids.contains(t.ModelID); })) {
      out.Pools.push_back(pool);
    }
  }
  return out;
}

errs::Error modelInUseError(std::string_view model_id, const ModelReferences& refs) {
  json::object md{{"modelId", model_id},
                  {"blockedPresetCount", static_cast<int64_t>(refs.Presets.size())},
                  {"blockedRouteCount", static_cast<int64_t>(refs.RoutePacks.size())},
                  {"blockedBalancerCount", static_cast<int64_t>(refs.Pools.size())}};
  if (!refs.Presets.empty() && !refs.Presets.front().Slug.empty()) md["presetSlug"] = refs.Presets.front().Slug;
  return newActionError(CodeModelInUse, std::string(ModelInUseMessage), {}, std::move(md));
}

namespace outcome_detail {

struct RoutingRecords {
  std::vector<domain::Model> models;
  std::vector<domain::Preset> presets;
  std::vector<domain::RoutePack> packs;
  std::vector<domain::InferencePool> pools;
};

errs::Result<RoutingRecords> routing_records(store::Store& st, const ctx::Context& c) {
  RoutingRecords out;
  auto models = st.ListModels(c);
  if (!models) return errs::fail(models.error());
  auto presets = st.ListPresets(c);
  if (!presets) return errs::fail(presets.error());
  auto packs = st.ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  auto* pool_reader = dynamic_cast<store::InferencePoolReader*>(&st);
  if (!pool_reader) return errs::fail(no_pool_reads());
  auto pools = pool_reader->ListInferencePools(c);
  if (!pools) return errs::fail(pools.error());
  out.models = std::move(*models);
  out.presets = std::move(*presets);
  out.packs = std::move(*packs);
  out.pools = std::move(*pools);
  return out;
}

std::set<std::string> ids_of(const std::map<std::string, std::set<std::string>>& by_model, const std::string& id) {
  if (auto it = by_model.find(id); it != by_model.end()) return it->second;
  return {id};
}

}  // namespace outcome_detail

errs::Result<ModelReferences> ActionRunner::referencesFor(const ctx::Context& c, std::string_view model_id) {
  auto records = od::routing_records(*store_, c);
  if (!records) return errs::fail(records.error());
  auto by_model = referenceIDsByModel(records->models);
  return referencesForModel(records->presets, records->packs, records->pools,
                            od::ids_of(by_model, std::string(model_id)));
}

errs::Result<domain::Model> ActionRunner::modelWithExistingCatalogState(const ctx::Context& c,
                                                                        const domain::Service& service,
                                                                        domain::Model model, RunState& run,
                                                                        bool keep_requested) {
  auto found = store_->FindModel(c, model.ID);
  if (!found) return errs::fail(found.error());
  if (*found) return od::with_preserved_state(std::move(model), **found);
  auto [identity, valid] = managedLlamaCppModelIdentity(model, service);
  if (!valid) return model;
  if (!run.llamaCppLoaded) {
    auto all = store_->ListModels(c);
    if (!all) return errs::fail(all.error());
    run.llamaCppLoaded = true;
    for (const auto& m : *all) {
      auto [id, ok] = managedLlamaCppModelIdentity(m, service);
      if (ok) run.llamaCppByUpstream.try_emplace(id, m);
    }
  }
  auto it = run.llamaCppByUpstream.find(identity);
  if (it == run.llamaCppByUpstream.end()) {
    run.llamaCppByUpstream.emplace(identity, model);
    return model;
  }
  if (keep_requested) {
    model.Hidden = model.Hidden || it->second.Hidden;
    return model;
  }
  model.ID = it->second.ID;
  return od::with_preserved_state(std::move(model), it->second);
}

errs::Result<json::object> ActionRunner::pruneMissingManagedModels(const ctx::Context& c,
                                                                   const ActionRequest& request,
                                                                   const std::vector<domain::Model>& synced) {
  std::set<std::string> kept;
  for (const auto& m : synced) kept.insert(m.ID);
  auto records = od::routing_records(*store_, c);
  if (!records) return errs::fail(records.error());
  auto by_model = referenceIDsByModel(records->models);
  int64_t removed = 0;
  int64_t blocked = 0;
  od::BlockCounts counts;
  for (const auto& m : records->models) {
    const bool candidate = request.Provider ? isManagedModelForProvider(m, *request.Provider)
                                            : isManagedModelForService(m, request.Service);
    if (!candidate || kept.contains(m.ID)) continue;
    auto refs = referencesForModel(records->presets, records->packs, records->pools, od::ids_of(by_model, m.ID));
    if (!refs.empty()) {
      domain::Model stale = m;
      stale.Metadata["runtimeAvailable"] = false;
      if (auto st = store_->PutModel(c, stale); !st) return errs::fail(st.error());
      ++blocked;
      od::count(counts, refs);
      continue;
    }
    if (auto st = store_->DeleteModel(c, m.ID); !st) return errs::fail(st.error());
    ++removed;
  }
  json::object md{{"removedModelCount", removed}};
  if (blocked > 0) {
    md["warningCode"] = CodeStaleModelsInUse;
    md["warningMessage"] = "Some stale local model metadata is still used by routing resources.";
    md["blockedModelCount"] = blocked;
    md["blockedPresetCount"] = static_cast<int64_t>(counts.presets.size());
    md["blockedRouteCount"] = static_cast<int64_t>(counts.routes.size());
    md["blockedBalancerCount"] = static_cast<int64_t>(counts.pools.size());
    if (!counts.firstPresetSlug.empty()) md["presetSlug"] = counts.firstPresetSlug;
  }
  return md;
}

errs::Status ActionRunner::saveOutcome(const ctx::Context& c, ActionRequest& request, ActionResult& result,
                                       RunState& run) {
  domain::Job& job = run.job;
  if (result.Provider) {
    auto stored = store_->FindProvider(c, result.Provider->ID);
    if (!stored) return errs::fail(storeError("Unable to load local model provider.", stored.error()));
    if (*stored && IsManagedRuntimeProvider(**stored, request.Service)) {
      result.Provider->LocalityOverride = (*stored)->LocalityOverride;
    }
    if (auto st = store_->PutProvider(c, *result.Provider); !st) {
      return errs::fail(storeError("Unable to save local model provider.", st.error()));
    }
  }
  if (result.RetainUnavailableImageModels && request.Provider) {
    auto all = store_->ListModels(c);
    if (!all) return errs::fail(storeError("Unable to load existing provider models.", all.error()));
    std::vector<domain::Model> previous;
    for (const auto& m : *all) {
      if (isManagedModelForProvider(m, *request.Provider)) previous.push_back(m);
    }
    result.Models = RetainUnavailableImageModels(std::move(result.Models), previous);
  }
  if (result.Model) {
    domain::Model model = *result.Model;
    model.Hidden = model.Hidden || request.Hidden;
    auto merged = modelWithExistingCatalogState(c, request.Service, std::move(model), run, request.AdoptExistingTarget);
    if (!merged) return errs::fail(storeError("Unable to load existing local model visibility.", merged.error()));
    if (auto st = store_->PutModel(c, *merged); !st) {
      return errs::fail(storeError("Unable to save local model metadata.", st.error()));
    }
    result.Model = *merged;
    job.Metadata["modelId"] = merged->ID;
    request.ModelID = merged->ID;
  }
  for (auto& synced : result.Models) {
    domain::Model model = synced;
    model.Hidden = model.Hidden || request.Hidden;
    auto merged = modelWithExistingCatalogState(c, request.Service, std::move(model), run, false);
    if (!merged) {
      return errs::fail(storeError("Unable to load existing synced local model visibility.", merged.error()));
    }
    if (auto st = store_->PutModel(c, *merged); !st) {
      return errs::fail(storeError("Unable to save synced local model metadata.", st.error()));
    }
    synced = std::move(*merged);
  }
  if (result.PruneMissingManagedModels) {
    auto pruned = pruneMissingManagedModels(c, request, result.Models);
    if (!pruned) return errs::fail(storeError("Unable to prune stale local model metadata.", pruned.error()));
    job.Metadata = applyMetadata(job.Metadata, *pruned);
  }
  if (!result.DeleteModelID.empty()) {
    auto refs = referencesFor(c, result.DeleteModelID);
    if (!refs) return errs::fail(storeError("Unable to check local model references.", refs.error()));
    if (!refs->empty()) return errs::fail(modelInUseError(result.DeleteModelID, *refs));
    if (auto st = store_->DeleteModel(c, result.DeleteModelID); !st) {
      return errs::fail(storeError("Unable to delete local model metadata.", st.error()));
    }
  }
  return {};
}

}  // namespace halyx::modelactions
