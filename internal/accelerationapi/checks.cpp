// Whether a preset's acceleration can work here, and whether one that passed
// still can: the runtime of the preset's model, the model files in the
// managed model cache and the draft model.
#include <sys/stat.h>

#include "internal/accelerationapi/acceleration_api.h"
#include "internal/actionjobs/audit.h"
#include "internal/config/config.h"
#include "internal/ggufmeta/ggufmeta.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/mlx_facts.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accelerationapi {

namespace json = boost::json;
using P = domain::PresetAccelerationProfile;

namespace {

// Reason codes of the checks and their message keys.
struct reason {
  std::string_view code;
  std::string_view key;
};
constexpr reason kUnsupportedRuntime{"unsupported_runtime", "presets.acceleration.status.unsupportedRuntime"};
constexpr reason kDraftRequired{"draft_required", "presets.acceleration.status.draftRequired"};
constexpr reason kSameModel{"same_model", "presets.acceleration.status.sameModel"};
constexpr reason kDraftNotFound{"draft_not_found", "presets.acceleration.status.draftNotFound"};
constexpr reason kRuntimeMismatch{"runtime_mismatch", "presets.acceleration.status.runtimeMismatch"};
constexpr reason kModelCacheMissing{"model_cache_missing", "presets.acceleration.status.modelCacheMissing"};
constexpr reason kTargetPathInvalid{"target_path_invalid", "presets.acceleration.status.targetFileMissing"};
constexpr reason kDraftPathInvalid{"draft_path_invalid", "presets.acceleration.status.draftFileMissing"};
constexpr reason kTargetFileMissing{"target_file_missing", "presets.acceleration.status.targetFileMissing"};
constexpr reason kDraftFileMissing{"draft_file_missing", "presets.acceleration.status.draftFileMissing"};
constexpr reason kGGUFUnreadable{"gguf_unreadable", "presets.acceleration.status.ggufUnreadable"};
constexpr reason kArchitectureMismatch{"architecture_mismatch", "presets.acceleration.status.architectureMismatch"};
constexpr reason kTokenizerMissing{"tokenizer_missing", "presets.acceleration.status.tokenizerMissing"};
constexpr reason kTokenizerMismatch{"tokenizer_mismatch", "presets.acceleration.status.tokenizerMismatch"};
constexpr reason kExpertOffloadConflict{"expert_offload_conflict", "presets.acceleration.status.expertOffloadConflict"};
constexpr reason kTargetUnsupported{"target_unsupported", "presets.acceleration.status.targetUnsupported"};
constexpr reason kDraftUnsupported{"draft_unsupported", "presets.acceleration.status.draftUnsupported"};

std::pair<P, bool> invalid(P p, reason r) {
  p.Enabled = false;
  p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityInvalid);
  p.ReloadRequirement = std::string(domain::AccelerationReloadNone);
  p.ReasonCode = std::string(r.code);
  p.MessageKey = std::string(r.key);
  return {std::move(p), false};
}

std::pair<P, bool> passed(P p) {
  p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityValid);
  p.ReasonCode = "valid";
  p.MessageKey = "presets.acceleration.status.valid";
  return {std::move(p), true};
}

P stale(P p, std::optional<reason> r = std::nullopt) {
  p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityStale);
  if (r) {
    p.ReasonCode = std::string(r->code);
    p.MessageKey = std::string(r->key);
  }
  return p;
}

void warnDraftNotSmaller(P& p) {
  p.Warnings.push_back({.Code = "draft_not_smaller",
                        .MessageKey = "presets.acceleration.warning.draftNotSmaller",
                        .Field = "draftModelId"});
}

// A size kept in a model's metadata: a whole number, or a positive real cut
// to its whole part; anything else is 0.
int64_t modelMetadataInt64(const domain::Model& m, std::string_view key) {
  const json::value* v = m.Metadata.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double() && v->as_double() > 0 && v->as_double() < 9.2e18) return static_cast<int64_t>(v->as_double());
  return 0;
}

// Follows symbolic links.
bool regularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<json::object> readMLXModelConfig(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  return runtimes::readMLXRuntimeModelConfig(*dir);
}

bool isMLXMode(std::string_view mode) {
  return mode == domain::AccelerationModeOMLXDFlash || mode == domain::AccelerationModeOMLXNativeMTP;
}

bool managedLocalMLXTarget(const domain::Provider& provider, const domain::Model& target) {
  if (provider.Kind != "mlx" || provider.ID != target.ProviderID || !target.IsLocal) return false;
  auto entry = runtimes::Find(provider.ID);
  return entry && entry->Managed && entry->Kind == "mlx";
}

// The draft model of a draft mode: a local model of the target's own runtime
// (provider kind `kind`), or the reason it is refused; an error only when a
// store read failed.
struct draftLookup {
  std::optional<domain::Model> model;
  std::optional<reason> refusal;
};
errs::Result<draftLookup> draftOf(const ctx::Context& c, store::Store& st, const domain::Model& target,
                                  const std::string& draft_id, std::string_view kind) {
  if (draft_id.empty()) return draftLookup{.refusal = kDraftRequired};
  if (draft_id == target.ID) return draftLookup{.refusal = kSameModel};
  auto draft = st.FindModel(c, draft_id);
  if (!draft) return errs::fail(draft.error());
  if (!*draft) return draftLookup{.refusal = kDraftNotFound};
  auto provider = st.FindProvider(c, (*draft)->ProviderID);
  if (!provider) return errs::fail(provider.error());
  if (!*provider || !(*draft)->IsLocal || (*draft)->ProviderID != target.ProviderID || (*provider)->Kind != kind) {
    return draftLookup{.refusal = kRuntimeMismatch};
  }
  return draftLookup{.model = std::move(**draft)};
}

}  // namespace

std::optional<std::string> managedLlamaCppModelPath(std::string_view models_dir, const domain::Model& model) {
  const std::string dir = textfmt::trimmed(models_dir);
  if (dir.empty()) return std::nullopt;
  const std::string rel = actionjobs::JobMetadataString(model.Metadata, "upstreamModelId");
  if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos ||
      rel.starts_with('/')) {
    return std::nullopt;
  }
  const std::string cleaned = config::clean_path(rel);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
  const size_t slash = cleaned.rfind('/');
  const size_t dot = cleaned.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  if (!textfmt::equal_fold(std::string_view(cleaned).substr(dot), ".gguf")) return std::nullopt;
  return config::join_path({dir, cleaned});
}

Checker::Checker(CheckerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
}

std::optional<domain::Model> Checker::readModel(const ctx::Context& c, std::string_view id) {
  auto m = deps_.Store->FindModel(c, id);
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

std::vector<std::string> Checker::supportedModes(const ctx::Context& c, const domain::Model& target) {
  auto provider = deps_.Store->FindProvider(c, target.ProviderID);
  if (provider && *provider && target.IsLocal) {
    if ((*provider)->Kind == "llamacpp") {
      return {std::string(domain::AccelerationModeOff), std::string(domain::AccelerationModeClassicDraft)};
    }
    if (managedLocalMLXTarget(**provider, target)) {
      return {std::string(domain::AccelerationModeOff), std::string(domain::AccelerationModeOMLXDFlash),
              std::string(domain::AccelerationModeOMLXNativeMTP)};
    }
  }
  return {std::string(domain::AccelerationModeOff)};
}

P Checker::disabledProfile(std::string_view preset_slug, const domain::Model& target) {
  P p = defaultPresetAccelerationProfile(preset_slug, target);
  const auto now = deps_.Clock->now();
  p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityValid);
  p.LastValidatedAt = now;
  p.UpdatedAt = now;
  p.RuntimeConfigUpdatedAt = now;
  return p;
}

errs::Result<std::pair<P, bool>> Checker::Validate(const ctx::Context& c, std::string_view preset_slug,
                                                   const domain::Model& target, const Input& in) {
  const std::string mode = in.Mode.empty() ? std::string(domain::AccelerationModeOff) : in.Mode;
  const auto depth = domain::NormalizedPresetMTPDepth(in.MTPDepth);
  if (!in.Enabled || mode == domain::AccelerationModeOff) {
    P p = disabledProfile(preset_slug, target);
    p.SupportedModes = supportedModes(c, target);
    p.DraftModelID = textfmt::trimmed(in.DraftModelID);
    p.MTPDepth = depth;
    return std::pair{std::move(p), true};
  }
  auto provider = deps_.Store->FindProvider(c, target.ProviderID);
  if (!provider) return errs::fail(provider.error());
  P p = defaultPresetAccelerationProfile(preset_slug, target);
  p.Enabled = true;
  p.Mode = mode;
  p.DraftModelID = textfmt::trimmed(in.DraftModelID);
  if (mode == domain::AccelerationModeOMLXNativeMTP) p.MTPDepth = depth;
  const auto now = deps_.Clock->now();
  p.LastValidatedAt = now;
  p.UpdatedAt = now;
  p.RuntimeConfigUpdatedAt = now;
  p.ReloadRequirement = reloadRequirement(c, p);
  p.SupportedModes = supportedModes(c, target);
  if (*provider && target.IsLocal) {
    const auto& prov = **provider;
    if (prov.Kind == "mlx" && managedLocalMLXTarget(prov, target) && isMLXMode(mode)) return checkMLX(c, target, p);
    if (prov.Kind == "llamacpp" && mode == domain::AccelerationModeClassicDraft) return checkLlamaCpp(c, target, p);
  }
  return invalid(std::move(p), kUnsupportedRuntime);
}

errs::Result<std::pair<P, bool>> Checker::checkLlamaCpp(const ctx::Context& c, const domain::Model& target, P p) {
  auto draft = draftOf(c, *deps_.Store, target, p.DraftModelID, "llamacpp");
  if (!draft) return errs::fail(draft.error());
  if (draft->refusal) return invalid(std::move(p), *draft->refusal);
  if (runtimes::ModelCacheRoot(deps_.ModelCacheDir).empty()) return invalid(std::move(p), kModelCacheMissing);
  const std::string dir = runtimes::LlamaCppDir(deps_.ModelCacheDir);
  auto targetPath = managedLlamaCppModelPath(dir, target);
  if (!targetPath) return invalid(std::move(p), kTargetPathInvalid);
  auto draftPath = managedLlamaCppModelPath(dir, *draft->model);
  if (!draftPath) return invalid(std::move(p), kDraftPathInvalid);
  if (!regularFileExists(*targetPath)) return invalid(std::move(p), kTargetFileMissing);
  if (!regularFileExists(*draftPath)) return invalid(std::move(p), kDraftFileMissing);
  auto targetMeta = ggufmeta::ParseFile(*targetPath);
  if (!targetMeta) return invalid(std::move(p), kGGUFUnreadable);
  auto draftMeta = ggufmeta::ParseFile(*draftPath);
  if (!draftMeta) return invalid(std::move(p), kGGUFUnreadable);
  if (!targetMeta->Architecture.empty() && !draftMeta->Architecture.empty() &&
      targetMeta->Architecture != draftMeta->Architecture) {
    return invalid(std::move(p), kArchitectureMismatch);
  }
  if (targetMeta->TokenizerHash.empty() || draftMeta->TokenizerHash.empty()) {
    return invalid(std::move(p), kTokenizerMissing);
  }
  if (targetMeta->TokenizerHash != draftMeta->TokenizerHash) return invalid(std::move(p), kTokenizerMismatch);
  const int64_t targetSize = modelMetadataInt64(target, "sizeBytes");
  const int64_t draftSize = modelMetadataInt64(*draft->model, "sizeBytes");
  if (targetSize > 0 && draftSize > 0 && draftSize >= targetSize) warnDraftNotSmaller(p);
  return passed(std::move(p));
}

bool Checker::expertOffloadBlocks(const ctx::Context& c, const domain::Model& target, const json::object& config,
                                  std::string_view mode) {
  if (runtimes::MLXExpertOffloadAllowsAcceleration(runtimes::MLXConfigModelType(config), mode)) return false;
  auto* reader = dynamic_cast<store::PlacementReader*>(deps_.Store.get());
  if (!reader) return false;
  auto state = reader->FindModelPlacementState(c, target.ID);
  if (!state || !*state || !(*state)->ActivePlan || !(*state)->ActivePlan->ExpertOffload) return false;
  const double resident = (*state)->ActivePlan->ExpertOffload->ResidentPercent;
  return resident > 0 && resident < 100;
}

errs::Result<std::pair<P, bool>> Checker::checkMLX(const ctx::Context& c, const domain::Model& target, P p) {
  auto dir = runtimes::MLXManagedModelPath(deps_.ModelCacheDir, target);
  if (!dir) return invalid(std::move(p), kTargetPathInvalid);
  auto config = readMLXModelConfig(dir);
  if (!config) return invalid(std::move(p), kTargetFileMissing);
  if (!runtimes::MLXRuntimeModelName(target)) return invalid(std::move(p), kTargetPathInvalid);
  if (expertOffloadBlocks(c, target, *config, p.Mode)) return invalid(std::move(p), kExpertOffloadConflict);
  if (p.Mode == domain::AccelerationModeOMLXDFlash) return checkDFlash(c, target, std::move(p), *config);
  if (p.Mode == domain::AccelerationModeOMLXNativeMTP) {
    const auto& hasWeights = runtimes::mlxModelMetadata().HasMTPWeights;
    if (runtimes::MLXConfigSupportsNativeMTP(*config) && hasWeights && hasWeights(*dir)) return passed(std::move(p));
    return invalid(std::move(p), kTargetUnsupported);
  }
  return invalid(std::move(p), kUnsupportedRuntime);
}

errs::Result<std::pair<P, bool>> Checker::checkDFlash(const ctx::Context& c, const domain::Model& target, P p,
                                                      const json::object& target_config) {
  if (!runtimes::MLXConfigSupportsDFlashTarget(target_config)) return invalid(std::move(p), kTargetUnsupported);
  auto draft = draftOf(c, *deps_.Store, target, p.DraftModelID, "mlx");
  if (!draft) return errs::fail(draft.error());
  if (draft->refusal) return invalid(std::move(p), *draft->refusal);
  auto dir = runtimes::MLXManagedModelPath(deps_.ModelCacheDir, *draft->model);
  if (!dir) return invalid(std::move(p), kDraftPathInvalid);
  auto config = readMLXModelConfig(dir);
  if (!config) return invalid(std::move(p), kDraftFileMissing);
  if (!runtimes::MLXConfigSupportsDFlashDraft(*config)) return invalid(std::move(p), kDraftUnsupported);
  const int64_t targetSize = modelMetadataInt64(target, "downloadedBytes");
  const int64_t draftSize = modelMetadataInt64(*draft->model, "downloadedBytes");
  if (targetSize > 0 && draftSize > 0 && draftSize >= targetSize) warnDraftNotSmaller(p);
  return passed(std::move(p));
}

P Checker::withStaleStatus(const ctx::Context& c, P p) {
  if (p.Mode == domain::AccelerationModeClassicDraft) return staleLlamaCpp(c, std::move(p));
  if (isMLXMode(p.Mode)) return staleMLX(c, std::move(p));
  return p;
}

P Checker::staleLlamaCpp(const ctx::Context& c, P p) {
  if (p.DraftModelID.empty()) return p;
  auto target = readModel(c, p.TargetModelID);
  if (!target) return stale(std::move(p));
  auto draft = readModel(c, p.DraftModelID);
  if (!draft) return stale(std::move(p), kDraftNotFound);
  const std::string dir = runtimes::LlamaCppDir(deps_.ModelCacheDir);
  auto targetPath = managedLlamaCppModelPath(dir, *target);
  if (!targetPath || !regularFileExists(*targetPath)) return stale(std::move(p), kTargetFileMissing);
  auto draftPath = managedLlamaCppModelPath(dir, *draft);
  if (!draftPath || !regularFileExists(*draftPath)) return stale(std::move(p), kDraftFileMissing);
  return p;
}

P Checker::staleMLX(const ctx::Context& c, P p) {
  auto target = readModel(c, p.TargetModelID);
  if (!target) return stale(std::move(p));
  auto dir = runtimes::MLXManagedModelPath(deps_.ModelCacheDir, *target);
  auto config = readMLXModelConfig(dir);
  if (!config) return stale(std::move(p), kTargetFileMissing);
  if (p.Enabled && expertOffloadBlocks(c, *target, *config, p.Mode)) return stale(std::move(p), kExpertOffloadConflict);
  if (p.Mode == domain::AccelerationModeOMLXNativeMTP) {
    const auto& hasWeights = runtimes::mlxModelMetadata().HasMTPWeights;
    if (!runtimes::MLXConfigSupportsNativeMTP(*config) || !hasWeights || !hasWeights(*dir)) {
      return stale(std::move(p), kTargetUnsupported);
    }
    return p;
  }
  if (p.Mode == domain::AccelerationModeOMLXDFlash) {
    if (!runtimes::MLXConfigSupportsDFlashTarget(*config)) return stale(std::move(p), kTargetUnsupported);
    if (p.DraftModelID.empty()) return p;
    auto draft = readModel(c, p.DraftModelID);
    if (!draft) return stale(std::move(p), kDraftNotFound);
    auto draftConfig = readMLXModelConfig(runtimes::MLXManagedModelPath(deps_.ModelCacheDir, *draft));
    if (!draftConfig) return stale(std::move(p), kDraftFileMissing);
    if (!runtimes::MLXConfigSupportsDFlashDraft(*draftConfig)) return stale(std::move(p), kDraftUnsupported);
  }
  return p;
}

}  // namespace halyx::accelerationapi
