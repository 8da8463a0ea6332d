// Discovery: which models the sources hold, and in what state each is against
// the model cache. It only reads; every call looks at the disk afresh.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/config/config.h"
#include "internal/modellinks/modellinks.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

namespace {

// A folder walk counts at most this many files.
constexpr size_t maxModelFiles = 512;
// Folders whose relative path has this many elements are not entered.
constexpr size_t maxFolderDepth = 3;

constexpr std::array<std::string_view, 13> modelDetailsExtensions{
    ".md", ".json", ".txt", ".py", ".jinja", ".model", ".tiktoken", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"};

const RE2& shard_name_pattern() {
  static const RE2 re(R"(^(.*)-(\d{5})-of-(\d{5})\.safetensors$)");
  return re;
}

std::string_view last_element(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string extension_of(std::string_view path) {
  std::string_view name = last_element(path);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : textfmt::ascii_lower(name.substr(dot));
}

bool model_details_file(std::string_view path) {
  std::string_view name = last_element(path);
  if (name == ".gitattributes" || name == "NOTICE" || name.starts_with("LICENSE")) return true;
  std::string ext = extension_of(path);
  return std::find(modelDetailsExtensions.begin(), modelDetailsExtensions.end(), ext) != modelDetailsExtensions.end();
}

bool only_model_details(const std::vector<std::string>& files) {
  return std::all_of(files.begin(), files.end(), [](const std::string& f) { return model_details_file(f); });
}

bool has_only_gguf_weights(const std::vector<std::string>& files) {
  bool gguf = false;
  for (const auto& f : files) {
    std::string ext = extension_of(f);
    if (ext == ".safetensors") return false;
    if (ext == ".gguf" || ext == ".ggml") gguf = true;
  }
  return gguf;
}

bool shards_complete(const std::vector<std::string>& files, const std::map<std::string, int64_t>& sizes) {
  struct ShardSet {
    int count = -1;
    bool mixed = false;
    std::set<int> parts;
  };
  std::map<std::string, ShardSet> sets;
  for (const auto& f : files) {
    if (!f.ends_with(".safetensors")) continue;
    auto size = sizes.find(f);
    if (size == sizes.end() || size->second <= 0) return false;
    std::string prefix;
    int part = 0;
    int count = 0;
    if (!RE2::FullMatch(f, shard_name_pattern(), &prefix, &part, &count) || part <= 0 || count < part) continue;
    auto& set = sets[prefix];
    if (set.count >= 0 && set.count != count) set.mixed = true;
    set.count = count;
    set.parts.insert(part);
  }
  for (const auto& [prefix, set] : sets)
    if (set.mixed || static_cast<int>(set.parts.size()) != set.count) return false;
  return true;
}

}  // namespace

std::string Manager::hub_dir() const {
  return cache_root_.empty() ? std::string() : config::join_path({cache_root_, "mlx", "huggingface", "hub"});
}

std::string Manager::target_dir(const std::string& repository) const {
  return config::join_path({hub_dir(), hub_folder_name(repository)});
}

std::string Manager::manifest_path(const std::string& repository) const {
  if (cache_root_.empty()) return {};
  return config::join_path({cache_root_, "mlx", "halyx", "model-links", hub_folder_name(repository) + ".json"});
}

std::optional<LinkManifest> Manager::read_manifest(const std::string& repository) {
  std::string path = manifest_path(repository);
  if (path.empty()) return std::nullopt;
  auto text = ops_.read_file(path, 16u << 20);
  if (!text) return std::nullopt;
  auto m = jsonx::decode<LinkManifest>(*text);
  if (!m || m->Version != 1 || m->Repository != repository || !valid_link_revision(m->Revision)) return std::nullopt;
  return std::move(*m);
}

bool Manager::dir_exists(const std::string& path) {
  auto info = ops_.stat(path);
  return info && info->type == EntryType::directory;
}

bool Manager::repo_dir_is_empty_shell(const std::string& path) {
  auto entries = ops_.read_dir(path);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if ((e.name != "snapshots" && e.name != "refs") || e.type != EntryType::directory) return false;
    auto inner = ops_.read_dir(path + "/" + e.name);
    if (!inner || !inner->empty()) return false;
  }
  return true;
}

bool Manager::only_symlinks(const std::string& path) {
  auto entries = ops_.read_dir(path);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.type == EntryType::symlink) continue;
    if (e.type == EntryType::directory && only_symlinks(path + "/" + e.name)) continue;
    return false;
  }
  return true;
}

Manager::Inspection Manager::inspect(const std::string& root, const std::string& folder) {
  Inspection out;
  std::map<std::string, int64_t> sizes;
  bool too_many = false;
  bool unreadable = false;
  // Depth-first in lexical order; rel is the folder's path below `folder`.
  std::function<void(const std::string&, size_t)> walk = [&](const std::string& rel, size_t depth) {
    std::string dir = rel.empty() ? folder : folder + "/" + rel;
    auto entries = ops_.read_dir(dir);
    if (!entries) {
      unreadable = true;
      return;
    }
    for (const auto& e : *entries) {
      if (too_many || unreadable) return;
      if (e.name == ".DS_Store" || e.name == ".git" || e.name == ".cache" || e.name.starts_with("._")) continue;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.type == EntryType::directory) {
        if (depth + 1 < maxFolderDepth) walk(path, depth + 1);
        continue;
      }
      auto info = ops_.stat(folder + "/" + path);
      if (!info || info->type != EntryType::regular) continue;
      // A link is followed only while it stays inside the source: a link
      // elsewhere would let a model folder hand out any file of the machine.
      if (e.type == EntryType::symlink && !path_within(root, resolve_existing_prefix(folder + "/" + path))) continue;
      if (out.files.size() >= maxModelFiles) {
        too_many = true;
        return;
      }
      out.files.push_back(path);
      out.size_bytes += info->size;
      sizes[path] = info->size;
    }
  };
  walk("", 0);
  if (too_many || unreadable) return Inspection{{}, 0, too_many ? "too_many_files" : "unreadable"};
  std::sort(out.files.begin(), out.files.end());
  auto config_size = sizes.find("config.json");
  if (config_size == sizes.end() || config_size->second == 0) {
    out.reason = "missing_config";
  } else if (std::none_of(out.files.begin(), out.files.end(),
                          [](const std::string& f) { return f.ends_with(".safetensors"); })) {
    out.reason = "missing_weights";
  } else if (!shards_complete(out.files, sizes)) {
    return Inspection{{}, 0, "incomplete_shards"};
  }
  return out;
}

std::optional<std::string> Manager::hub_snapshot_dir(const std::string& repo_dir) {
  auto main = ops_.read_file(repo_dir + "/refs/main", 4096);
  if (main) {
    std::string rev = textfmt::trimmed(*main);
    if (!rev.empty() && rev != "." && rev != ".." && rev.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos) {
      std::string snap = repo_dir + "/snapshots/" + rev;
      if (dir_exists(snap)) return snap;
    }
  }
  auto entries = ops_.read_dir(repo_dir + "/snapshots");
  if (!entries) return std::nullopt;
  std::optional<std::string> only;
  int folders = 0;
  for (const auto& e : *entries) {
    if (e.type != EntryType::directory) continue;
    ++folders;
    only = repo_dir + "/snapshots/" + e.name;
  }
  return folders == 1 ? only : std::nullopt;
}

std::pair<std::string, std::string> Manager::link_state(const std::string& source_id, const std::string& repository,
                                                        const std::string& folder) {
  auto manifest = read_manifest(repository);
  bool ours = manifest && manifest->SourceID == source_id && manifest->SourcePath == folder;
  std::string target = target_dir(repository);
  if (ours && dir_exists(target + "/snapshots/" + manifest->Revision)) return {"linked", ""};
  if (!ops_.lstat(target) || repo_dir_is_empty_shell(target)) return {"linkable", ""};
  if (!manifest || ours) return {"conflict", "already_in_library"};
  return {"conflict", "linked_elsewhere"};
}

bool Manager::linked_from(const std::string& source_id, const std::string& repository, const std::string& folder) {
  auto manifest = read_manifest(repository);
  return manifest && manifest->SourceID == source_id && manifest->SourcePath == folder &&
         dir_exists(target_dir(repository) + "/snapshots/" + manifest->Revision);
}

Manager::ModelFolder Manager::candidate_with_files(const Spec& spec, const std::string& repository,
                                                   const std::string& folder) {
  ModelFolder out;
  auto& c = out.candidate;
  c.SourceID = spec.ID;
  c.Repository = repository;
  c.Path = folder;
  c.RuntimeKind = runtime_class(spec);
  if (!valid_repository(repository)) {
    c.State = "unusable";
    c.Reason = "unsupported_name";
    return out;
  }
  out.inspection = inspect(spec.Root, folder);
  auto& in = out.inspection;
  if (spec.Layout == "hub" && (in.reason == "missing_config" || in.reason == "missing_weights") &&
      only_model_details(in.files))
    in.reason = "not_downloaded";
  c.FileCount = static_cast<int64_t>(in.files.size());
  c.SizeBytes = in.size_bytes;
  if (!in.reason.empty()) {
    c.State = linked_from(spec.ID, repository, folder) ? "linked" : "unusable";
    c.Reason = in.reason;
    return out;
  }
  std::tie(c.State, c.Reason) = link_state(spec.ID, repository, folder);
  return out;
}

std::vector<Candidate> Manager::discover_hub_source(const ctx::Context& c, const Spec& spec) {
  std::vector<Candidate> out;
  auto entries = ops_.read_dir(spec.Root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (c.done()) break;
    if (e.type != EntryType::directory || !e.name.starts_with("models--")) continue;
    auto repository = repository_from_cache_dir_name(e.name);
    if (!repository) continue;
    std::string repo_dir = spec.Root + "/" + e.name;
    if (auto snapshot = hub_snapshot_dir(repo_dir)) {
      auto found = candidate_with_files(spec, *repository, *snapshot);
      if (found.candidate.State == "unusable" && found.candidate.Reason == "not_downloaded") continue;
      if (has_only_gguf_weights(found.inspection.files)) continue;
      out.push_back(std::move(found.candidate));
      continue;
    }
    auto snapshots = ops_.read_dir(repo_dir + "/snapshots");
    if (!snapshots) continue;
    if (std::any_of(snapshots->begin(), snapshots->end(), [](const DirEntry& s) { return s.type == EntryType::directory; }))
      out.push_back({spec.ID, *repository, repo_dir, 0, 0, "unusable", "missing_weights", runtime_class(spec)});
  }
  return out;
}

std::vector<Candidate> Manager::discover_flat_source(const ctx::Context& c, const Spec& spec) {
  std::vector<Candidate> out;
  auto owners = ops_.read_dir(spec.Root);
  if (!owners) return out;
  for (const auto& owner : *owners) {
    if (c.done()) break;
    if (owner.type != EntryType::directory || owner.name.starts_with(".")) continue;
    auto models = ops_.read_dir(spec.Root + "/" + owner.name);
    if (!models) continue;
    for (const auto& model : *models) {
      if (model.type != EntryType::directory || model.name.starts_with(".")) continue;
      auto found = candidate_with_files(spec, owner.name + "/" + model.name,
                                        spec.Root + "/" + owner.name + "/" + model.name);
      if (has_only_gguf_weights(found.inspection.files)) continue;
      out.push_back(std::move(found.candidate));
    }
  }
  return out;
}

std::vector<Candidate> Manager::stranded_links(const Spec& spec, const std::vector<Candidate>& found) {
  std::vector<Candidate> out;
  if (cache_root_.empty()) return out;
  auto entries = ops_.read_dir(config::join_path({cache_root_, "mlx", "halyx", "model-links"}));
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.type == EntryType::directory || !e.name.ends_with(".json")) continue;
    auto repository = repository_from_cache_dir_name(std::string_view(e.name).substr(0, e.name.size() - 5));
    if (!repository) continue;
    if (std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return c.Repository == *repository; }))
      continue;
    auto manifest = read_manifest(*repository);
    if (!manifest || manifest->SourceID != spec.ID ||
        !dir_exists(target_dir(*repository) + "/snapshots/" + manifest->Revision))
      continue;
    out.push_back({spec.ID, *repository, manifest->SourcePath, manifest->SizeBytes,
                   static_cast<int64_t>(manifest->Files.size()), "linked", "source_missing", "mlx"});
  }
  return out;
}

std::vector<Candidate> Manager::discover_source(const ctx::Context& c, const Spec& spec) {
  std::string kind = runtime_class(spec);
  if (kind == "llamacpp") {
    auto found = discover_gguf_source(c, spec);
    for (auto& s : stranded_gguf_links(spec, found)) found.push_back(std::move(s));
    return found;
  }
  if (kind == "ollama") {
    auto found = discover_ollama_source(c, spec);
    for (auto& s : stranded_ollama_links(spec, found)) found.push_back(std::move(s));
    return found;
  }
  auto found = spec.Layout == "hub" ? discover_hub_source(c, spec) : discover_flat_source(c, spec);
  for (auto& s : stranded_links(spec, found)) found.push_back(std::move(s));
  return found;
}

Catalog Manager::Discover(const ctx::Context& c) {
  Catalog out;
  if (cache_root_.empty()) return out;
  std::optional<std::map<std::string, bool>> installed;
  for (const auto& spec : usable_specs()) {
    if (c.done()) return out;
    Source src{spec.ID, spec.Name, config::clean_path(spec.Root), spec.Layout, runtime_class(spec)};
    auto candidates = discover_source(c, spec);
    src.Available = dir_exists(src.Root);
    src.ModelCount = static_cast<int64_t>(candidates.size());
    if (!spec.App.empty()) {
      src.InstallationStatus = "unknown";
      if (!installed) installed = installations_ ? installations_(c) : std::map<std::string, bool>{};
      if (auto it = installed->find(spec.App); it != installed->end())
        src.InstallationStatus = it->second ? "installed" : "not_installed";
    }
    out.Sources.push_back(std::move(src));
    for (auto& cand : candidates) out.Candidates.push_back(std::move(cand));
  }
  std::stable_sort(out.Candidates.begin(), out.Candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.SourceID != b.SourceID) return a.SourceID < b.SourceID;
    return textfmt::ascii_lower(a.Repository) < textfmt::ascii_lower(b.Repository);
  });
  return out;
}

}  // namespace halyx::modellinks
