// The decision models this service offers for installation: a small and a
// large vision model, each packaged once per local runtime kind; which one
// suits a machine; and which runtime versions can serve them at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::decisionsetup {

inline constexpr int64_t gib = 1073741824;
// From this much total memory on, the large model is offered as an upgrade.
inline constexpr int64_t UpgradeMemoryBytes = 48 * gib;
// The oldest llama.cpp build that serves decision models.
inline constexpr int64_t MinimumLlamaCppBuild = 11418;

// The Hub accounts that publish the MLX builds and the GGUF files. They are
// release settings, not part of the catalogue's shape.
inline constexpr std::string_view MLXOwner = "quav-halyx";
inline constexpr std::string_view GGUFOwner = "quav-halyx";

// One packaging of a model for one runtime kind.
struct Pull {
  std::string Runtime;
  // The model in the runtime's own terms: the MLX repository id, the GGUF
  // file name or the Ollama library reference.
  std::string Model;
  // llama.cpp only: the repository holding the files, the model file and
  // the multimodal projector.
  std::string Repository;
  std::string File;
  std::string ProjectorFile;
  int64_t DownloadBytes = 0;
  int64_t MinimumMemoryBytes = 0;
  bool Vision = false;

  friend bool operator==(const Pull&, const Pull&) = default;
};

// One decision model offered for installation.
struct Entry {
  std::string ID;
  std::string Name;
  std::vector<Pull> Pulls;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The catalogue, built afresh on every call.
std::vector<Entry> Catalog();

struct Found {
  Entry entry;
  Pull pull;
  bool found = false;
};

// The entry of that id and its pull for that runtime; exact comparisons.
Found Find(std::string_view entryID, std::string_view runtime);

// The small model on the first runtime kind (mlx, ollama, llamacpp) that is
// usable and whose packaging fits memoryBytes (0 or less: unknown, fits).
Found Recommend(int64_t memoryBytes, const std::function<bool(std::string_view)>& usable);

// Whether that version of that runtime kind can serve decision models.
bool RuntimeServesDecisions(std::string_view runtime, std::string_view version);

// Numeric dotted-version order: -1, 0 or 1.
int compareVersions(std::string_view left, std::string_view right);
std::vector<int64_t> versionParts(std::string_view version);

}  // namespace halyx::decisionsetup
