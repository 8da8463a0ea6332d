// Placement inputs of the executor that reach beyond llama.cpp and Ollama:
// the MLX placement settings, the preset acceleration of MLX, and the restart
// that makes a new placement take effect.
#include "internal/runtimes/accelerated_presets.h"
#include "internal/runtimes/executor.h"
#include "internal/runtimes/mlx_facts.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

errs::Status LocalActionExecutor::WriteMLXPlacementProfiles(
    const std::optional<std::vector<MLXPlacementProfile>>& profiles) {
  std::lock_guard lock(mu_);
  std::string cache(textfmt::trim_space(modelCacheDir_));
  if (cache.empty()) {
    if (profiles && !profiles->empty()) return errs::fail("MLX model directory is unavailable");
    return {};
  }
  return writeMLXModelSettingsWithMachineDefaults(cache + "/mlx", profiles, std::nullopt,
                                                  mlxAccelerationProfiles(cache));
}

errs::Result<domain::RuntimeTuningSettings> LocalActionExecutor::currentPlacementRuntimeTuning(
    const ctx::Context& c, std::string_view runtime_id) {
  if (runtimeTuning_) {
    auto row = runtimeTuning_->GetSettingsOverride(c);
    if (!row) return errs::fail(errs::errorf("load runtime tuning for placement restart: {}", row.error()));
    if (*row) return (*row)->RuntimeTuning;
  }
  std::lock_guard lock(mu_);
  auto it = managed_.find(textfmt::trim_space(runtime_id));
  if (it == managed_.end() || managedProcessExited(it->second.process.get())) return domain::RuntimeTuningSettings{};
  return it->second.runtimeTuning;
}

std::pair<domain::Service, errs::Error> LocalActionExecutor::RestartForPlacement(const ctx::Context& c,
                                                                                 const domain::Service& service) {
  auto tuning = currentPlacementRuntimeTuning(c, service.ID);
  if (!tuning) return {service, tuning.error()};
  ActionOptions options;
  options.RuntimeTuning = *tuning;
  auto restarted = restartManaged(c, service, options);
  return {restarted.Service, restarted.Err};
}

std::vector<MLXPresetAccelerationProfile> LocalActionExecutor::mlxAccelerationProfiles(
    std::string_view model_cache_dir) const {
  std::vector<MLXPresetAccelerationProfile> out;
  std::string cache(textfmt::trim_space(model_cache_dir));
  if (!acceleration_ || cache.empty()) return out;
  forEachLaunchableAcceleration(*acceleration_, [&](const domain::Preset& preset,
                                                    const domain::PresetAccelerationProfile& a,
                                                    const AcceleratedPresetModels& by_id) {
    if (a.Mode != domain::AccelerationModeOMLXDFlash && a.Mode != domain::AccelerationModeOMLXNativeMTP) return;
    auto target = by_id.find(preset.ModelID);
    if (target == by_id.end() || target->second->ProviderID != "mlx" || !target->second->IsLocal) return;
    auto target_path = MLXManagedModelPath(cache, *target->second);
    if (!target_path) return;
    auto target_config = readMLXRuntimeModelConfig(*target_path);
    if (!target_config) return;
    auto runtime_name = MLXRuntimeModelName(*target->second);
    if (!runtime_name) return;
    MLXPresetAccelerationProfile p;
    p.PresetSlug = preset.Slug;
    p.DisplayName = preset.Name;
    p.TargetRuntimeName = *runtime_name;
    p.TargetModelPath = *target_path;
    p.Mode = a.Mode;
    p.MTPDepth = a.MTPDepth;
    p.ModelType = MLXConfigModelType(*target_config);
    if (a.Mode == domain::AccelerationModeOMLXDFlash) {
      if (!MLXConfigSupportsDFlashTarget(*target_config)) return;
      auto draft = by_id.find(a.DraftModelID);
      if (draft == by_id.end() || draft->second->ProviderID != target->second->ProviderID || !draft->second->IsLocal) {
        return;
      }
      auto draft_path = MLXManagedModelPath(cache, *draft->second);
      if (!draft_path) return;
      auto draft_config = readMLXRuntimeModelConfig(*draft_path);
      if (!draft_config || !MLXConfigSupportsDFlashDraft(*draft_config)) return;
      p.DraftModelPath = *draft_path;
    } else {
      if (!MLXConfigSupportsNativeMTP(*target_config) || !mlxModelMetadata().HasMTPWeights(*target_path)) return;
    }
    out.push_back(std::move(p));
  });
  return out;
}

errs::Result<std::vector<std::string>> LocalActionExecutor::mlxMachineTuningRuntimeModels() const {
  std::vector<std::string> out;
  if (!acceleration_) return out;
  auto models = acceleration_->ListModels(ctx::background());
  if (!models) return errs::fail(models.error());
  for (const auto& m : *models) {
    if (m.ProviderID != "mlx" || !m.IsLocal) continue;
    if (auto name = MLXRuntimeModelName(m)) out.push_back(*name);
  }
  return out;
}

errs::Status LocalActionExecutor::writeMLXAccelerationSettings(std::string_view base_path,
                                                               std::string_view model_cache_dir,
                                                               const domain::MLXRuntimeTuning& tuning) {
  if (!acceleration_ || textfmt::trim_space(base_path).empty()) return {};
  std::optional<MLXMachineTuningDefaults> defaults;
  if (auto names = mlxMachineTuningRuntimeModels()) defaults = MLXMachineTuningDefaults{tuning.KVQuantization, *names};
  return writeMLXModelSettingsWithMachineDefaults(base_path, std::nullopt, defaults,
                                                  mlxAccelerationProfiles(model_cache_dir));
}

}  // namespace halyx::runtimes
