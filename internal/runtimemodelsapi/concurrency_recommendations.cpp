#include "internal/runtimemodelsapi/concurrency_recommendations.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/hostinfo/hostinfo.h"
#include "internal/modelsapi/models_api.h"
#include "internal/placement/placement.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimemodelsapi {

std::vector<int64_t> concurrencyContexts(int64_t max_context, int64_t assumed_context) {
  std::set<int64_t> lengths;
  if (max_context <= 0 || max_context >= concurrencyContext4K) lengths.insert(concurrencyContext4K);
  if (max_context <= 0 || max_context >= concurrencyContext16K) lengths.insert(concurrencyContext16K);
  if (max_context > 0) lengths.insert(max_context);
  if (assumed_context > 0 && (max_context <= 0 || assumed_context <= max_context)) lengths.insert(assumed_context);
  return {lengths.begin(), lengths.end()};
}

domain::MLXConcurrencyRecommendation buildMLXConcurrencyRecommendation(
    const fitcalc::ModelDims& dims, uint64_t usable_memory, std::string_view ceiling_source, int64_t max_context,
    int64_t assumed_context, std::string_view context_source, int64_t current_parallel, int64_t member_count,
    std::string_view mode, bool applies_on_restart) {
  domain::MLXConcurrencyRecommendation out;
  out.SpeedNote = "memory_only";
  out.AssumedContextLength = assumed_context;
  out.ContextSource = std::string(context_source);
  out.UsableMemoryBytes = usable_memory;
  out.CeilingSource = std::string(ceiling_source);
  out.CurrentParallelRequests = current_parallel;
  out.AppliesOnRestart = applies_on_restart;
  if (usable_memory == 0) {
    out.UnavailableReason = "memory_unavailable";
    return out;
  }
  for (int64_t length : concurrencyContexts(max_context, assumed_context)) {
    auto fit = fitcalc::RecommendedConcurrency(fitcalc::ConcurrencyRequest{
        .Dims = dims,
        .Context = length,
        .KVQuant = "f16",
        .UsableMemoryBytes = usable_memory,
        .PerStreamOverheadBytes = 0,
        .HardCap = fitcalc::DefaultConcurrencyHardCap,
        .MemberCount = member_count,
        .Mode = std::string(mode),
    });
    if (!fit) continue;
    out.Contexts.push_back(domain::MLXConcurrencyContextFit{
        .ContextLength = length,
        .MemoryFit = fit->MemoryFit,
        .Recommended = fit->Recommended,
        .Highlighted = assumed_context > 0 && length == assumed_context,
    });
  }
  out.Available = !out.Contexts.empty();
  if (!out.Available) out.UnavailableReason = "metadata_unavailable";
  return out;
}

std::string repositoryFromModel(const domain::Model& model) {
  std::string_view id = textfmt::trim_space(model.ID);
  const std::string prefix = std::string(textfmt::trim_space(model.ProviderID)) + "/";
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (std::count(id.begin(), id.end(), '/') != 1) return "";
  return std::string(id);
}

std::pair<std::string, std::string> mlxModelSource(const domain::Model& model) {
  std::string repository = modelsapi::stringMetadata(model.Metadata, "sourceRepository").value_or("");
  if (repository.empty()) repository = repositoryFromModel(model);
  if (repository.empty()) return {"", ""};
  std::string revision = modelsapi::stringMetadata(model.Metadata, "sourceCommit").value_or("");
  if (revision.empty()) revision = modelsapi::stringMetadata(model.Metadata, "sourceRevision").value_or("");
  if (revision.empty()) revision = "main";
  return {repository, revision};
}

int64_t modelMaxContext(const domain::Model& model) {
  if (model.Compatibility && model.Compatibility->MaxContextTokens > 0) return model.Compatibility->MaxContextTokens;
  auto n = modelsapi::integerMetadata(model.Metadata, "contextLength");
  return n && *n > 0 ? *n : 0;
}

domain::MLXAdaptiveConcurrency adaptiveConcurrencyReport(const std::optional<AdaptiveConcurrencyState>& state,
                                                         int64_t slots) {
  domain::MLXAdaptiveConcurrency out;
  out.Enabled = true;
  out.StaticCapacity = slots < 2 ? 1 : slots;
  out.EffectiveCap = out.RecommendedCap = out.Ceiling = out.StaticCapacity;
  out.LastChange = "held";
  out.Reason = "no_recent_success";
  // A state kept for another static setting belongs to an earlier runtime start.
  if (!state || state->StaticCapacity != out.StaticCapacity) return out;
  out.EffectiveCap = state->EffectiveCap;
  out.RecommendedCap = state->RecommendedCap;
  out.StaticCapacity = state->StaticCapacity;
  out.Ceiling = state->Ceiling;
  out.LastChange = state->LastChange;
  out.Reason = state->Reason;
  if (!state->ChangedAt.is_zero()) out.ChangedAt = timex::format_rfc3339(state->ChangedAt.truncate(std::chrono::seconds(1)));
  return out;
}

ConcurrencyAdvisor::ConcurrencyAdvisor(ConcurrencyAdviceDeps deps) : deps_(std::move(deps)) {}

ConcurrencyAdvisor::~ConcurrencyAdvisor() { Close(); }

void ConcurrencyAdvisor::Close() { tasks_.close(); }

void ConcurrencyAdvisor::fillLoadedModelDims(const std::string& repository, const std::string& revision) {
  if (!deps_.Extractor) return;
  bool idle = false;
  if (!dimsFill_.compare_exchange_strong(idle, true)) return;
  const bool started = tasks_.go([this, repository, revision](const ctx::Context& c) {
    // The result lands in the extractor's cache; a failure is retried by the next miss.
    (void)deps_.Extractor->Extract(c, deps_.HubBaseURL, repository, revision, "", "mlx", 0);
    dimsFill_.store(false);
  });
  if (!started) dimsFill_.store(false);
}

std::pair<uint64_t, std::string> ConcurrencyAdvisor::loadedModelMemoryCeiling(const ctx::Context& c) {
  std::call_once(memoryOnce_, [&] {
    int64_t total = deps_.HostTotalMemory ? deps_.HostTotalMemory(c) : hostinfo::Collect(c).Host.TotalMemoryBytes;
    auto [usable, source] = hostinfo::WiredGPUCeilingBytes(total > 0 ? static_cast<uint64_t>(total) : 0);
    usableMemory_ = usable;
    memoryCeilingFrom_ = std::string(source);
  });
  return {usableMemory_, memoryCeilingFrom_};
}

std::pair<int64_t, std::string> ConcurrencyAdvisor::loadedModelContext(const ctx::Context& c,
                                                                      const domain::Model& model,
                                                                      int64_t max_context) {
  if (auto* reader = dynamic_cast<store::PlacementReader*>(deps_.Store.get())) {
    auto state = reader->FindModelPlacementState(c, model.ID);
    if (state && *state && (*state)->ActivePlan && (*state)->ActivePlan->ContextLength > 0)
      return {(*state)->ActivePlan->ContextLength, "active_placement"};
  }
  if (max_context > 0) return {max_context, "model_maximum"};
  return {0, ""};
}

loadedmodels::Report ConcurrencyAdvisor::enrichLoadedMLXRecommendations(const ctx::Context& c,
                                                                        loadedmodels::Report report,
                                                                        const std::vector<domain::Service>& services,
                                                                        const std::vector<domain::Model>& models) {
  std::map<std::string, std::string, std::less<>> kinds;
  for (const auto& s : services) kinds.emplace(s.ID, s.Kind);
  std::map<std::string, const domain::Model*, std::less<>> by_id;
  for (const auto& m : models) by_id.emplace(m.ID, &m);

  std::optional<int64_t> current_parallel;
  auto parallel = [&] {
    if (!current_parallel) {
      // An unreadable setting counts as the defaults; the listing still answers.
      domain::RuntimeTuningSettings tuning = domain::RuntimeTuningSettings{}.Normalized();
      if (deps_.Store) {
        if (auto row = deps_.Store->GetSettingsOverride(c); row && *row) tuning = (*row)->RuntimeTuning.Normalized();
      }
      auto automatic = deps_.AutoConcurrency ? deps_.AutoConcurrency() : runtimes::autoConcurrency();
      current_parallel = localconcurrency::Effective("mlx", automatic, tuning);
    }
    return *current_parallel;
  };

  for (auto& entry : report.LoadedModels) {
    auto kind = kinds.find(entry.ServiceID);
    if (kind == kinds.end() || kind->second != "mlx" || entry.ModelID.empty() || entry.State != "loaded") continue;
    auto found = by_id.find(entry.ModelID);
    if (found == by_id.end()) continue;
    const domain::Model& model = *found->second;
    const int64_t slots = parallel();
    auto [usable, ceiling] = loadedModelMemoryCeiling(c);
    int64_t max_context = modelMaxContext(model);
    auto [assumed, source] = loadedModelContext(c, model, max_context);
    entry.ContextLength = assumed;
    entry.ContextSource = source;
    entry.AdaptiveConcurrency = adaptiveConcurrencyReport(
        deps_.AdaptiveStatus ? deps_.AdaptiveStatus(model.ProviderID, model.ID) : std::nullopt, slots);

    domain::MLXConcurrencyRecommendation unavailable;
    unavailable.UnavailableReason = "metadata_unavailable";
    unavailable.AssumedContextLength = assumed;
    unavailable.ContextSource = source;
    unavailable.UsableMemoryBytes = usable;
    unavailable.CeilingSource = ceiling;
    unavailable.CurrentParallelRequests = slots;
    unavailable.AppliesOnRestart = true;
    unavailable.SpeedNote = "memory_only";

    auto [repository, revision] = mlxModelSource(model);
    if (repository.empty()) {
      entry.ConcurrencyRecommendation = unavailable;
      continue;
    }
    const uint64_t file_bytes = entry.SizeBytes > 0 ? static_cast<uint64_t>(entry.SizeBytes) : 0;
    std::optional<fitcalc::ModelDims> dims;
    if (deps_.Extractor)
      dims = deps_.Extractor->ExtractCached(deps_.HubBaseURL, repository, revision, "", "mlx", file_bytes);
    if (!dims) {
      entry.ConcurrencyRecommendation = unavailable;
      fillLoadedModelDims(repository, revision);
      continue;
    }
    if (max_context == 0) {
      max_context = dims->MaxContext;
      if (assumed == 0 && max_context > 0) {
        assumed = max_context;
        source = "model_maximum";
        entry.ContextLength = assumed;
        entry.ContextSource = source;
      }
    }
    entry.ConcurrencyRecommendation = buildMLXConcurrencyRecommendation(*dims, usable, ceiling, max_context, assumed,
                                                                        source, slots, 1, "local", true);
  }
  return report;
}

}  // namespace halyx::runtimemodelsapi
