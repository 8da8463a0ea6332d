// Which GGUF files under a folder form which llama.cpp models: split models
// are whole only with every shard, a folder's one projector belongs to its one
// model, and in the library's own folder a symbolic link counts only when a
// link record vouches for it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelstorage {

namespace {

const RE2& gguf_shard_pattern() {
  static const RE2 re(R"((?i)^(.*)-(\d{5})-of-(\d{5})\.gguf$)");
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

bool alnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }

bool valid_id_part(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || !alnum(part.front())) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char ch) { return alnum(ch) || ch == '-' || ch == '.' || ch == ':' || ch == '_'; });
}

struct DiskFile {
  std::string name;  // file name
  std::string path;  // full path (as root was given)
  int64_t size = 0;
  timex::Time modified;
};

DiskFile disk_file(std::string name, std::string path, const struct stat& st) {
  return {std::move(name), std::move(path), static_cast<int64_t>(st.st_size),
          timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

struct Walk {
  std::string root;
  bool follow = false;
  int64_t skipped = 0;
  // Accepted files per folder (relative folder path, "" for the root).
  std::map<std::string, std::vector<DiskFile>> folders;

  // Entries of rel_dir in name order; folders reached through links are not
  // entered. False when the folder cannot be read.
  bool walk(const std::string& rel_dir) {
    std::string dir = rel_dir.empty() ? root : root + "/" + rel_dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string path = root + "/" + rel;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        ++skipped;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (!walk(rel)) ++skipped;
        continue;
      }
      if (!has_gguf_extension(name)) continue;
      if (S_ISLNK(st.st_mode)) {
        std::optional<struct stat> target;
        if (follow) {
          struct stat t {};
          if (::stat(path.c_str(), &t) == 0 && S_ISREG(t.st_mode)) target = t;
        } else {
          target = OwnedExternalLinkTarget(root, rel, path);
        }
        if (!target) {
          ++skipped;
          continue;
        }
        st = *target;
      } else if (!S_ISREG(st.st_mode)) {
        continue;
      }
      folders[rel_dir].push_back(disk_file(std::move(name), std::move(path), st));
    }
    return true;
  }
};

// One model of primary and its companions in order; none when the primary's
// path is not a valid runtime model id.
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

int parse_number(const std::string& digits) {
  int value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && p == digits.data() + digits.size() ? value : -1;
}

// The models of one folder's files (in name order).
void models_of_folder(const std::string& rel_dir, const std::vector<DiskFile>& files,
                      std::vector<LlamaCppModelFile>& out, int64_t& skipped) {
  std::vector<const DiskFile*> projectors, standalone;
  // Shards by lower-case base and count; each number once, the first in name order.
  struct Group {
    int total = 0;
    std::map<int, const DiskFile*> shards;
  };
  std::map<std::string, Group> groups;
  for (const auto& f : files) {
    if (IsLlamaCppProjectorFileName(f.name)) {
      projectors.push_back(&f);
      continue;
    }
    std::string base, number, count;
    if (RE2::FullMatch(f.name, gguf_shard_pattern(), &base, &number, &count)) {
      int n = parse_number(number), total = parse_number(count);
      if (n < 1 || total < 1 || n > total) {
        ++skipped;
        continue;
      }
      auto& group = groups[textfmt::ascii_lower(base) + std::string(1, '\0') + std::to_string(total)];
      group.total = total;
      if (!group.shards.emplace(n, &f).second) ++skipped;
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
    if (static_cast<int>(group.shards.size()) != group.total) {
      skipped += static_cast<int64_t>(group.shards.size());
      continue;
    }
    std::vector<const DiskFile*> rest;
    for (const auto& [n, f] : group.shards) {
      if (n > 1) rest.push_back(f);
    }
    if (auto m = logical_model(rel_dir, *group.shards.begin()->second, rest)) {
      made.push_back(std::move(*m));
    } else {
      skipped += static_cast<int64_t>(group.shards.size());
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

}  // namespace

// The target's information when rel (relative to root) is a link of
// external/<revision>/ that the revision's record lists as a symbolic link to
// its source file, and the link resolves to a regular file.
std::optional<struct stat> OwnedExternalLinkTarget(const std::string& root, const std::string& rel,
                                                   const std::string& path) {
  constexpr std::string_view prefix = "external/";
  if (!rel.starts_with(prefix)) return std::nullopt;
  std::string rest = rel.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return std::nullopt;
  auto record = read_gguf_link_record(root, rest.substr(0, slash));
  if (!record) return std::nullopt;
  std::string name = rest.substr(slash + 1);
  auto at = std::find(record->TargetFiles.begin(), record->TargetFiles.end(), name);
  if (at == record->TargetFiles.end()) return std::nullopt;
  size_t i = static_cast<size_t>(at - record->TargetFiles.begin());
  if (record->LinkKinds[i] != "symlink") return std::nullopt;
  auto text = fileio::read_link(path);
  if (!text) return std::nullopt;
  if (config::clean_path(*text) != config::join_path({record->SourceRoot, record->SourceFiles[i]})) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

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
  std::string_view last;
  for (;;) {
    size_t slash = id.find('/');
    std::string_view part = id.substr(0, slash);
    if (!valid_id_part(part)) return false;
    last = part;
    if (slash == std::string_view::npos) break;
    id.remove_prefix(slash + 1);
  }
  return has_gguf_extension(last);
}

bool IsLlamaCppProjectorFileName(std::string_view name) {
  return textfmt::ascii_lower(base_name(name)).find("mmproj") != std::string::npos;
}

bool IsLlamaCppShardFileName(std::string_view name) {
  return RE2::FullMatch(std::string(base_name(name)), gguf_shard_pattern());
}

bool IsStandaloneLlamaCppFileName(std::string_view name) {
  return textfmt::ascii_lower(base_name(name)).ends_with(".gguf") && !IsLlamaCppProjectorFileName(name) &&
         !IsLlamaCppShardFileName(name);
}

bool IsLlamaCppDraftHeadFileName(std::string_view name) {
  return textfmt::ascii_lower(base_name(name)).starts_with("mtp-");
}

bool IsDownloadableLlamaCppFileName(std::string_view name) {
  return IsStandaloneLlamaCppFileName(name) && !IsLlamaCppDraftHeadFileName(name);
}

errs::Result<LlamaCppModelScan> scanLlamaCppModels(std::string_view root_in, bool follow_external_symlinks) {
  std::string root = textfmt::trimmed(root_in);
  if (root.empty()) return errs::fail("llama.cpp models directory is required");
  LlamaCppModelScan scan;
  // The root itself may be a link (a models folder moved to another disk);
  // links below it are judged one by one.
  struct stat root_info {};
  if (::stat(root.c_str(), &root_info) != 0) return errs::fail(errs::from_errno(errno, "stat " + root));
  if (!S_ISDIR(root_info.st_mode)) return scan;
  Walk w{root, follow_external_symlinks};
  if (!w.walk("")) return errs::fail(errs::from_errno(errno, "open " + root));
  scan.SkippedFiles = w.skipped;
  for (const auto& [rel, files] : w.folders) models_of_folder(rel, files, scan.Models, scan.SkippedFiles);
  std::sort(scan.Models.begin(), scan.Models.end(),
            [](const auto& a, const auto& b) { return a.RuntimeModelID < b.RuntimeModelID; });
  return scan;
}

errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root) { return scanLlamaCppModels(root, false); }

namespace {

// Both absolute and clean; a path equal to the root counts as inside.
bool path_inside(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

errs::Error invalid_path(std::string_view path) { return errs::from_errno(EINVAL, fmt::format("open {}", path)); }

}  // namespace

errs::Result<std::string> ResolveLlamaCppReadablePath(std::string_view root_in, std::string_view path_in) {
  std::string root = config::clean_path(textfmt::trimmed(root_in));
  std::string path = config::clean_path(textfmt::trimmed(path_in));
  if (root == "." || path == ".") return errs::fail(invalid_path(path_in));
  root = config::absolute_path(root);
  path = config::absolute_path(path);
  if (!root.starts_with('/') || !path.starts_with('/') || !path_inside(root, path))
    return errs::fail(invalid_path(path_in));
  auto real_root = fileio::real_path(root);
  if (!real_root) return errs::fail(real_root.error());
  auto real = fileio::real_path(path);
  if (!real) return errs::fail(real.error());
  if (path_inside(*real_root, *real)) return *real;
  // A link that leads out of the library is readable only when the library
  // made it: its link record names exactly this target.
  auto real_parent = fileio::real_path(fileio::parent_dir(path));
  if (real_parent && path_inside(*real_root, *real_parent)) {
    std::string rel = path == root ? std::string() : path.substr(root == "/" ? 1 : root.size() + 1);
    if (OwnedExternalLinkTarget(root, rel, path)) return *real;
  }
  return errs::fail(invalid_path(path_in));
}

std::vector<std::string> LlamaCppShardIDs(std::string_view first_shard_id) {
  if (!ValidLlamaCppRuntimeModelID(first_shard_id)) return {};
  size_t slash = first_shard_id.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : first_shard_id.substr(0, slash + 1);
  std::string_view name = first_shard_id.substr(folder.size());
  std::string base;
  int number = 0;
  int count = 0;
  if (!RE2::FullMatch(name, gguf_shard_pattern(), &base, &number, &count) || number != 1 || count < 1) return {};
  std::string_view extension = name.substr(name.rfind('.'));
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) ids.push_back(fmt::format("{}{}-{:05d}-of-{:05d}{}", folder, base, i, count, extension));
  return ids;
}

}  // namespace halyx::modelstorage
