// Launch commands: the arguments, added environment and display command of
// one start of a managed runtime. The display carries no secret and no private
// path ("<managed>" and "<generated>" stand in for them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/operational.h"

namespace halyx::runtimes {

// The value of "--cache-reuse" for llama.cpp.
inline constexpr int64_t llamaCppCacheReuseChunkTokens = 256;
// The largest host memory that gets an explicit MLX memory ceiling (12 GiB).
inline constexpr uint64_t mlxSmallMacMaxMemoryBytes = 12'884'901'888ULL;
// Memory kept free below the ceiling on small hosts (3.5 GiB).
inline constexpr uint64_t mlxMemoryReserveBytes = 3'758'096'384ULL;
// Context per request when several slots are set and no context length.
inline constexpr int64_t defaultLlamaCppContextPerRequest = 4096;

// The program arguments, the environment added to the inherited one, and the
// one-line display of a launch.
struct LaunchCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string display;
};

// "f16", "q8_0" or "q4_0" exactly; anything else is not set.
bool validKVCacheType(std::string_view type);

// The Ollama tuning variables, in their fixed order.
std::vector<std::string> ollamaTuningEnv(const domain::OllamaRuntimeTuning& tuning, int64_t auto_slots);
// Appends the llama.cpp tuning flags to the arguments and the display.
void appendLlamaCppTuningArgs(std::vector<std::string>& args, std::string& display,
                              const domain::LlamaCppRuntimeTuning& tuning, int64_t auto_slots);
// The MLX memory ceiling of a host: total minus the reserve (not below 0)
// when the total is known and at most 12 GiB, else 0 (no explicit ceiling).
uint64_t mlxMemoryCeilingBytes(uint64_t total_memory_bytes);
// "--memory-guard-gb" with the ceiling in GiB on small hosts, else
// "--memory-guard" "balanced".
std::vector<std::string> mlxMemoryGuardArgs(uint64_t total_memory_bytes);
// HF_HOME and HF_HUB_CACHE under the model cache; nothing without one.
std::vector<std::string> mlxModelCacheEnv(std::string_view model_cache_dir);
// The MLX variables, with the bundle's own when the command has a directory.
std::vector<std::string> mlxRuntimeEnv(std::string_view command, std::string_view model_cache_dir);
// Backend-specific variables of a service (none).
std::vector<std::string> managedRuntimeBackendEnvironment(const domain::Service& service);

}  // namespace halyx::runtimes
