// The llama.cpp router preset file: the managed llama.cpp server runs as a
// router over every model in its models folder, each in a section of one INI
// file with its model file, optional draft model and projector, and settings.
// The file is rendered from the folder's models, the placement profiles and
// the draft-model acceleration profiles of presets, and written atomically
// with mode 0600. Also the path rules of managed llama.cpp model files.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/fileio/fileio.h"

namespace halyx::runtimes {

inline constexpr std::string_view llamaCppPresetFileName = ".quav-halyx-models.ini";

// One preset section's placement: its id, placement keys and whether the
// model may be missing from the folder.
struct LlamaCppPlacementProfile {
  std::string RuntimeModelID;
  std::map<std::string, std::string> Values;
  bool Optional = false;

  friend bool operator==(const LlamaCppPlacementProfile&, const LlamaCppPlacementProfile&) = default;
};

// One draft-model section of the router preset (a preset's acceleration).
struct LlamaCppAccelerationProfile {
  std::string RuntimeModelID;
  std::string TargetModelPath;
  std::string ProjectorPath;
  std::string DraftModelPath;

  friend bool operator==(const LlamaCppAccelerationProfile&, const LlamaCppAccelerationProfile&) = default;
};

struct llamaCppPresetOptions {
  // Every section is rendered CPU-only.
  bool disableGPUOffload = false;
};

// The keys a placement profile may hold.
const std::vector<std::string>& llamaCppPlacementKeys();

bool validLlamaCppPresetSectionID(std::string_view id);
bool validLlamaCppPresetValue(std::string_view value);

// The file's bytes; writes nothing.
errs::Result<std::string> renderLlamaCppModelsPresetWithOptions(
    std::string_view models_dir, const std::vector<LlamaCppPlacementProfile>& placement_profiles,
    const llamaCppPresetOptions& options, const std::vector<LlamaCppAccelerationProfile>& acceleration_profiles);
// Renders and writes the file; returns its path. A failure leaves the previous
// file as it was and no temporary file behind.
errs::Result<std::string> writeLlamaCppModelsPresetWithOptions(
    std::string_view models_dir, const std::vector<LlamaCppPlacementProfile>& placement_profiles,
    const llamaCppPresetOptions& options, const std::vector<LlamaCppAccelerationProfile>& acceleration_profiles);

// The steps of the writer's file replacement that tests make fail.
fileio::ReplaceHooks& llamaCppPresetHooks();

// The managed model file of a model record ("upstreamModelId", a relative
// .gguf path), relative to the models folder.
std::optional<std::string> managedLlamaCppRelativeModelID(const domain::Model& model);
std::optional<std::string> managedLlamaCppModelPath(std::string_view models_dir, const domain::Model& model);
std::optional<std::string> LlamaCppManagedModelPath(std::string_view model_cache_dir, const domain::Model& model);
// The managed projector file ("projectorModelId", ending in ".mmproj.gguf").
std::optional<std::string> LlamaCppManagedProjectorPath(std::string_view model_cache_dir, const domain::Model& model);
// The conventional projector beside a model file when it exists; "" otherwise.
std::string existingLlamaCppProjectorPath(std::string_view model_path);
// The path exists (links followed) and is a regular file.
bool regularRuntimeFileExists(std::string_view path);

}  // namespace halyx::runtimes
