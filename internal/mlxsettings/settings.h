// The MLX server's settings files in its base directory (the "mlx" folder of
// the model cache): settings.json (only the context-window policy is ours),
// model_settings.json (placement keys, machine KV-cache tuning and whole
// entries of preset runtime aliases, each marked as ours), model_profiles.json
// (only old profiles of ours are removed) and the preset alias symbolic links
// in "models". Every write leaves alone what it does not manage and rewrites a
// file only when its content changes, atomically (0600 temporary, rename).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/domain/domain.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"

namespace halyx::mlxsettings {

// One MLX model's placement settings (any of the five placement keys).
struct MLXPlacementProfile {
  std::string RuntimeModelID;
  boost::json::object Settings;
};

// One preset's MLX acceleration.
struct MLXPresetAccelerationProfile {
  std::string PresetSlug;
  std::string DisplayName;
  std::string TargetRuntimeName;
  std::string TargetModelPath;
  // "omlx_dflash" or "omlx_native_mtp".
  std::string Mode;
  std::string DraftModelPath;
  domain::PresetMTPDepth MTPDepth;
  std::string ModelType;
  // 0 when unset.
  double ExpertResidentFraction = 0;
};

// Machine-wide MLX tuning and the runtime names of the local MLX models.
struct MLXMachineTuningDefaults {
  // "off", "4bit", "8bit" or another (nothing then).
  std::string KVQuantization;
  std::vector<std::string> RuntimeModels;
};

inline constexpr std::string_view mlxPresetRuntimeModelPrefix = "halyx-preset-";
inline constexpr std::string_view mlxPlacementMarkerKey = "_quav_halyx_placement_keys";
inline constexpr std::string_view mlxMachineTuningMarkerKey = "_quav_halyx_machine_tuning_keys";
inline constexpr std::string_view mlxManagedProfileSource = "quav-halyx-preset-acceleration";

// "halyx-preset-" + at most 42 cleaned bytes of the slug + "-" + 8 hex digits
// of the SHA-256 of the trimmed slug; nullopt for a blank slug or one with
// NUL, CR, LF, "/" or "\".
std::optional<std::string> MLXPresetRuntimeModelID(std::string_view preset_slug);
bool IsMLXPresetRuntimeModelID(std::string_view value);

// An absent placement list leaves the placement keys alone (an empty one
// clears them); absent machine defaults leave the machine-tuning keys alone.
errs::Status writeMLXModelSettingsWithMachineDefaults(
    std::string_view base_path, const std::optional<std::vector<MLXPlacementProfile>>& placements,
    const std::optional<MLXMachineTuningDefaults>& machine_defaults,
    const std::vector<MLXPresetAccelerationProfile>& profiles);

// Writes the MLX server's context-window policy (settings.json) before a start.
errs::Status writeMLXServerSettings(std::string_view base_path, const domain::MLXRuntimeTuning& tuning);

// Writes path inside base_path through a 0600 temporary and a rename.
errs::Status writeMLXJSONFile(std::string_view base_path, const std::string& path, std::string_view rendered);
// Two-space JSON with sorted keys and a final newline.
std::string renderMLXJSON(const boost::json::value& value);
// Sets key unless it already holds a value of the same JSON encoding; true
// when it changed something.
bool setMLXSetting(boost::json::object& settings, std::string_view key, const boost::json::value& value);
bool valuesEqualForJSON(const boost::json::value& a, const boost::json::value& b);

}  // namespace halyx::mlxsettings
