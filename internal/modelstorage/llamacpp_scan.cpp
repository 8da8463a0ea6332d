#include "internal/modelstorage/llamacpp_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <re2/re2.h>

#include "internal/modelstorage/llamacpp_ids.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelstorage {

namespace {

const RE2& shard_pattern() {
  static const RE2 re("(?i)^(.*)-(\\d{5})-of-(\\d{5})\\.gguf$");
  return re;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has_gguf_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && textfmt::equal_fold(name.substr(dot), ".gguf");
}

struct DiskFile {
  std::string name, path;
  int64_t size = 0;
  timex::Time modified;
};

timex::Time mtime_of(const struct stat& st) {
  return timex::Time::from_unix_nano(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// Walks below dir; files by folder (relative folder path, "" for the root).
void walk(const std::string& dir, const std::string& rel, bool follow, std::map<std::string, std::vector<DiskFile>>& out,
          int64_t& skipped) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ++skipped;
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      ++skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(path, rel.empty() ? name : rel + "/" + name, follow, out, skipped);
      continue;
    }
    if (!has_gguf_extension(name)) continue;
    if (S_ISLNK(st.st_mode)) {
      // Links are followed only when asked; owned external links of the
      // managed folder are not made by this build, so every other link is refused.
      struct stat target;
      if (!follow || ::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
        ++skipped;
        continue;
      }
      st = target;
    } else if (!S_ISREG(st.st_mode)) {
      continue;
    }
    out[rel].push_back(DiskFile{name, path, static_cast<int64_t>(st.st_size), mtime_of(st)});
  }
}

std::optional<LlamaCppModelFile> logical_model(const std::string& rel_dir, const DiskFile& primary,
                                               const std::vector<const DiskFile*>& companions) {
  LlamaCppModelFile m;
  m.RuntimeModelID = rel_dir.empty() ? primary.name : rel_dir + "/" + primary.name;
  if (!ValidLlamaCppRuntimeModelID(m.RuntimeModelID)) return std::nullopt;
  m.ModelPath = primary.path;
  m.SizeBytes = primary.size;
  m.ModifiedAt = primary.modified;
  for (const auto* c : companions) {
    m.CompanionPaths.push_back(c->path);
    m.SizeBytes += c->size;
  }
  return m;
}

void models_of_folder(const std::string& rel_dir, std::vector<DiskFile>& files, std::vector<LlamaCppModelFile>& out,
                      int64_t& skipped) {
  std::sort(files.begin(), files.end(), [](const DiskFile& a, const DiskFile& b) { return a.name < b.name; });
  std::vector<const DiskFile*> projectors, standalone;
  // Shards by lower-case base and count; each number once.
  std::map<std::string, std::pair<int, std::map<int, const DiskFile*>>> groups;
  for (const auto& f : files) {
    if (IsLlamaCppProjectorFileName(f.name)) {
      projectors.push_back(&f);
      continue;
    }
    std::string base, number, count;
    if (RE2::FullMatch(f.name, shard_pattern(), &base, &number, &count)) {
      int n = std::stoi(number), total = std::stoi(count);
      if (n < 1 || total < 1 || n > total) {
        ++skipped;
        continue;
      }
      auto& group = groups[textfmt::ascii_lower(base) + std::string(1, '\0') + std::to_string(total)];
      group.first = total;
      if (!group.second.emplace(n, &f).second) ++skipped;
      continue;
    }
    standalone.push_back(&f);
  }
  std::vector<LlamaCppModelFile> made;
  for (const auto* f : standalone) {
    if (auto m = logical_model(rel_dir, *f, {})) {
      made.push_back(std::move(*m));
    } else {
      ++skipped;
    }
  }
  for (const auto& [key, group] : groups) {
    const auto& [total, shards] = group;
    if (static_cast<int>(shards.size()) != total) {
      skipped += static_cast<int64_t>(shards.size());
      continue;
    }
    std::vector<const DiskFile*> rest;
    for (const auto& [n, f] : shards) {
      if (n > 1) rest.push_back(f);
    }
    if (auto m = logical_model(rel_dir, *shards.begin()->second, rest)) {
      made.push_back(std::move(*m));
    } else {
      skipped += static_cast<int64_t>(shards.size());
    }
  }
  if (projectors.size() == 1 && made.size() == 1) {
    auto& m = made.front();
    m.MMProjPath = projectors.front()->path;
    m.MMProjSizeBytes = projectors.front()->size;
    m.CompanionPaths.push_back(m.MMProjPath);
    m.SizeBytes += m.MMProjSizeBytes;
  } else {
    skipped += static_cast<int64_t>(projectors.size());
  }
  for (auto& m : made) out.push_back(std::move(m));
}

// Letters and digits of any script form tokens; every other byte separates.
std::vector<std::string> tokens_of(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c >= 0x80) {
      cur.push_back(static_cast<char>(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool normalizedTaskEquals(std::string_view value, std::string_view task) {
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
  bool rerank = false, embed = false;
  void scan(std::string_view v) {
    if (v.empty()) return;
    for (auto t : {"text-classification", "cross-encoder"}) rerank = rerank || normalizedTaskEquals(v, t);
    for (auto t : {"feature-extraction", "sentence-transformers", "sentence-similarity"}) {
      embed = embed || normalizedTaskEquals(v, t);
    }
    for (const auto& tok : tokens_of(v)) {
      bool matched = false;
      for (auto t : {"rerank", "reranker", "reranking", "ranking", "crossencoder"}) {
        if (textfmt::equal_fold(tok, t)) matched = true;
      }
      if (matched) {
        rerank = true;
        continue;
      }
      for (auto t : {"embed", "embedding", "embeddings", "e5", "bge"}) {
        if (textfmt::equal_fold(tok, t)) embed = true;
      }
    }
  }
};

}  // namespace

bool IsLlamaCppShardFileName(std::string_view name) {
  return RE2::FullMatch(std::string(base_name(name)), shard_pattern());
}

bool IsLlamaCppProjectorFileName(std::string_view name) {
  return textfmt::ascii_lower(base_name(name)).find("mmproj") != std::string::npos;
}

errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root_in, bool follow_links) {
  std::string root(textfmt::trim_space(root_in));
  if (root.empty()) return errs::fail("llama.cpp models directory is required");
  DIR* d = ::opendir(root.c_str());
  if (!d) return errs::fail(errs::from_errno(errno, "open " + root));
  ::closedir(d);
  LlamaCppModelScan scan;
  std::map<std::string, std::vector<DiskFile>> folders;
  walk(root, "", follow_links, folders, scan.SkippedFiles);
  for (auto& [rel, files] : folders) models_of_folder(rel, files, scan.Models, scan.SkippedFiles);
  std::sort(scan.Models.begin(), scan.Models.end(),
            [](const LlamaCppModelFile& a, const LlamaCppModelFile& b) { return a.RuntimeModelID < b.RuntimeModelID; });
  return scan;
}

std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const ggufmeta::Classification& c) {
  if (!c.DecisionType.empty()) return "decision";
  Signals s;
  s.scan(runtime_model_id);
  s.scan(c.Name);
  s.scan(c.Type);
  for (const auto& t : c.Tags) s.scan(t);
  if (s.rerank) return "rerank";
  if (s.embed) return "embed";
  return "generate";
}

std::string LlamaCppModeForFile(const std::string& path, std::string_view runtime_model_id) {
  auto c = ggufmeta::ParseClassificationFile(path);
  return ClassifyLlamaCppMode(runtime_model_id, c ? *c : ggufmeta::Classification{});
}

std::string LlamaCppDecisionTypeForFile(const std::string& path) {
  auto c = ggufmeta::ParseClassificationFile(path);
  return c ? c->DecisionType : "";
}

}  // namespace halyx::modelstorage
