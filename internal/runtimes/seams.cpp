#include "internal/runtimes/seams.h"

#include <charconv>

#include "internal/imagepipeline/imagepipeline.h"
#include "internal/modelstorage/modelstorage.h"

namespace halyx::runtimes {

std::function<localconcurrency::Auto()> autoConcurrency = [] {
  return localconcurrency::Default().Auto(ctx::background());
};
std::function<uint64_t()> mlxHostTotalMemoryBytes = [] { return autoConcurrency().Host.TotalMemoryBytes; };

// ---- image pipeline

bool imageHostSupported(std::string_view os, std::string_view arch, std::string_view version) {
  return imagepipeline::SupportsHost(os, arch, version);
}

ImagePipeline& imagePipeline() {
  static ImagePipeline pipeline{
      .SupportsHost = imageHostSupported,
      .HostOSVersion = imagepipeline::HostOSVersion,
      .VerifyInstalled = [](const ctx::Context& c, std::string_view cache) -> errs::Status {
        return imagepipeline::VerifyInstalled(c, cache);
      },
      .StartArgs = [](std::string_view cache, std::string_view host, std::string_view port)
          -> errs::Result<std::vector<std::string>> { return imagepipeline::StartArgs(cache, host, port); },
  };
  return pipeline;
}

// ---- model cache layout and llama.cpp model files (the model storage's own)

std::string ModelCacheRoot(std::string_view root) { return modelstorage::Root(root); }
std::string LlamaCppDir(std::string_view root) { return modelstorage::join_root(root, {"llamacpp"}); }
std::string OllamaDir(std::string_view root) { return modelstorage::OllamaDir(root); }
std::string MLXHuggingFaceHome(std::string_view root) { return modelstorage::join_root(root, {"mlx", "huggingface"}); }
std::string MLXHubDir(std::string_view root) { return modelstorage::join_root(root, {"mlx", "huggingface", "hub"}); }

bool ValidLlamaCppRuntimeModelID(std::string_view id) { return modelstorage::ValidLlamaCppRuntimeModelID(id); }

// The library's own GGUF links (vouched for by their link records) are taken;
// other symbolic links are not.
errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root) {
  return modelstorage::ScanLlamaCppModels(root);
}

GGUFClassification ParseClassificationFile(std::string_view path) {
  auto c = ggufmeta::ParseClassificationFile(std::string(path));
  return c ? *c : GGUFClassification{};
}

std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const GGUFClassification& c) {
  return modelstorage::ClassifyLlamaCppMode(runtime_model_id, c);
}

std::string LlamaCppModeForFile(std::string_view path, std::string_view runtime_model_id) {
  return modelstorage::LlamaCppModeForFile(std::string(path), runtime_model_id);
}

std::string LlamaCppModeForIdentity(std::string_view identity) { return ClassifyLlamaCppMode(identity, {}); }

// ---- MLX

}  // namespace halyx::runtimes
