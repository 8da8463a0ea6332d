// The local image-generation bundles the image engine can load: a stand-in
// for the model-file package's table with the fields the image adapter reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halyx::providers::seams {

// One model file of a bundle.
struct Artifact {
  // "diffusion_model", "llm", "llm_vision" or "vae".
  std::string Slot;
  // Path of the file in its source repository.
  std::string File;

  // The file's path in the engine's model folder: "diffusion_models",
  // "vae" or "text_encoders", "/", and the last element of File.
  std::string RelativePath() const;
};

struct Bundle {
  // The public model id ("images/…").
  std::string ID;
  // The engine's name for how the files are put together.
  std::string Recipe;
  // Every file, the diffusion model first.
  std::vector<Artifact> Artifacts;
  int DefaultSteps = 0;
  // Step counts by quality word; absent for a bundle with a fixed step count.
  std::optional<std::map<std::string, int>> QualitySteps;
  // Custom noise schedule; empty for the engine's own.
  std::vector<double> Sigmas;
  // Most pictures an edit may carry; 0 for a bundle that only creates images.
  int MaxReferenceImages = 0;
};

// The bundle table in its fixed order; the first entry is the default.
std::vector<Bundle> Bundles();

}  // namespace halyx::providers::seams
