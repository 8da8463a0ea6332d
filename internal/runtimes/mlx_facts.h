// Small exact facts about MLX models in the Hugging Face hub cache layout and
// about the installed MLX runtime bundle: which config.json shapes support
// which speculative-decoding mode, which model types may run with their
// experts offloaded, where a downloaded model lies, under which name the
// runtime serves it, and which optional worker features the bundle carries.
// Also the import of MTPLX sidecars through the bundle's own Python. Every
// fact answers false or empty on missing or malformed input.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/mlxsettings/model_types.h"

namespace halyx::runtimes {

// The model type rules live with the MLX server's settings, which apply them.
using mlxsettings::MLXExpertOffloadAllowsAcceleration;
using mlxsettings::MLXExpertOffloadModelType;
using mlxsettings::normalizeMLXModelType;

std::string MLXConfigModelType(const boost::json::object& config);
bool MLXConfigSupportsDFlashTarget(const boost::json::object& config);
bool MLXConfigSupportsDFlashDraft(const boost::json::object& config);
bool MLXConfigSupportsNativeMTP(const boost::json::object& config);

// config.json of a model directory; nullopt when unreadable, not JSON or null.
std::optional<boost::json::object> readMLXRuntimeModelConfig(std::string_view model_path);
// The model's "runtimeName", else "upstreamModelId".
std::optional<std::string> MLXRuntimeModelName(const domain::Model& model);
// <cache>/mlx/huggingface/hub/models--<org>--<name>/snapshots/<commit>.
std::optional<std::string> MLXManagedModelPath(std::string_view model_cache_dir, const domain::Model& model);
// Every models--*/snapshots/* directory under the MLX hub, in lexical order.
std::vector<std::string> mlxManagedSnapshotDirs(std::string_view model_cache_dir);

// ---- seams of the MLX metadata reader

struct MTPLXSidecar {
  std::string ModelPath;
  std::string SidecarPath;
  std::string ManifestPath;
};

struct MLXModelMetadataReader {
  // Whether the model's weights already hold the MTP head.
  std::function<bool(std::string_view model_path)> HasMTPWeights;
  // A sidecar that still has to be imported.
  std::function<std::optional<MTPLXSidecar>(std::string_view model_path)> MTPLXSidecarPending;
};
// The process-wide reader (replaceable by tests and by the metadata package).
MLXModelMetadataReader& mlxModelMetadata();

// Runs command with args under c (killed when c ends), with the child
// environment followed by env; the combined output; a non-zero exit fails.
using MLXImportCommandFunc = std::function<errs::Result<std::string>(
    const ctx::Context& c, const std::string& command, const std::vector<std::string>& args,
    const std::vector<std::string>& env)>;
MLXImportCommandFunc& runMLXImportCommand();

// Imports a pending sidecar with the bundle's Python; false when none was
// pending. command is the MLX launcher inside its bundle.
errs::Result<bool> ImportMTPLXSidecar(const ctx::Context& c, std::string_view command,
                                      std::string_view model_cache_dir, std::string_view model_path);

struct MLXWorkerSupport {
  std::vector<std::string> Families;
  bool NativeMTP = false;
  bool RDMAWires = false;
  friend bool operator==(const MLXWorkerSupport&, const MLXWorkerSupport&) = default;
};

MLXWorkerSupport InstalledMLXWorkerSupport(std::string_view runtime_dir, const domain::Service& service);
// Whether the bundle's MLX (a mlx-X.Y.Z.dist-info in _vendor_rdma, else
// _vendor) is at least want.
bool workerMLXAtLeast(std::string_view bundle_dir, const std::array<int64_t, 3>& want);
std::optional<std::array<int64_t, 3>> parseMLXVersion(std::string_view text);

}  // namespace halyx::runtimes
