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

// ---- llama.cpp model files

namespace {

bool has_gguf_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return textfmt::ascii_lower(name.substr(dot)) == ".gguf";
}

bool valid_segment(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (size_t i = 0; i < part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(part[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (i > 0 && (c == '.' || c == '_' || c == ':' || c == '-')) continue;
    return false;
  }
  return true;
}

struct DiskFile {
  std::string name;
  std::string path;
  std::string rel;
  int64_t size = 0;
  timex::Time modified;
};

const RE2& shard_pattern() {
  static const RE2 re("(?i)^(.*)-(\\d{5})-of-(\\d{5})\\.gguf$");
  return re;
}

std::optional<LlamaCppModelFile> logical_model(const DiskFile& primary, const std::vector<const DiskFile*>& companions) {
  if (!ValidLlamaCppRuntimeModelID(primary.rel)) return std::nullopt;
  LlamaCppModelFile m;
  m.RuntimeModelID = primary.rel;
  m.ModelPath = primary.path;
  m.SizeBytes = primary.size;
  m.ModifiedAt = primary.modified;
  for (const auto* c : companions) {
    m.CompanionPaths.push_back(c->path);
    m.SizeBytes += c->size;
  }
  return m;
}

// The models of one folder, its files sorted by name.
void folder_models(const std::vector<DiskFile>& files, std::vector<LlamaCppModelFile>& out, int64_t& skipped) {
  std::vector<const DiskFile*> projectors;
  std::vector<const DiskFile*> standalone;
  struct Group {
    int total = 0;
    std::map<int, const DiskFile*> files;
  };
  std::map<std::string, Group> groups;
  for (const auto& f : files) {
    if (textfmt::ascii_lower(f.name).find("mmproj") != std::string::npos) {
      projectors.push_back(&f);
      continue;
    }
    std::string base, num, count;
    if (RE2::FullMatch(f.name, shard_pattern(), &base, &num, &count)) {
      int n = std::stoi(num);
      int total = std::stoi(count);
      if (n < 1 || total < 1 || n > total) {
        ++skipped;
        continue;
      }
      std::string key = textfmt::ascii_lower(base);
      key.push_back('\0');
      key += std::to_string(total);
      auto& g = groups[key];
      g.total = total;
      if (!g.files.emplace(n, &f).second) ++skipped;
      continue;
    }
    standalone.push_back(&f);
  }
  std::vector<LlamaCppModelFile> models;
  for (const auto* f : standalone) {
    if (auto m = logical_model(*f, {})) {
      models.push_back(std::move(*m));
    } else {
      ++skipped;
    }
  }
  for (const auto& [key, g] : groups) {
    if (static_cast<int>(g.files.size()) != g.total) {
      skipped += static_cast<int64_t>(g.files.size());
      continue;
    }
    std::vector<const DiskFile*> companions;
    for (const auto& [n, f] : g.files) {
      if (n != 1) companions.push_back(f);
    }
    if (auto m = logical_model(*g.files.at(1), companions)) {
      models.push_back(std::move(*m));
    } else {
      skipped += static_cast<int64_t>(g.files.size());
    }
  }
  if (projectors.size() == 1 && models.size() == 1) {
    auto& m = models.front();
    m.MMProjPath = projectors.front()->path;
    m.MMProjSizeBytes = projectors.front()->size;
    m.CompanionPaths.push_back(projectors.front()->path);
    m.SizeBytes += projectors.front()->size;
  } else {
    skipped += static_cast<int64_t>(projectors.size());
  }
  for (auto& m : models) out.push_back(std::move(m));
}

// Walks one folder; files are grouped by folder (relative path) in `folders`.
void walk(const std::string& dir, const std::string& rel_dir, std::map<std::string, std::vector<DiskFile>>& folders,
          int64_t& skipped) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ++skipped;
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ++skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(path, rel, folders, skipped);
      continue;
    }
    if (!has_gguf_extension(name)) continue;
    if (S_ISLNK(st.st_mode)) {
      // Links are taken only when proven to be owned external links, which
      // this scan cannot prove yet.
      ++skipped;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    DiskFile f;
    f.name = name;
    f.path = path;
    f.rel = rel;
    f.size = st.st_size;
    f.modified = timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    folders[rel_dir].push_back(std::move(f));
  }
}

}  // namespace

bool ValidLlamaCppRuntimeModelID(std::string_view id) {
  if (textfmt::trim_space(id).empty()) return false;
  if (id.find_first_of("\\\r\n[]") != std::string_view::npos) return false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    size_t slash = id.find('/', start);
    std::string_view part = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_segment(part)) return false;
    last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return has_gguf_extension(last);
}

errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root_in) {
  std::string root(textfmt::trim_space(root_in));
  if (root.empty()) return errs::fail("llama.cpp models directory is required");
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return errs::fail(errs::from_errno(errno, "lstat " + root));
  }
  LlamaCppModelScan scan;
  if (!S_ISDIR(st.st_mode)) return scan;
  std::map<std::string, std::vector<DiskFile>> folders;
  walk(root, "", folders, scan.SkippedFiles);
  for (auto& [rel, files] : folders) {
    std::sort(files.begin(), files.end(), [](const DiskFile& a, const DiskFile& b) { return a.name < b.name; });
    folder_models(files, scan.Models, scan.SkippedFiles);
  }
  std::sort(scan.Models.begin(), scan.Models.end(),
            [](const auto& a, const auto& b) { return a.RuntimeModelID < b.RuntimeModelID; });
  return scan;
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
