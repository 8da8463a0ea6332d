#include "internal/runtimes/seams.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <re2/re2.h>

#include "internal/config/config.h"
#include "internal/modelstorage/modelstorage.h"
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
  return modelstorage::scanLlamaCppModels(root, false);
}

GGUFClassification ParseClassificationFile(std::string_view) { return {}; }

namespace {

constexpr std::string_view kRerankTasks[] = {"text-classification", "cross-encoder"};
constexpr std::string_view kEmbedTasks[] = {"feature-extraction", "sentence-transformers", "sentence-similarity"};
constexpr std::string_view kRerankTokens[] = {"rerank", "reranker", "reranking", "ranking", "crossencoder"};
constexpr std::string_view kEmbedTokens[] = {"embed", "embedding", "embeddings", "e5", "bge"};

bool normalized_task_equals(std::string_view value, std::string_view task) {
  value = textfmt::trim_space(value);
  if (value.size() != task.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' || c == '.' || c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != task[i]) return false;
  }
  return true;
}

struct Signals {
  bool rerank = false;
  bool embed = false;
};

void scan_value(std::string_view value, Signals& s) {
  if (value.empty()) return;
  for (auto t : kRerankTasks) {
    if (normalized_task_equals(value, t)) s.rerank = true;
  }
  for (auto t : kEmbedTasks) {
    if (normalized_task_equals(value, t)) s.embed = true;
  }
  size_t i = 0;
  while (i < value.size()) {
    auto is_word = [](unsigned char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
    };
    if (!is_word(static_cast<unsigned char>(value[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < value.size() && is_word(static_cast<unsigned char>(value[j]))) ++j;
    std::string token = textfmt::ascii_lower(value.substr(i, j - i));
    i = j;
    bool matched = false;
    for (auto t : kRerankTokens) {
      if (token == t) {
        s.rerank = true;
        matched = true;
      }
    }
    if (matched) continue;
    for (auto t : kEmbedTokens) {
      if (token == t) s.embed = true;
    }
  }
}

}  // namespace

std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const GGUFClassification& c) {
  if (!c.DecisionType.empty()) return "decision";
  Signals s;
  scan_value(runtime_model_id, s);
  scan_value(c.Name, s);
  scan_value(c.Type, s);
  for (const auto& t : c.Tags) scan_value(t, s);
  if (s.rerank) return "rerank";
  if (s.embed) return "embed";
  return "generate";
}

std::string LlamaCppModeForFile(std::string_view path, std::string_view runtime_model_id) {
  return ClassifyLlamaCppMode(runtime_model_id, ParseClassificationFile(path));
}

std::string LlamaCppModeForIdentity(std::string_view identity) { return ClassifyLlamaCppMode(identity, {}); }

// ---- MLX

}  // namespace halyx::runtimes
