// Which GGUF files under a folder form which llama.cpp models: split models
// are whole only with every shard, and a folder's one projector belongs to its
// one model.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/config/config.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelstorage {

namespace {

const RE2& gguf_shard_pattern() {
  static const RE2 re(R"((?i)^(.*)-(\d{5})-of-(\d{5})\.gguf$)");
  return re;
}

bool id_part_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == ':' || ch == '_';
}

bool alnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }

struct Found {
  std::string rel;   // relative to the root
  std::string path;  // absolute (as root was given)
  int64_t size = 0;
  timex::Time modified;
};

// A link of external/<revision>/ that the revision's record lists as a
// symbolic link to its source file.
bool own_external_link(const std::string& root, const std::string& rel, const std::string& path) {
  constexpr std::string_view prefix = "external/";
  if (!rel.starts_with(prefix)) return false;
  std::string rest = rel.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
  auto record = read_gguf_link_record(root, rest.substr(0, slash));
  if (!record) return false;
  std::string name = rest.substr(slash + 1);
  for (size_t i = 0; i < record->TargetFiles.size(); ++i) {
    if (record->TargetFiles[i] != name || record->LinkKinds[i] != "symlink") continue;
    std::string text(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return false;
    text.resize(static_cast<size_t>(n));
    return config::clean_path(text) == config::join_path({record->SourceRoot, record->SourceFiles[i]});
  }
  return false;
}

}  // namespace

std::string Root(std::string_view root) {
  auto t = textfmt::trim_space(root);
  return t.empty() ? std::string() : config::clean_path(t);
}

std::string join_root(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::string r = Root(root);
  if (r.empty()) return {};
  std::string out = r;
  for (auto p : parts) out += "/" + std::string(p);
  return config::clean_path(out);
}

std::string OllamaDir(std::string_view root) { return join_root(root, {"ollama"}); }
std::string OllamaModelLinkDir(std::string_view root) { return join_root(root, {"ollama", "halyx", "model-links"}); }
std::string OllamaBlobLinkDir(std::string_view root) { return join_root(root, {"ollama", "halyx", "blob-links"}); }

bool ValidLlamaCppRuntimeModelID(std::string_view id) {
  if (textfmt::is_blank(id) || id.find_first_of("\\\r\n[]") != std::string_view::npos) return false;
  size_t start = 0;
  std::string_view last;
  while (true) {
    size_t slash = id.find('/', start);
    std::string_view part = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || !alnum(part.front())) return false;
    if (!std::all_of(part.begin(), part.end(), id_part_char)) return false;
    last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last.size() > 5 && textfmt::ascii_lower(last.substr(last.size() - 5)) == ".gguf";
}

bool IsLlamaCppProjectorFileName(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return textfmt::ascii_lower(name).find("mmproj") != std::string::npos;
}

errs::Result<LlamaCppModelScan> scanLlamaCppModels(std::string_view root_in, bool follow_external_symlinks) {
  std::string root = textfmt::trimmed(root_in);
  if (root.empty()) return errs::fail("llama.cpp models directory is required");
  LlamaCppModelScan scan;
  struct stat root_info {};
  if (::lstat(root.c_str(), &root_info) != 0)
    return errs::fail(errs::wrap(errs::from_errno(errno), fmt::format("lstat {}", root)));
  if (!S_ISDIR(root_info.st_mode)) return scan;
  // Files per folder (relative folder path), in lexical order.
  std::map<std::string, std::vector<Found>> folders;
  std::function<errs::Status(const std::string&)> walk = [&](const std::string& rel_dir) -> errs::Status {
    std::string dir = rel_dir.empty() ? root : root + "/" + rel_dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (rel_dir.empty()) return errs::fail(errs::wrap(errs::from_errno(errno), fmt::format("open {}", dir)));
      ++scan.SkippedFiles;
      return {};
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string path = root + "/" + rel;
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) != 0) {
        ++scan.SkippedFiles;
        continue;
      }
      if (S_ISDIR(lst.st_mode)) {
        if (auto st = walk(rel); !st) return st;
        continue;
      }
      std::string lower = textfmt::ascii_lower(name);
      if (!lower.ends_with(".gguf")) continue;
      struct stat st {};
      if (S_ISREG(lst.st_mode)) {
        st = lst;
      } else if (S_ISLNK(lst.st_mode)) {
        bool wanted = follow_external_symlinks || own_external_link(root, rel, path);
        if (!wanted) continue;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          if (!follow_external_symlinks) ++scan.SkippedFiles;
          continue;
        }
      } else {
        continue;
      }
      folders[rel_dir].push_back({rel, path, static_cast<int64_t>(st.st_size),
                                  timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }
    return {};
  };
  if (auto st = walk(""); !st) return errs::fail(st.error());

  for (auto& [dir, files] : folders) {
    std::vector<const Found*> projectors;
    std::vector<LlamaCppModelFile> models;
    struct Group {
      int total = 0;
      std::map<int, std::vector<const Found*>> parts;
      bool bad = false;
      size_t files = 0;
    };
    std::map<std::string, Group> groups;
    auto model_of = [&](const Found& main) {
      LlamaCppModelFile m;
      m.RuntimeModelID = main.rel;
      m.ModelPath = main.path;
      m.SizeBytes = main.size;
      m.ModifiedAt = main.modified;
      return m;
    };
    for (const auto& f : files) {
      std::string name = f.rel.substr(f.rel.rfind('/') == std::string::npos ? 0 : f.rel.rfind('/') + 1);
      if (IsLlamaCppProjectorFileName(name)) {
        projectors.push_back(&f);
        continue;
      }
      std::string prefix;
      int index = 0;
      int total = 0;
      if (RE2::FullMatch(name, gguf_shard_pattern(), &prefix, &index, &total)) {
        auto& g = groups[textfmt::ascii_lower(prefix) + "\n" + std::to_string(total)];
        g.total = total;
        ++g.files;
        if (index < 1 || total < index) g.bad = true;
        g.parts[index].push_back(&f);
        continue;
      }
      models.push_back(model_of(f));
    }
    for (auto& [key, g] : groups) {
      bool whole = !g.bad && static_cast<int>(g.parts.size()) == g.total;
      for (const auto& [index, list] : g.parts)
        if (list.size() != 1) whole = false;
      if (!whole) {
        scan.SkippedFiles += static_cast<int64_t>(g.files);
        continue;
      }
      auto m = model_of(*g.parts.at(1).front());
      for (int i = 2; i <= g.total; ++i) {
        const Found* shard = g.parts.at(i).front();
        m.CompanionPaths.push_back(shard->path);
        m.SizeBytes += shard->size;
      }
      models.push_back(std::move(m));
    }
    if (projectors.size() == 1 && models.size() == 1) {
      auto& m = models.front();
      m.MMProjPath = projectors.front()->path;
      m.MMProjSizeBytes = projectors.front()->size;
      m.CompanionPaths.push_back(m.MMProjPath);
      m.SizeBytes += m.MMProjSizeBytes;
    } else {
      scan.SkippedFiles += static_cast<int64_t>(projectors.size());
    }
    for (auto& m : models) {
      if (!ValidLlamaCppRuntimeModelID(m.RuntimeModelID)) {
        ++scan.SkippedFiles;
        continue;
      }
      scan.Models.push_back(std::move(m));
    }
  }
  std::sort(scan.Models.begin(), scan.Models.end(),
            [](const auto& a, const auto& b) { return a.RuntimeModelID < b.RuntimeModelID; });
  return scan;
}

}  // namespace halyx::modelstorage
