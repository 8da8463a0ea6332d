#include "internal/runtimes/seams.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <re2/re2.h>

#include "internal/config/config.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

std::function<localconcurrency::Auto()> autoConcurrency = [] {
  return localconcurrency::Default().Auto(ctx::background());
};
std::function<uint64_t()> mlxHostTotalMemoryBytes = [] { return autoConcurrency().Host.TotalMemoryBytes; };

// ---- image pipeline

bool imageHostSupported(std::string_view os, std::string_view arch, std::string_view version) {
  if (os != "darwin" || arch != "arm64") return false;
  std::string_view major = version.substr(0, version.find('.'));
  int value = 0;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || p != major.data() + major.size() || major.empty()) return false;
  return value > 25;
}

ImagePipeline& imagePipeline() {
  static ImagePipeline pipeline{
      .SupportsHost = imageHostSupported,
      .HostOSVersion = [] { return std::string(); },
      .VerifyInstalled = [](const ctx::Context&, std::string_view) -> errs::Status {
        return errs::fail("image model is unavailable");
      },
      .StartArgs = [](std::string_view, std::string_view, std::string_view)
          -> errs::Result<std::vector<std::string>> {
        return errs::fail("prepare the image model before starting local images");
      },
  };
  return pipeline;
}

// ---- model cache layout

std::string ModelCacheRoot(std::string_view root) {
  auto trimmed = textfmt::trim_space(root);
  if (trimmed.empty()) return "";
  return config::clean_path(trimmed);
}

namespace {

std::string join_root(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::string base = ModelCacheRoot(root);
  if (base.empty()) return "";
  std::string out = base;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return config::clean_path(out);
}

}  // namespace

std::string LlamaCppDir(std::string_view root) { return join_root(root, {"llamacpp"}); }
std::string OllamaDir(std::string_view root) { return join_root(root, {"ollama"}); }
std::string MLXHuggingFaceHome(std::string_view root) { return join_root(root, {"mlx", "huggingface"}); }
std::string MLXHubDir(std::string_view root) { return join_root(root, {"mlx", "huggingface", "hub"}); }

// ---- llama.cpp model files (the model storage and GGUF packages)

errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root) {
  return modelstorage::ScanLlamaCppModels(root);
}

bool ValidLlamaCppRuntimeModelID(std::string_view id) { return modelstorage::ValidLlamaCppRuntimeModelID(id); }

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
