// Publishers' sampling defaults in model records, and the GGUF header read
// they share with the context length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/ggufmeta/ggufmeta.h"
#include "internal/store/interfaces.h"

namespace halyx::modelactions {

// The header scalars in the first 256 KiB of a regular GGUF file; none when
// the file cannot be read or its header is cut before the keys that matter.
std::optional<ggufmeta::FitScalars> llamaCppHeaderScalars(const std::string& path);
// "fileSampling" set or cleared from a snapshot's "generation_config.json"
// (at most 1 MiB read), GGUF header scalars, or Ollama's parameters text.
void markMLXFileSampling(domain::Model& model, std::string_view snapshot_dir);
void markGGUFFileSampling(domain::Model& model, const ggufmeta::ScalarKV* scalars);
void markOllamaFileSampling(domain::Model& model, std::string_view parameters);
// Fills "fileSampling" of local MLX and llama.cpp records that have no such
// key and whose files give one; the number of records written.
errs::Result<int> ReconcileFileSamplingMetadata(const ctx::Context& c, store::Store& st,
                                                std::string_view model_cache_dir);

}  // namespace halyx::modelactions
