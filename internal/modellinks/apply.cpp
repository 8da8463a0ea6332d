// Linking and unlinking a batch of models of one source. An MLX model is
// linked as a repository folder of the model cache's hub whose snapshot holds
// symbolic links to the source's files, built in a staging folder and moved
// into place by one rename, with a manifest telling where it came from.
#include <algorithm>
#include <mutex>
#include <set>

#include "internal/config/config.h"
#include "internal/modellinks/gguf.h"
#include "internal/modellinks/ollama.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

namespace {

// Hub links and unlinks of every manager of the process (the model action
// runner builds its own) go one at a time, so two operations on one
// repository never share a staging or discard folder.
std::mutex& hub_lock() {
  static std::mutex m;
  return m;
}

Result failed(Result r, std::string reason) {
  r.Status = "failed";
  r.Reason = std::move(reason);
  return r;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : specs_(std::move(options.Specs)),
      resolver_(std::move(options.Resolver)),
      installations_(std::move(options.Installations)),
      ops_(options.Ops ? std::move(*options.Ops) : os_file_ops()) {
  std::string root = textfmt::trimmed(options.CacheRoot);
  cache_root_ = root.empty() ? std::string() : config::clean_path(root);
}

errs::Status Manager::write_manifest(const LinkManifest& manifest) {
  std::string path = manifest_path(manifest.Repository);
  if (path.empty()) return errs::fail("no model cache folder");
  if (auto st = ops_.mkdir_all(config::dir_path(path), 0700); !st) return st;
  auto data = ops_.marshal_manifest(manifest);
  if (!data) return errs::fail(data.error());
  return ops_.write_file(path, *data, 0600);
}

std::optional<std::string> Manager::source_dir_for(const Spec& spec, const std::string& repository) {
  if (spec.Layout == "hub") return hub_snapshot_dir(spec.Root + "/" + hub_folder_name(repository));
  std::string dir = spec.Root + "/" + repository;
  if (!dir_exists(dir)) return std::nullopt;
  return dir;
}

errs::Status Manager::build_link_tree(const std::string& staging, const std::string& revision,
                                      const std::string& source_folder, const std::vector<std::string>& files) {
  std::string snapshot = staging + "/snapshots/" + revision;
  if (auto st = ops_.mkdir_all(snapshot, 0700); !st) return st;
  if (auto st = ops_.mkdir_all(staging + "/refs", 0700); !st) return st;
  for (const auto& rel : files) {
    std::string link = snapshot + "/" + rel;
    if (auto st = ops_.mkdir_all(config::dir_path(link), 0700); !st) return st;
    if (auto st = ops_.symlink(source_folder + "/" + rel, link); !st) return st;
  }
  return ops_.write_file(staging + "/refs/main", revision, 0600);
}

std::string Manager::remove_linked_snapshot(const std::string& repository, const std::string& revision) {
  std::string target = target_dir(repository);
  std::string snapshot = target + "/snapshots/" + revision;
  if (!only_symlinks(snapshot)) return "unexpected_files";
  std::string discard = hub_dir() + "/.quav-modellink-discard-" + revision;
  if (ops_.lstat(discard)) {
    if (!ops_.remove_all(discard)) return "write_failed";
  }
  if (!ops_.rename(snapshot, discard)) return "write_failed";
  if (!ops_.remove_all(discard)) return "write_failed";
  if (auto main = ops_.read_file(target + "/refs/main", 4096); main && textfmt::trim_space(*main) == revision)
    (void)ops_.remove(target + "/refs/main");
  if (repo_dir_is_empty_shell(target)) (void)ops_.remove_all(target);
  return {};
}

Result Manager::link(const Spec& spec, const std::string& repository) {
  Result r{repository, spec.ID, "", ""};
  auto folder = source_dir_for(spec, repository);
  if (!folder) return failed(r, "source_missing");
  auto found = candidate_with_files(spec, repository, *folder);
  if (found.candidate.State == "linked") {
    r.Status = "unchanged";
    return r;
  }
  if (found.candidate.State != "linkable") return failed(r, found.candidate.Reason);

  std::string target = target_dir(repository);
  if (ops_.lstat(target) && repo_dir_is_empty_shell(target)) {
    if (!ops_.remove_all(target)) return failed(r, "write_failed");
  }
  std::string revision = link_revision(spec.ID, *folder);
  std::string staging = hub_dir() + "/.quav-modellink-" + revision;
  if (ops_.lstat(staging)) {
    if (!ops_.remove_all(staging)) return failed(r, "write_failed");
  }
  if (!build_link_tree(staging, revision, *folder, found.inspection.files)) {
    (void)ops_.remove_all(staging);
    return failed(r, "write_failed");
  }
  if (!ops_.rename(staging, target)) {
    (void)ops_.remove_all(staging);
    return failed(r, "already_in_library");
  }
  LinkManifest manifest;
  manifest.Repository = repository;
  manifest.SourceID = spec.ID;
  manifest.SourcePath = *folder;
  manifest.Revision = revision;
  manifest.Files = found.inspection.files;
  manifest.SizeBytes = found.inspection.size_bytes;
  manifest.LinkedAt = timex::format_rfc3339(ops_.now_utc());
  if (!write_manifest(manifest)) {
    (void)remove_linked_snapshot(repository, revision);
    return failed(r, "write_failed");
  }
  r.Status = "linked";
  return r;
}

Result Manager::unlink(const Spec& spec, const std::string& repository) {
  Result r{repository, spec.ID, "", ""};
  auto manifest = read_manifest(repository);
  if (!manifest || manifest->SourceID != spec.ID) return failed(r, "not_linked");
  if (dir_exists(target_dir(repository) + "/snapshots/" + manifest->Revision)) {
    if (std::string reason = remove_linked_snapshot(repository, manifest->Revision); !reason.empty())
      return failed(r, reason);
    (void)ops_.remove(manifest_path(repository));
    r.Status = "unlinked";
    return r;
  }
  (void)ops_.remove(manifest_path(repository));
  r.Status = "unchanged";
  return r;
}

ApplyResponse Manager::Apply(const ctx::Context& c, const ApplyRequest& request) {
  ApplyResponse out;
  std::optional<Spec> source;
  for (auto& spec : usable_specs()) {
    if (spec.ID == request.SourceID) {
      source = std::move(spec);
      break;
    }
  }
  std::set<std::string> taken;
  std::optional<GGUFApplyCatalog> gguf;
  for (const auto& raw : request.Repositories) {
    std::string repository = textfmt::trimmed(raw);
    if (repository.empty() || !taken.insert(repository).second) continue;
    Result r{repository, request.SourceID, "", ""};
    if (!source) {
      r = failed(r, "unknown_source");
    } else if (runtime_class(*source) == "llamacpp") {
      if (!modelstorage::ValidLlamaCppRuntimeModelID(repository)) {
        r = failed(r, "unsupported_name");
      } else {
        bool unlinking = request.Action == "unlink";
        if (!gguf) gguf = prepare_gguf_apply(*source, !unlinking);
        r = unlinking ? unlink_gguf(*source, repository, *gguf) : link_gguf(*source, repository, *gguf);
      }
    } else if (runtime_class(*source) == "ollama") {
      if (!ollama_manifest_path_for_reference(repository)) {
        r = failed(r, "unsupported_name");
      } else {
        r = request.Action == "unlink" ? unlink_ollama(*source, repository) : link_ollama(*source, repository);
      }
    } else if (!valid_repository(repository)) {
      r = failed(r, "unsupported_name");
    } else {
      std::lock_guard lock(hub_lock());
      r = request.Action == "unlink" ? unlink(*source, repository) : link(*source, repository);
    }
    if (r.Status == "linked") ++out.Linked;
    if (r.Status == "unlinked") ++out.Unlinked;
    out.Results.push_back(std::move(r));
    if (c.done()) break;
  }
  std::stable_sort(out.Results.begin(), out.Results.end(),
                   [](const Result& a, const Result& b) { return a.Repository < b.Repository; });
  return out;
}

RemoveOutcome Manager::RemoveLink(std::string_view repository_in, std::string_view revision) {
  std::string repository(repository_in);
  if (hub_dir().empty() || !valid_repository(repository)) return {};
  std::lock_guard lock(hub_lock());
  auto manifest = read_manifest(repository);
  if (!manifest || manifest->Revision != revision) return {};
  if (dir_exists(target_dir(repository) + "/snapshots/" + manifest->Revision)) {
    if (std::string reason = remove_linked_snapshot(repository, manifest->Revision); !reason.empty())
      return {true, reason};
  }
  (void)ops_.remove(manifest_path(repository));
  return {true, ""};
}

std::shared_ptr<Manager> default_linker(std::string_view cache_root) {
  auto home_result = config::system_home_dir()();
  std::string home = home_result ? *home_result : std::string();
  ManagerOptions options;
  options.CacheRoot = std::string(cache_root);
  if (!home.empty()) {
    options.Resolver = [home] { return DefaultSpecs(home, "linux", {}); };
    options.Installations = [home](const ctx::Context& c) {
      return registered_applications(c, home, config::system_env_lookup(), os_file_ops());
    };
  } else {
    options.Resolver = [] { return std::vector<Spec>{}; };
  }
  auto manager = std::make_shared<Manager>(std::move(options));
  // Links an interrupted run left half-built are settled before any request;
  // what cannot be proven ours stays, and the manager serves all the same.
  (void)manager->RecoverGGUFStaging();
  return manager;
}

}  // namespace halyx::modellinks
