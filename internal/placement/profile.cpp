// The placement profile's defaults and its rules.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/placement/placement.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::placement {

namespace {

constexpr size_t maxModelIDBytes = 512;
constexpr size_t maxDeviceIDs = 64;
constexpr size_t maxDeviceIDBytes = 256;
constexpr size_t maxSplits = 64;
constexpr int64_t maxContextLength = 1048576;
constexpr int64_t maxBatchSize = 65536;
constexpr int64_t maxCPUMoELayers = 10000;
constexpr int64_t maxWeightLayers = 10000;

void defaultTo(std::string& value, std::string_view fallback) {
  if (value.empty()) value = std::string(fallback);
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

errs::Status fault(std::string field, std::string code) {
  return errs::fail(errs::typed(ValidationError{std::move(field), std::move(code)}));
}

// A device id as hardware probing gives them: printable ASCII without spaces.
bool validDeviceID(std::string_view id) {
  if (id.empty() || id.size() > maxDeviceIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
}

constexpr std::string_view automatic = "automatic";

}  // namespace

domain::ModelPlacementProfile DefaultProfile(std::string_view model_id) {
  domain::ModelPlacementProfile p;
  p.Object = std::string(domain::ModelPlacementProfileObject);
  p.ModelID = textfmt::trimmed(model_id);
  p.KVCache.Device = std::string(domain::PlacementKVDeviceAutomatic);
  p.KVCache.KeyPrecision = std::string(domain::PlacementKVPrecisionAutomatic);
  p.KVCache.ValuePrecision = std::string(domain::PlacementKVPrecisionAutomatic);
  return p;
}

domain::ModelPlacementProfile NormalizeProfile(domain::ModelPlacementProfile p) {
  p.Object = std::string(domain::ModelPlacementProfileObject);
  p.ModelID = textfmt::trimmed(p.ModelID);
  defaultTo(p.Goal, domain::PlacementGoalBalanced);
  defaultTo(p.Fallback, domain::PlacementFallbackAllowCPU);
  defaultTo(p.DeviceMode, domain::PlacementDeviceModeAutomatic);
  defaultTo(p.Weights.Mode, domain::PlacementWeightModeAutomatic);
  defaultTo(p.MultiGPU.Strategy, domain::PlacementMultiGPUAutomatic);
  defaultTo(p.KVCache.Device, domain::PlacementKVDeviceAutomatic);
  defaultTo(p.KVCache.KeyPrecision, domain::PlacementKVPrecisionAutomatic);
  defaultTo(p.KVCache.ValuePrecision, domain::PlacementKVPrecisionAutomatic);
  defaultTo(p.FlashAttention, domain::PlacementToggleAutomatic);
  defaultTo(p.MemoryMap, domain::PlacementToggleAutomatic);
  defaultTo(p.MemoryLock, domain::PlacementToggleAutomatic);
  if (p.Revision <= 0) p.Revision = 1;
  return p;
}

errs::Status ValidateProfile(const domain::ModelPlacementProfile& profile) {
  const domain::ModelPlacementProfile p = NormalizeProfile(profile);
  if (p.ModelID.empty() || p.ModelID.size() > maxModelIDBytes) return fault("modelId", "invalid");

  const std::initializer_list<std::string_view> toggles = {"automatic", "enabled", "disabled"};
  const std::initializer_list<std::string_view> precisions = {"automatic", "f16", "q8_0", "q4_0"};
  struct choice {
    const char* field;
    const std::string& value;
    std::initializer_list<std::string_view> allowed;
  };
  const choice choices[] = {
      {"goal", p.Goal, {"balanced", "max_speed", "max_context", "cpu_only", "custom"}},
      {"fallback", p.Fallback, {"allow_cpu", "require_gpu"}},
      {"deviceMode", p.DeviceMode, {"automatic", "manual"}},
      {"weights.mode", p.Weights.Mode, {"automatic", "maximum", "ratio", "layers"}},
      {"multiGpu.strategy", p.MultiGPU.Strategy, {"automatic", "single", "layer", "row", "tensor"}},
      {"kvCache.device", p.KVCache.Device, {"automatic", "gpu", "cpu"}},
      {"kvCache.keyPrecision", p.KVCache.KeyPrecision, precisions},
      {"kvCache.valuePrecision", p.KVCache.ValuePrecision, precisions},
      {"flashAttention", p.FlashAttention, toggles},
      {"memoryMap", p.MemoryMap, toggles},
      {"memoryLock", p.MemoryLock, toggles},
  };
  for (const auto& c : choices) {
    if (!oneOf(c.value, c.allowed)) return fault(c.field, "unsupported");
  }

  const bool manual = p.DeviceMode == domain::PlacementDeviceModeManual;
  if (p.DeviceIDs.size() > maxDeviceIDs) return fault("deviceIds", "too_many");
  if (!p.DeviceIDs.empty() && !manual) return fault("deviceIds", "requires_manual_mode");
  if (manual && p.DeviceIDs.empty()) return fault("deviceIds", "required");
  std::set<std::string, std::less<>> selected;
  for (size_t i = 0; i < p.DeviceIDs.size(); ++i) {
    if (!validDeviceID(p.DeviceIDs[i])) return fault(fmt::format("deviceIds[{}]", i), "invalid");
    if (!selected.insert(p.DeviceIDs[i]).second) return fault("deviceIds", "duplicate");
  }

  if (p.Weights.Mode == domain::PlacementWeightModeRatio) {
    if (!(p.Weights.Ratio > 0 && p.Weights.Ratio <= 1)) return fault("weights.ratio", "out_of_range");
    if (p.Weights.Layers != 0) return fault("weights", "unused_value");
  } else if (p.Weights.Mode == domain::PlacementWeightModeLayers) {
    if (p.Weights.Layers <= 0 || p.Weights.Layers > maxWeightLayers) return fault("weights.layers", "out_of_range");
    if (p.Weights.Ratio != 0) return fault("weights", "unused_value");
  } else if (p.Weights.Ratio != 0 || p.Weights.Layers != 0) {
    return fault("weights", "unused_value");
  }

  const auto& gpu = p.MultiGPU;
  if (!gpu.PrimaryDevice.empty()) {
    if (!validDeviceID(gpu.PrimaryDevice)) return fault("multiGpu.primaryDevice", "invalid");
    if (manual && !selected.contains(gpu.PrimaryDevice)) return fault("multiGpu.primaryDevice", "not_selected");
  }
  if (!gpu.Splits.empty()) {
    if (gpu.Splits.size() > maxSplits) return fault("multiGpu.splits", "too_many");
    if (!oneOf(gpu.Strategy, {"layer", "row", "tensor"})) return fault("multiGpu.splits", "requires_split_strategy");
    if (!manual) return fault("multiGpu.splits", "requires_manual_mode");
    std::set<std::string, std::less<>> seen;
    double total = 0;
    for (size_t i = 0; i < gpu.Splits.size(); ++i) {
      const auto& split = gpu.Splits[i];
      if (!validDeviceID(split.DeviceID)) return fault(fmt::format("multiGpu.splits[{}].deviceId", i), "invalid");
      if (!selected.contains(split.DeviceID)) {
        return fault(fmt::format("multiGpu.splits[{}].deviceId", i), "not_selected");
      }
      if (!(split.Ratio > 0 && split.Ratio <= 1))
        return fault(fmt::format("multiGpu.splits[{}].ratio", i), "out_of_range");
      if (!seen.insert(split.DeviceID).second) return fault("multiGpu.splits", "duplicate_device");
      total += split.Ratio;
    }
    if (std::fabs(total - 1) > 0.001) return fault("multiGpu.splits", "ratios_must_total_one");
  }

  if (p.ContextLength < 0 || p.ContextLength > maxContextLength) return fault("contextLength", "out_of_range");
  if (p.BatchSize < 0 || p.BatchSize > maxBatchSize) return fault("batchSize", "out_of_range");
  if (p.MicroBatchSize < 0 || p.MicroBatchSize > maxBatchSize) return fault("microBatchSize", "out_of_range");
  if (p.CPUMoELayers < 0 || p.CPUMoELayers > maxCPUMoELayers) return fault("cpuMoeLayers", "out_of_range");
  if (p.BatchSize > 0 && p.MicroBatchSize > p.BatchSize) return fault("microBatchSize", "exceeds_batch_size");
  const double resident = p.ExpertOffload.ResidentPercent;
  if (resident != 0 && !(resident >= 5 && resident <= 100))
    return fault("expertOffload.residentPercent", "out_of_range");

  if (p.Goal == domain::PlacementGoalCPUOnly) {
    if (p.Fallback == domain::PlacementFallbackRequireGPU) return fault("fallback", "conflicts_with_cpu_only");
    if (manual) return fault("deviceMode", "conflicts_with_cpu_only");
    if (p.KVCache.Device == domain::PlacementKVDeviceGPU) return fault("kvCache.device", "conflicts_with_cpu_only");
    if (p.ExpertOffload.Enabled) return fault("expertOffload.enabled", "conflicts_with_cpu_only");
  }
  if (p.Goal != domain::PlacementGoalCustom) {
    const bool custom = p.Weights.Mode != automatic || gpu.Strategy != automatic || !gpu.PrimaryDevice.empty() ||
                        !gpu.Splits.empty() || p.KVCache.Device != automatic || p.KVCache.KeyPrecision != automatic ||
                        p.KVCache.ValuePrecision != automatic || p.FlashAttention != automatic ||
                        p.MemoryMap != automatic || p.MemoryLock != automatic || p.CPUMoELayers != 0;
    if (custom) return fault("goal", "custom_controls_require_custom_goal");
  }
  return {};
}

}  // namespace halyx::placement
