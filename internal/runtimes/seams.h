// What runtime supervision asks of the host-probing, model-file, image and MLX
// packages, in the least form that serves a Linux machine until those packages
// exist: the local concurrency defaults (from the host probe), the model
// cache layout, the scan of the llama.cpp models folder with its serving modes
// (forwarded to the model storage package), the image
// pipeline (its bundles' own package; unavailable off Apple silicon) and the MLX settings writers and
// sidecar import (nothing to write). Each is a replaceable value or a plain
// function, so the real packages can take their place one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/ggufmeta/ggufmeta.h"
#include "internal/localconcurrency/localconcurrency.h"
#include "internal/mlxsettings/settings.h"
#include "internal/modelstorage/llamacpp_modes.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

// ---- local concurrency defaults

// The automatic parallel-request counts per runtime; by default the host's,
// from the process's shared detector (one hardware collection per 10 min).
extern std::function<localconcurrency::Auto()> autoConcurrency;
// The host memory used by the MLX memory guard (0 when unknown).
extern std::function<uint64_t()> mlxHostTotalMemoryBytes;

// ---- image pipeline

struct ImagePipeline {
  // Whether local images can run on this host.
  std::function<bool(std::string_view os, std::string_view arch, std::string_view version)> SupportsHost;
  // The operating-system version; empty on Linux.
  std::function<std::string()> HostOSVersion;
  // Whether the model cache holds intact image bundles.
  std::function<errs::Status(const ctx::Context&, std::string_view model_cache_dir)> VerifyInstalled;
  // The image server's arguments, beginning with "--halyx-managed".
  std::function<errs::Result<std::vector<std::string>>(std::string_view cache_dir, std::string_view host,
                                                        std::string_view port)>
      StartArgs;
};

// The process-wide image pipeline hooks (replaceable by tests).
ImagePipeline& imagePipeline();
// The host rule: macOS 26 or later on arm64.
bool imageHostSupported(std::string_view os, std::string_view arch, std::string_view version);

// ---- model cache layout (each empty when the root is blank)

// The root trimmed and cleaned; empty for a blank root.
std::string ModelCacheRoot(std::string_view root);
std::string LlamaCppDir(std::string_view root);
std::string OllamaDir(std::string_view root);
std::string MLXHuggingFaceHome(std::string_view root);
std::string MLXHubDir(std::string_view root);

// ---- llama.cpp model files (the model storage and GGUF packages)

// One logical llama.cpp model of a models folder, and a scan of the folder.
using LlamaCppModelFile = modelstorage::LlamaCppModelFile;
using LlamaCppModelScan = modelstorage::LlamaCppModelScan;
using GGUFClassification = ggufmeta::Classification;

// The logical models under a llama.cpp models folder. Symbolic links are taken
// only when they are the library's own GGUF links; any other link counts as
// skipped. A blank root fails with "llama.cpp models directory is required"; a
// missing root with the file system's not-found error.
errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root);
bool ValidLlamaCppRuntimeModelID(std::string_view id);
// The file's classification; empty when it cannot be read.
GGUFClassification ParseClassificationFile(std::string_view path);
// "decision", "rerank", "embed" or "generate".
std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const GGUFClassification& classification);
std::string LlamaCppModeForFile(std::string_view path, std::string_view runtime_model_id);
std::string LlamaCppModeForIdentity(std::string_view identity);

// ---- MLX

// Writes the MLX server's context-window policy before a start.
using mlxsettings::writeMLXServerSettings;
// Imports the pending speculative-decoding sidecars of the managed MLX models
// before a start; failures are only logged (mlx_facts.cpp).
void importPendingMLXSidecars(const ctx::Context& c, std::string_view command, std::string_view model_cache_dir);

}  // namespace halyx::runtimes
