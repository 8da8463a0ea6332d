// GGUF sources: their models found by the library's scanner (a folder's one
// projector attached to each of its models), linked by hard links or, across
// file systems, symbolic links, and removed only after the folder is proven
// the service's own, entry by entry and never recursively.
#include "internal/modellinks/gguf.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "internal/config/config.h"

namespace halyx::modellinks {

HALYX_JSON_CODEC_DEFINE(GGUFOwnershipMarker)

namespace {

const errs::Error& errGGUFUnownedAssembly = errs::sentinel("GGUF link assembly is not Halyx-owned");

constexpr size_t maxRecordBytes = 1u << 20;

// GGUF links and unlinks of the process go one at a time.
std::mutex& gguf_lock() {
  static std::mutex m;
  return m;
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool all_distinct(const std::vector<std::string>& names) {
  return std::set<std::string>(names.begin(), names.end()).size() == names.size();
}

bool missing(const errs::Error& err) { return errs::has_errno(err, ENOENT); }

Result failed(const Spec& spec, const std::string& model_id, std::string reason) {
  return Result{model_id, spec.ID, "failed", std::move(reason)};
}

// The paths and owned-file rules of one model cache.
class GGUFStore {
 public:
  GGUFStore(const FileOps& ops, std::string cache_root) : ops_(ops), root_(std::move(cache_root)) {}

  std::string target_dir(std::string_view rev) const {
    return root_.empty() || !valid_link_revision(rev) ? std::string()
                                                      : root_ + "/llamacpp/external/" + std::string(rev);
  }
  std::string records_dir() const { return root_.empty() ? std::string() : root_ + "/llamacpp/halyx/model-links"; }
  std::string manifest_path(std::string_view rev) const {
    return root_.empty() || !valid_link_revision(rev) ? std::string()
                                                      : records_dir() + "/" + std::string(rev) + ".json";
  }
  std::string discard_dir(std::string_view rev) const {
    return root_.empty() || !valid_link_revision(rev) ? std::string()
                                                      : root_ + "/.quav-gguf-link-discard-" + std::string(rev);
  }
  std::string staging_dir(std::string_view rev) const { return root_ + "/.quav-gguf-link-" + std::string(rev); }

  bool dir_exists(const std::string& path) const {
    if (path.empty()) return false;
    auto info = ops_.stat(path);
    return info && info->type == EntryType::directory;
  }

  std::optional<GGUFOwnershipMarker> read_marker(const std::string& folder, std::string_view rev) const {
    auto text = ops_.read_file(folder + "/" + std::string(GGUFMarkerName), maxRecordBytes);
    if (!text) return std::nullopt;
    auto m = jsonx::decode<GGUFOwnershipMarker>(*text);
    if (!m || !valid_gguf_ownership_marker(*m, rev)) return std::nullopt;
    return std::move(*m);
  }
  errs::Status write_marker(const std::string& folder, std::string_view rev,
                            const std::vector<std::string>& targets) const {
    GGUFOwnershipMarker m{1, std::string(rev), targets};
    if (!valid_gguf_ownership_marker(m, rev)) return errs::fail(errs::from_errno(EINVAL, "write ownership marker"));
    return ops_.write_file(folder + "/" + std::string(GGUFMarkerName), jsonx::encode(m), 0600);
  }

  std::optional<GGUFLinkManifest> read_manifest(std::string_view rev) const {
    std::string path = manifest_path(rev);
    if (path.empty()) return std::nullopt;
    auto text = ops_.read_file(path, maxRecordBytes);
    if (!text) return std::nullopt;
    auto m = jsonx::decode<GGUFLinkManifest>(*text);
    if (!m || !valid_gguf_manifest(*m) || m->Revision != rev) return std::nullopt;
    return std::move(*m);
  }
  errs::Status write_manifest(const GGUFLinkManifest& m) const {
    std::string path = manifest_path(m.Revision);
    if (path.empty()) return errs::fail(errs::from_errno(EINVAL, "write link record"));
    if (auto st = ops_.mkdir_all(records_dir(), 0700); !st) return st;
    std::string tmp = records_dir() + "/." + m.Revision + ".tmp";
    if (auto st = ops_.remove(tmp); !st && !missing(st.error())) return st;
    if (auto st = ops_.write_file(tmp, jsonx::encode(m), 0600); !st) return st;
    if (auto st = ops_.rename(tmp, path); !st) {
      (void)ops_.remove(tmp);
      return st;
    }
    return {};
  }
  errs::Status remove_manifest(std::string_view rev) const {
    std::string path = manifest_path(rev);
    if (path.empty()) return {};
    if (auto st = ops_.remove(path); !st && !missing(st.error())) return st;
    return {};
  }

  // Every valid record, sorted by source and model; a record named unlike its
  // revision is passed over.
  std::vector<GGUFLinkManifest> manifests() const {
    std::vector<GGUFLinkManifest> out;
    if (root_.empty()) return out;
    auto entries = ops_.read_dir(records_dir());
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.type == EntryType::directory || e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
      if (auto m = read_manifest(std::string_view(e.name).substr(0, e.name.size() - 5))) out.push_back(std::move(*m));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.SourceID, a.ModelID) < std::tie(b.SourceID, b.ModelID);
    });
    return out;
  }

  // The target folder holds exactly the marker and every file of the record.
  bool target_matches(const GGUFLinkManifest& m) const {
    std::string folder = target_dir(m.Revision);
    if (folder.empty()) return false;
    auto entries = ops_.read_dir(folder);
    size_t n = m.TargetFiles.size();
    if (!entries || (entries->size() != n && entries->size() != n + 1)) return false;
    bool marker = false;
    size_t matched = 0;
    for (const auto& e : *entries) {
      if (e.name == GGUFMarkerName) {
        if (marker || e.type != EntryType::regular) return false;
        auto found = read_marker(folder, m.Revision);
        if (!found || found->TargetFiles != m.TargetFiles) return false;
        marker = true;
        continue;
      }
      auto it = std::find(m.TargetFiles.begin(), m.TargetFiles.end(), e.name);
      if (it == m.TargetFiles.end()) return false;
      size_t i = static_cast<size_t>(it - m.TargetFiles.begin());
      if (m.LinkKinds[i] == "symlink") {
        if (e.type != EntryType::symlink) return false;
        auto text = ops_.readlink(folder + "/" + e.name);
        if (!text || config::clean_path(*text) != config::join_path({m.SourceRoot, m.SourceFiles[i]})) return false;
      } else if (e.type != EntryType::regular) {
        return false;
      }
      ++matched;
    }
    return marker && matched == n;
  }

  bool source_still_linked(const GGUFLinkManifest& m) const {
    if (m.SourceFiles.size() != m.TargetFiles.size()) return false;
    std::string folder = target_dir(m.Revision);
    for (size_t i = 0; i < m.SourceFiles.size(); ++i) {
      std::string source = config::join_path({m.SourceRoot, m.SourceFiles[i]});
      std::string target = folder + "/" + m.TargetFiles[i];
      if (m.LinkKinds[i] == "symlink") {
        auto text = ops_.readlink(target);
        if (!text || config::clean_path(*text) != source || !ops_.stat(source)) return false;
      } else {
        auto a = ops_.stat(source);
        auto b = ops_.stat(target);
        if (!a || !b || a->device != b->device || a->inode != b->inode) return false;
      }
    }
    return true;
  }

  // Removes a folder entry by entry once its marker and contents prove it
  // ours; a half-built staging folder (listed files missing) passes.
  errs::Status remove_owned(const std::string& folder, std::string_view rev) const {
    auto info = ops_.lstat(folder);
    if (!info) return missing(info.error()) ? errs::Status{} : errs::fail(info.error());
    if (info->type != EntryType::directory) return errs::fail(errGGUFUnownedAssembly);
    auto entries = ops_.read_dir(folder);
    if (!entries) return errs::fail(entries.error());
    if (entries->empty()) return ops_.remove(folder);
    auto marker = read_marker(folder, rev);
    if (!marker) return errs::fail(errGGUFUnownedAssembly);
    int markers = 0;
    for (const auto& e : *entries) {
      if (e.name == GGUFMarkerName) {
        if (e.type != EntryType::regular) return errs::fail(errGGUFUnownedAssembly);
        ++markers;
        continue;
      }
      bool listed = std::find(marker->TargetFiles.begin(), marker->TargetFiles.end(), e.name) != marker->TargetFiles.end();
      if (!listed || (e.type != EntryType::regular && e.type != EntryType::symlink))
        return errs::fail(errGGUFUnownedAssembly);
    }
    if (markers != 1) return errs::fail(errGGUFUnownedAssembly);
    for (const auto& e : *entries) {
      if (e.name == GGUFMarkerName) continue;
      std::string path = folder + "/" + e.name;
      auto one = ops_.lstat(path);
      if (!one) return errs::fail(one.error());
      if (one->type != EntryType::regular && one->type != EntryType::symlink) return errs::fail(errGGUFUnownedAssembly);
      if (auto st = ops_.remove(path); !st) return st;
    }
    std::string marker_path = folder + "/" + std::string(GGUFMarkerName);
    auto m = ops_.lstat(marker_path);
    if (!m) return errs::fail(m.error());
    if (m->type != EntryType::regular) return errs::fail(errGGUFUnownedAssembly);
    if (auto st = ops_.remove(marker_path); !st) return st;
    return ops_.remove(folder);
  }

  errs::Status remove_discard(std::string_view rev) const {
    std::string dir = discard_dir(rev);
    if (dir.empty()) return errs::fail(errs::from_errno(EINVAL, "remove discard folder"));
    return remove_owned(dir, rev);
  }

  // Takes a linked folder out of the library in one rename, then empties it.
  std::string remove_target(const GGUFLinkManifest& m) const {
    if (!target_matches(m)) return "unexpected_files";
    if (!remove_discard(m.Revision)) return "write_failed";
    if (!ops_.rename(target_dir(m.Revision), discard_dir(m.Revision))) return "write_failed";
    if (!remove_discard(m.Revision)) return "write_failed";
    return {};
  }

  const FileOps& ops() const { return ops_; }
  const std::string& root() const { return root_; }

 private:
  const FileOps& ops_;
  std::string root_;
};

}  // namespace

bool valid_gguf_ownership_marker(const GGUFOwnershipMarker& m, std::string_view rev) {
  if (m.Version != 1 || m.Revision != rev || !valid_link_revision(rev) || m.TargetFiles.empty()) return false;
  for (const auto& name : m.TargetFiles)
    if (!modelstorage::valid_link_file_name(name) || name == GGUFMarkerName) return false;
  return all_distinct(m.TargetFiles);
}

std::optional<GGUFLinkFiles> gguf_link_files(std::string_view root_in, const modelstorage::LlamaCppModelFile& model) {
  std::string root = config::clean_path(root_in);
  GGUFLinkFiles out;
  std::vector<std::string> files{model.ModelPath};
  files.insert(files.end(), model.CompanionPaths.begin(), model.CompanionPaths.end());
  for (const auto& f : files) {
    std::string cleaned = config::clean_path(f);
    if (!path_within(root, cleaned) || cleaned == root) return std::nullopt;
    std::string rel = root == "/" ? cleaned.substr(1) : cleaned.substr(root.size() + 1);
    if (!modelstorage::relative_path_inside(rel)) return std::nullopt;
    std::string name = base_name(f);
    if (!modelstorage::valid_link_file_name(name) || name.find('\\') != std::string::npos) return std::nullopt;
    out.absolute.push_back(f);
    out.relative.push_back(rel);
    out.targets.push_back(name);
  }
  if (!all_distinct(out.targets)) return std::nullopt;
  return out;
}

std::pair<const modelstorage::LlamaCppModelFile*, std::string> GGUFApplyCatalog::source_model(
    const std::string& model_id) const {
  auto it = models.find(model_id);
  if (it == models.end()) return {nullptr, ""};
  if (ambiguous.contains(config::dir_path(it->second.ModelPath))) return {nullptr, "ambiguous_projector"};
  return {&it->second, ""};
}

errs::Result<GGUFScan> Manager::scan_gguf_source(const Spec& spec) {
  std::string root = config::clean_path(spec.Root);
  GGUFScan out;
  if (spec.Layout == "gguf-hub") {
    auto entries = ops_.read_dir(root);
    if (!entries) return errs::fail(entries.error());
    for (const auto& e : *entries) {
      if (e.type != EntryType::directory || !e.name.starts_with("models--")) continue;
      auto repository = repository_from_cache_dir_name(e.name);
      if (!repository) continue;
      auto snapshot = hub_snapshot_dir(root + "/" + e.name);
      if (!snapshot) continue;
      auto scan = modelstorage::scanLlamaCppModels(*snapshot, true);
      if (!scan) continue;
      for (auto& m : scan->Models) {
        m.RuntimeModelID = *repository + "/" + m.RuntimeModelID;
        if (modelstorage::ValidLlamaCppRuntimeModelID(m.RuntimeModelID)) out.models.push_back(std::move(m));
      }
    }
    std::sort(out.models.begin(), out.models.end(),
              [](const auto& a, const auto& b) { return a.RuntimeModelID < b.RuntimeModelID; });
  } else {
    auto scan = modelstorage::scanLlamaCppModels(root, true);
    if (!scan) return errs::fail(scan.error());
    out.models = std::move(scan->Models);
  }
  // One projector in a folder belongs to every model of it; two or more make
  // the folder's models ambiguous.
  std::map<std::string, std::vector<std::string>> projectors;
  for (const auto& m : out.models) {
    std::string folder = config::dir_path(m.ModelPath);
    if (projectors.contains(folder)) continue;
    auto& list = projectors[folder];
    auto entries = ops_.read_dir(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!modelstorage::IsLlamaCppProjectorFileName(e.name)) continue;
      auto info = ops_.stat(folder + "/" + e.name);
      if (info && info->type == EntryType::regular) list.push_back(folder + "/" + e.name);
    }
  }
  for (auto& m : out.models) {
    std::string folder = config::dir_path(m.ModelPath);
    const auto& list = projectors[folder];
    if (list.size() >= 2) {
      out.ambiguous.insert(folder);
    } else if (list.size() == 1 && m.MMProjPath != list.front()) {
      auto info = ops_.stat(list.front());
      if (!info || info->type != EntryType::regular) continue;
      m.MMProjPath = list.front();
      m.MMProjSizeBytes = info->size;
      m.CompanionPaths.push_back(m.MMProjPath);
      m.SizeBytes += info->size;
    }
  }
  return out;
}

std::pair<std::string, std::string> Manager::gguf_link_state(const Spec& spec,
                                                             const modelstorage::LlamaCppModelFile& model,
                                                             const GGUFLinkManifest* record) {
  GGUFStore store(ops_, cache_root_);
  if (record) {
    if (store.target_matches(*record)) {
      return store.source_still_linked(*record) ? std::pair<std::string, std::string>{"linked", ""}
                                                : std::pair<std::string, std::string>{"linked", "source_missing"};
    }
    if (store.dir_exists(store.discard_dir(record->Revision))) return {"linked", "write_failed"};
    if (store.dir_exists(store.target_dir(record->Revision))) return {"conflict", "unexpected_files"};
    return {"linkable", ""};
  }
  if (store.dir_exists(store.target_dir(link_revision(spec.ID, model.ModelPath)))) return {"conflict", "already_in_library"};
  return {"linkable", ""};
}

std::vector<Candidate> Manager::discover_gguf_source(const ctx::Context& c, const Spec& spec) {
  std::vector<Candidate> out;
  if (c.done()) return out;
  auto scan = scan_gguf_source(spec);
  if (!scan) return out;
  auto catalog = prepare_gguf_apply(spec, false);
  for (const auto& m : scan->models) {
    if (c.done()) break;
    auto it = catalog.manifests.find({spec.ID, m.RuntimeModelID});
    auto [state, reason] = gguf_link_state(spec, m, it == catalog.manifests.end() ? nullptr : &it->second);
    if (scan->ambiguous.contains(config::dir_path(m.ModelPath)) && state != "linked") {
      state = "unusable";
      reason = "ambiguous_projector";
    }
    out.push_back({spec.ID, m.RuntimeModelID, m.ModelPath, m.SizeBytes,
                   static_cast<int64_t>(1 + m.CompanionPaths.size()), state, reason, "llamacpp"});
  }
  return out;
}

std::vector<Candidate> Manager::stranded_gguf_links(const Spec& spec, const std::vector<Candidate>& found) {
  std::vector<Candidate> out;
  GGUFStore store(ops_, cache_root_);
  std::set<std::string> seen;
  for (const auto& c : found) seen.insert(c.Repository);
  for (const auto& m : store.manifests()) {
    if (m.SourceID != spec.ID || seen.contains(m.ModelID)) continue;
    if (!store.target_matches(m) && !store.dir_exists(store.discard_dir(m.Revision))) continue;
    std::string path = m.SourceFiles.empty() ? m.SourceRoot : config::join_path({m.SourceRoot, m.SourceFiles.front()});
    out.push_back({spec.ID, m.ModelID, path, m.SizeBytes, static_cast<int64_t>(m.TargetFiles.size()), "linked",
                   "source_missing", "llamacpp"});
  }
  return out;
}

GGUFApplyCatalog Manager::prepare_gguf_apply(const Spec& spec, bool include_source) {
  GGUFApplyCatalog out;
  GGUFStore store(ops_, cache_root_);
  for (auto& m : store.manifests()) {
    auto key = std::make_pair(m.SourceID, m.ModelID);
    out.manifests.emplace(std::move(key), std::move(m));
  }
  if (!include_source) return out;
  auto scan = scan_gguf_source(spec);
  if (!scan) return out;
  for (auto& m : scan->models) {
    std::string id = m.RuntimeModelID;
    out.models.emplace(std::move(id), std::move(m));
  }
  out.ambiguous = std::move(scan->ambiguous);
  return out;
}

Result Manager::link_gguf(const Spec& spec, const std::string& model_id, const GGUFApplyCatalog& catalog) {
  std::lock_guard lock(gguf_lock());
  GGUFStore store(ops_, cache_root_);
  auto [model, why] = catalog.source_model(model_id);
  if (!model) return failed(spec, model_id, why.empty() ? "source_missing" : why);
  auto it = catalog.manifests.find({spec.ID, model_id});
  const GGUFLinkManifest* record = it == catalog.manifests.end() ? nullptr : &it->second;
  auto [state, reason] = gguf_link_state(spec, *model, record);
  if (state == "linked") return Result{model_id, spec.ID, "unchanged", ""};
  if (state == "conflict") return failed(spec, model_id, reason);
  if (record) {
    // A stale record: its folder never arrived or was taken away.
    if (!store.remove_discard(record->Revision) || !store.remove_manifest(record->Revision))
      return failed(spec, model_id, "write_failed");
  }
  std::string rev = link_revision(spec.ID, model->ModelPath);
  auto files = gguf_link_files(spec.Root, *model);
  if (!files) return failed(spec, model_id, "unsupported_name");
  std::string target = store.target_dir(rev);
  if (cache_root_.empty() || target.empty()) return failed(spec, model_id, "write_failed");
  if (store.dir_exists(target)) return failed(spec, model_id, "already_in_library");
  if (!store.remove_discard(rev) || !ops_.mkdir_all(config::dir_path(target), 0700))
    return failed(spec, model_id, "write_failed");
  std::string staging = store.staging_dir(rev);
  if (!store.remove_owned(staging, rev) || !ops_.mkdir_all(staging, 0700)) return failed(spec, model_id, "write_failed");
  auto clean = [&] { (void)store.remove_owned(staging, rev); };
  if (!store.write_marker(staging, rev, files->targets)) {
    clean();
    return failed(spec, model_id, "write_failed");
  }
  std::vector<std::string> kinds;
  for (size_t i = 0; i < files->absolute.size(); ++i) {
    const std::string& source = files->absolute[i];
    std::string entry = staging + "/" + files->targets[i];
    auto info = ops_.lstat(source);
    bool symlink = info && info->type == EntryType::symlink;
    if (!symlink && !ops_.link_file(source, entry)) symlink = true;
    if (symlink && !ops_.symlink(source, entry)) {
      clean();
      return failed(spec, model_id, "zero_copy_unavailable");
    }
    kinds.push_back(symlink ? "symlink" : "hardlink");
    if (!ops_.stat(entry)) {
      clean();
      return failed(spec, model_id, "write_failed");
    }
  }
  GGUFLinkManifest m;
  m.ModelID = model->RuntimeModelID;
  m.SourceID = spec.ID;
  m.SourceRoot = config::clean_path(spec.Root);
  m.SourceFiles = files->relative;
  m.Revision = rev;
  m.TargetRuntimeModelID = "external/" + rev + "/" + files->targets.front();
  m.TargetFiles = files->targets;
  m.LinkKinds = kinds;
  m.SizeBytes = model->SizeBytes;
  m.LinkedAt = timex::format_rfc3339(ops_.now_utc());
  if (!store.write_manifest(m)) {
    clean();
    return failed(spec, model_id, "write_failed");
  }
  if (!ops_.rename(staging, target)) {
    clean();
    if (store.target_matches(m)) return Result{model_id, spec.ID, "unchanged", ""};
    (void)store.remove_manifest(rev);
    return failed(spec, model_id, "already_in_library");
  }
  return Result{model_id, spec.ID, "linked", ""};
}

Result Manager::unlink_gguf(const Spec& spec, const std::string& model_id, const GGUFApplyCatalog& catalog) {
  std::lock_guard lock(gguf_lock());
  GGUFStore store(ops_, cache_root_);
  auto it = catalog.manifests.find({spec.ID, model_id});
  if (it == catalog.manifests.end()) return failed(spec, model_id, "not_linked");
  const auto& record = it->second;
  if (store.dir_exists(store.target_dir(record.Revision))) {
    if (std::string reason = store.remove_target(record); !reason.empty()) return failed(spec, model_id, reason);
    if (!store.remove_manifest(record.Revision)) return failed(spec, model_id, "write_failed");
    return Result{model_id, spec.ID, "unlinked", ""};
  }
  bool discard = store.dir_exists(store.discard_dir(record.Revision));
  if (!store.remove_discard(record.Revision) || !store.remove_manifest(record.Revision))
    return failed(spec, model_id, "write_failed");
  return Result{model_id, spec.ID, discard ? "unlinked" : "unchanged", ""};
}

Manager::GGUFRemoval Manager::RemoveGGUFLink(std::string_view id) {
  GGUFStore store(ops_, cache_root_);
  size_t first = id.find('/');
  size_t second = first == std::string_view::npos ? first : id.find('/', first + 1);
  if (second == std::string_view::npos || id.find('/', second + 1) != std::string_view::npos) return {};
  if (id.substr(0, first) != "external") return {};
  std::string rev(id.substr(first + 1, second - first - 1));
  if (!valid_link_revision(rev)) return {};
  std::lock_guard lock(gguf_lock());
  auto record = store.read_manifest(rev);
  if (!record || record->TargetRuntimeModelID != id) return {};
  int64_t count = 0;
  if (store.dir_exists(store.target_dir(rev))) {
    if (std::string reason = store.remove_target(*record); !reason.empty()) return {true, 0, reason};
    count = static_cast<int64_t>(record->TargetFiles.size());
  } else {
    bool discard = store.dir_exists(store.discard_dir(rev));
    if (!store.remove_discard(rev)) return {true, 0, "write_failed"};
    count = discard ? static_cast<int64_t>(record->TargetFiles.size()) : 0;
  }
  if (!store.remove_manifest(rev)) return {true, count, "write_failed"};
  return {true, count, ""};
}

errs::Status Manager::RecoverGGUFStaging() {
  if (cache_root_.empty()) return {};
  GGUFStore store(ops_, cache_root_);
  auto entries = ops_.read_dir(cache_root_);
  if (!entries) return missing(entries.error()) ? errs::Status{} : errs::fail(entries.error());
  constexpr std::string_view prefix = ".quav-gguf-link-";
  for (const auto& e : *entries) {
    if (e.type != EntryType::directory || !e.name.starts_with(prefix)) continue;
    std::string rev = e.name.substr(prefix.size());
    if (!valid_link_revision(rev)) continue;
    if (auto st = store.remove_owned(cache_root_ + "/" + e.name, rev); !st) {
      if (errs::is(st.error(), errGGUFUnownedAssembly)) continue;
      return st;
    }
  }
  return {};
}

}  // namespace halyx::modellinks
