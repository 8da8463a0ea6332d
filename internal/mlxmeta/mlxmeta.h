// What one MLX model folder says about itself: its config.json, whether its
// weights already carry a multi-token-prediction head, whether it is a
// speculative-decoding draft, and whether an MTPLX sidecar in it still waits
// to be imported. Only headers and small JSON files are read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/errs/errs.h"

namespace halyx::mlxmeta {

// A safetensors header whose length is 0 or above 64 MiB.
inline const errs::Error& ErrInvalidManagedModel = errs::sentinel("invalid managed MLX model metadata");

inline constexpr uint64_t maxSafetensorsHeaderBytes = uint64_t{64} << 20;

struct ModelConfig {
  std::string ModelType;
  int64_t MTPNumHiddenLayers = 0;
  int64_t NumNextNPredictLayers = 0;
  std::shared_ptr<ModelConfig> TextConfig;
  std::vector<std::string> Architectures;
  std::map<std::string, std::string> AutoMap;
  int64_t BlockSize = 0;
  int64_t HeadDim = 0;
  int64_t NumTargetLayers = 0;
  boost::json::object DFlashConfig;
  boost::json::object QuantizationConfig;
};

struct MTPLXSidecar {
  std::string ModelPath;
  std::string SidecarPath;
  std::string ManifestPath;
};

// config.json of the folder; a read or decode failure (also a known key of
// another JSON type) is returned as it is.
errs::Result<ModelConfig> ReadConfig(std::string_view model_path);
// The index's tensor names when the index is readable, else the headers of
// the folder's *.safetensors files; anything unreadable counts as none.
bool HasMTPWeights(std::string_view model_path);
bool IsMTPWeight(std::string_view tensor_name);
bool IsSpeculativeDraft(const ModelConfig& config);
// The first sidecar file that exists: the one config.json declares, then
// "mtp.safetensors", "mtp/weights.safetensors", "model-mtp.safetensors".
std::optional<MTPLXSidecar> ResolveMTPLXSidecar(std::string_view model_path);
// A sidecar whose contract holds, in a folder whose weights lack the head.
std::optional<MTPLXSidecar> MTPLXSidecarPending(std::string_view model_path);

// The tensor names of one safetensors file (its header only).
errs::Result<std::vector<std::string>> safetensorsHeaderKeys(const std::string& path);
// model_path joined with the cleaned relative name; none for a name that is
// empty, absolute, holds a backslash or NUL, or leaves the folder.
std::optional<std::string> safeMTPlXRelativePath(std::string_view model_path, std::string_view relative);
bool validateMTPLXContract(std::string_view model_path);

}  // namespace halyx::mlxmeta
