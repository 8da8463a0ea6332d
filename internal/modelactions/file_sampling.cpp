#include "internal/modelactions/file_sampling.h"

#include "internal/fileio/fileio.h"
#include "internal/filesampling/filesampling.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/llamacpp_preset.h"
#include "internal/runtimes/mlx_facts.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace {
inline constexpr size_t maxGenerationConfigBytes = size_t{1} << 20;
}

void markMLXFileSampling(domain::Model& model, std::string_view snapshot_dir) {
  filesampling::Values values;
  auto text = fileio::read_file(std::string(snapshot_dir) + "/generation_config.json", maxGenerationConfigBytes);
  if (text) {
    auto parsed = jsonx::parse(*text);
    if (parsed && parsed->is_object()) values = filesampling::FromGenerationConfig(parsed->get_object());
  }
  filesampling::SetFileSampling(model, values, "generation_config");
}

void markGGUFFileSampling(domain::Model& model, const ggufmeta::ScalarKV* scalars) {
  filesampling::SetFileSampling(model, filesampling::FromGGUF(scalars), "gguf");
}

void markOllamaFileSampling(domain::Model& model, std::string_view parameters) {
  filesampling::SetFileSampling(model, filesampling::FromOllamaParameters(parameters), "ollama");
}

errs::Result<int> ReconcileFileSamplingMetadata(const ctx::Context& c, store::Store& st,
                                                std::string_view model_cache_dir) {
  auto models = st.ListModels(c);
  if (!models) return errs::fail(errs::wrap(models.error(), "list models for file sampling reconciliation"));
  int updated = 0;
  for (const auto& model : *models) {
    if (!model.IsLocal || model.Metadata.contains("fileSampling")) continue;
    const auto* kind_value = model.Metadata.if_contains("modelRuntimeKind");
    std::string_view kind =
        kind_value && kind_value->is_string() ? textfmt::trim_space(kind_value->get_string()) : std::string_view();
    // Only the candidate's key is computed; the stored record keeps the rest.
    domain::Model candidate;
    if (kind == domain::ProviderKindMLX) {
      auto dir = runtimes::MLXManagedModelPath(model_cache_dir, model);
      if (!dir) continue;
      markMLXFileSampling(candidate, *dir);
    } else if (kind == domain::ProviderKindLlamaCpp) {
      auto path = runtimes::LlamaCppManagedModelPath(model_cache_dir, model);
      if (!path) continue;
      auto header = llamaCppHeaderScalars(*path);
      markGGUFFileSampling(candidate, header ? &header->scalars : nullptr);
    } else {
      continue;
    }
    const auto* value = candidate.Metadata.if_contains("fileSampling");
    if (!value) continue;
    domain::Model next = model;
    next.Metadata["fileSampling"] = *value;
    if (auto put = st.PutModel(c, next); !put) {
      return errs::fail(errs::wrap(put.error(), "save file sampling metadata"));
    }
    ++updated;
  }
  return updated;
}

}  // namespace halyx::modelactions
