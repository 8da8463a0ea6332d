// The MLX model cache's layout, name rules, manifests, partial-cache records
// and the two scans that list what the cache holds.
#include "internal/modelactions/mlx_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/jsonx/indent.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::modelactions {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

bool has_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find('/', start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

const std::string_view kUnconfigured = "MLX model cache directory is not configured.";

// The small files of the cache (manifests, records) go in folders only this
// user can enter.
errs::Status write_cache_record(const std::string& path, std::string_view data, std::string_view write_message) {
  if (auto st = fileio::make_dirs(fileio::parent_dir(path), 0700); !st) {
    return errs::fail(
        newActionError(CodeRequestFailed, "Unable to create MLX model cache manifest directory.", st.error()));
  }
  if (auto st = fileio::replace_file(path, data, fileio::ReplaceOptions{.mode = 0600}); !st) {
    return errs::fail(newActionError(CodeRequestFailed, std::string(write_message), st.error()));
  }
  return {};
}

json::array source_files_json(const std::vector<mlxSourceFile>& files) {
  json::array out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(json::object{{"path", f.Path}, {"digest", f.Digest}});
  return out;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of a folder sorted by name; the error of the listing otherwise.
errs::Result<std::vector<fs::directory_entry>> sorted_entries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errs::fail(errs::from_errno(ec.value(), "open " + dir));
  std::vector<fs::directory_entry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return errs::fail(errs::from_errno(ec.value(), "read " + dir));
    out.push_back(*it);
  }
  if (ec) return errs::fail(errs::from_errno(ec.value(), "read " + dir));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  return out;
}

// Walks dir in lexical order, calling visit for each file that is not a
// folder (links are not followed into).
errs::Status walk_files(const ctx::Context& c, const std::string& dir,
                        const std::function<errs::Status(const fs::directory_entry&)>& visit) {
  if (c.done()) return errs::fail(c.err());
  auto entries = sorted_entries(dir);
  if (!entries) return errs::fail(entries.error());
  for (const auto& e : *entries) {
    std::error_code ec;
    const bool directory = e.is_directory(ec) && !e.is_symlink(ec);
    if (directory) {
      if (auto st = walk_files(c, e.path().native(), visit); !st) return st;
      continue;
    }
    if (auto st = visit(e); !st) return st;
  }
  return {};
}

}  // namespace

// ---- name rules

errs::Result<std::string> cleanMLXHuggingFacePath(std::string_view field, std::string_view text) {
  const std::string clean = textfmt::trimmed(text);
  auto invalid = [&] {
    return errs::fail(unsupportedAction(fmt::format("MLX Hugging Face {} is invalid.", field)));
  };
  if (clean.empty() || has_any(clean, std::string_view("\\\0?#", 4)) || clean.find("://") != std::string::npos) {
    return invalid();
  }
  auto parts = split_slash(clean);
  if (parts.size() < 2) {
    return errs::fail(unsupportedAction(fmt::format("MLX Hugging Face {} must include owner and repository.", field)));
  }
  for (auto part : parts) {
    if (part.empty() || part == "." || part == ".." || has_any(part, " \t\r\n")) return invalid();
  }
  return clean;
}

errs::Result<std::string> cleanMLXHuggingFaceRevision(std::string_view text) {
  const std::string clean = textfmt::trimmed(text);
  // "." and ".." would name the snapshots folder or the repository folder.
  if (clean.empty() || clean == "." || clean == ".." || has_any(clean, std::string_view("/\\\0 \t\r\n", 8)) ||
      clean.front() == '-') {
    return errs::fail(unsupportedAction("MLX Hugging Face revision is invalid."));
  }
  return clean;
}

errs::Result<std::string> cleanMLXSnapshotFile(std::string_view text) {
  const std::string clean = textfmt::trimmed(text);
  auto invalid = [] { return errs::fail(unsupportedAction("MLX Hugging Face file is invalid.")); };
  if (clean.empty() || has_any(clean, std::string_view("\\\0?#", 4)) || clean.find("://") != std::string::npos ||
      clean.front() == '/') {
    return invalid();
  }
  for (auto part : split_slash(clean)) {
    if (part.empty() || part == "." || part == "..") return invalid();
  }
  return clean;
}

std::string mlxRepositoryDirName(std::string_view repository) { return "models--" + replace_all(repository, "/", "--"); }

// ---- layout

errs::Result<std::string> mlxHubCacheRoot(std::string_view root) {
  std::string hub = modelstorage::join_root(root, {"mlx", "huggingface", "hub"});
  if (hub.empty()) return errs::fail(unsupportedAction(std::string(kUnconfigured)));
  return hub;
}

std::string mlxCacheManifestRoot(std::string_view root) {
  return modelstorage::join_root(root, {"mlx", "halyx", "mlx-manifests"});
}

errs::Result<std::string> mlxSnapshotDir(std::string_view root, std::string_view repository, std::string_view commit) {
  auto hub = mlxHubCacheRoot(root);
  if (!hub) return errs::fail(hub.error());
  auto repo = cleanMLXHuggingFacePath("repository", repository);
  if (!repo) return errs::fail(repo.error());
  auto clean_commit = cleanMLXHuggingFaceRevision(commit);
  if (!clean_commit) return errs::fail(clean_commit.error());
  return *hub + "/" + mlxRepositoryDirName(*repo) + "/snapshots/" + *clean_commit;
}

errs::Result<std::string> mlxCacheManifestPath(std::string_view root, std::string_view repository,
                                               std::string_view commit) {
  const std::string manifests = mlxCacheManifestRoot(root);
  if (manifests.empty()) return errs::fail(unsupportedAction(std::string(kUnconfigured)));
  auto repo = cleanMLXHuggingFacePath("repository", repository);
  if (!repo) return errs::fail(repo.error());
  auto clean_commit = cleanMLXHuggingFaceRevision(commit);
  if (!clean_commit) return errs::fail(clean_commit.error());
  return manifests + "/" + mlxRepositoryDirName(*repo) + "/" + *clean_commit + ".json";
}

bool mlxCacheManifestExists(std::string_view root, std::string_view repository, std::string_view commit) {
  auto path = mlxCacheManifestPath(root, repository, commit);
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

errs::Result<std::string> mlxPartialCachePath(std::string_view root, std::string_view repository,
                                              std::string_view commit) {
  auto path = mlxCacheManifestPath(root, repository, commit);
  if (!path) return errs::fail(path.error());
  return path->substr(0, path->size() - std::string_view(".json").size()) + ".files";
}

// ---- source files

std::vector<mlxSourceFile> mlxSourceFiles(const huggingFaceModelInfo& info) {
  std::vector<mlxSourceFile> files;
  for (const auto& sib : info.Siblings) {
    mlxSourceFile f{.Path = textfmt::trimmed(sib.RFilename), .Digest = {}};
    if (sib.LFS && validHexDigest(sib.LFS->SHA256, 64)) {
      f.Digest = "sha256:" + textfmt::ascii_lower(textfmt::trim_space(sib.LFS->SHA256));
    } else if (validHexDigest(sib.BlobID, 40)) {
      f.Digest = "git-sha1:" + textfmt::ascii_lower(textfmt::trim_space(sib.BlobID));
    }
    if (f.Path.empty() || f.Digest.empty()) continue;
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return files;
}

std::string mlxSourceManifestDigest(const std::vector<mlxSourceFile>& files) {
  return "sha256:" + hashing::sha256_hex(jsonx::encode(files));
}

// ---- manifests

errs::Status saveMLXCacheManifest(std::string_view root, const mlxCacheManifest& manifest) {
  auto path = mlxCacheManifestPath(root, manifest.Repository, manifest.Commit);
  if (!path) return errs::fail(path.error());
  return write_cache_record(*path, jsonx::indent(jsonx::encode(manifest)) + "\n",
                            "Unable to write MLX model cache manifest.");
}

errs::Status writeMLXCacheManifest(std::string_view root, const mlxSnapshotSource& source,
                                   const huggingFaceModelInfo& info, std::string_view model_id,
                                   std::string_view runtime_name, int64_t file_count, int64_t downloaded_bytes) {
  mlxCacheManifest m;
  m.Version = mlxCacheManifestVersion;
  m.ModelID = std::string(model_id);
  m.RuntimeName = textfmt::trimmed(runtime_name);
  m.Repository = source.Repository;
  m.Revision = source.Revision;
  m.Commit = info.SHA;
  m.License = info.License;
  m.LicenseVerified = !info.License.empty();
  m.Files = mlxSourceFiles(info);
  m.FileCount = file_count;
  m.DownloadedBytes = downloaded_bytes;
  m.CreatedAt = timex::format_rfc3339nano(timex::now());
  return saveMLXCacheManifest(root, m);
}

errs::Result<mlxCacheManifest> readMLXCacheManifest(const std::string& path) {
  auto text = fileio::read_file(path, maxMLXCacheManifestBytes);
  if (!text) return errs::fail(text.error());
  auto m = jsonx::decode<mlxCacheManifest>(*text);
  if (!m) return errs::fail(m.error());
  auto invalid = [] { return errs::fail(errs::New("invalid MLX model cache manifest")); };
  if ((m->Version != 1 && m->Version != 2) || m->ModelID.empty() || m->Repository.empty() || m->Commit.empty()) {
    return invalid();
  }
  if (auto r = cleanMLXHuggingFacePath("repository", m->Repository); !r) return errs::fail(r.error());
  if (auto r = cleanMLXHuggingFaceRevision(m->Commit); !r) return errs::fail(r.error());
  if (!textfmt::is_blank(m->Revision)) {
    if (auto r = cleanMLXHuggingFaceRevision(m->Revision); !r) return errs::fail(r.error());
  }
  m->RuntimeName = textfmt::trimmed(m->RuntimeName);
  if (!m->RuntimeName.empty() &&
      (looksLikeLocalPath(m->RuntimeName) || has_any(m->RuntimeName, std::string_view("\0\r\n\t", 4)))) {
    return invalid();
  }
  return std::move(*m);
}

// ---- model records

std::vector<std::string> mlxRuntimeModelNameCandidates(std::string_view repository) {
  const std::string repo = textfmt::trimmed(repository);
  if (repo.empty()) return {};
  std::vector<std::string> out{repo};
  if (split_slash(repo).size() >= 2) out.push_back(replace_all(repo, "/", "--"));
  return out;
}

std::string mlxDefaultRuntimeModelName(std::string_view repository) {
  auto candidates = mlxRuntimeModelNameCandidates(repository);
  if (candidates.empty()) return textfmt::trimmed(repository);
  return candidates.back();
}

domain::Model mlxManagedModelWithRuntimeName(std::string_view model_id, std::string_view runtime_name,
                                             std::string_view repository, std::string_view revision,
                                             int64_t file_count, const domain::Service& service,
                                             const huggingFaceModelInfo& info, int64_t downloaded_bytes) {
  std::string name = textfmt::trimmed(runtime_name);
  if (name.empty()) name = textfmt::trimmed(repository);
  domain::Model m;
  m.ID = std::string(model_id);
  m.ProviderID = service.ID;
  m.Name = modelDisplayName(repository);
  if (m.Name.empty()) m.Name = textfmt::trimmed(repository);
  m.EndpointFamilies = providers::EndpointFamiliesForModel(domain::ProviderKindMLX, name);
  m.IsLocal = true;
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"serviceId", service.ID},
                            {"upstreamModelId", name},
                            {"modelRuntimeKind", service.Kind},
                            {"runtimeName", name},
                            {"modelSource", "huggingface"},
                            {"sourceRepository", std::string(repository)},
                            {"sourceRevision", std::string(revision)},
                            {"sourceCommit", info.SHA},
                            {"cacheFileCount", file_count},
                            {"downloadedBytes", downloaded_bytes},
                            {"cacheOwnership", "halyx"}};
  if (std::string license = textfmt::trimmed(info.License); !license.empty()) {
    m.Metadata["license"] = license;
    m.Metadata["licenseVerified"] = true;
  }
  if (auto files = mlxSourceFiles(info); !files.empty()) {
    m.Metadata["sourceFiles"] = source_files_json(files);
    m.Metadata["sourceManifestDigest"] = mlxSourceManifestDigest(files);
  }
  return m;
}

errs::Result<domain::Model> mlxManagedModelFromManifest(const domain::Service& service,
                                                        const mlxCacheManifest& manifest) {
  if (!domain::IsValidModelID(manifest.ModelID)) {
    return errs::fail(unsupportedAction("MLX cached model cannot be represented as a Halyx model ID."));
  }
  huggingFaceModelInfo info;
  info.ID = manifest.Repository;
  info.SHA = manifest.Commit;
  if (manifest.LicenseVerified) info.License = manifest.License;
  std::string runtime = manifest.RuntimeName.empty() ? mlxDefaultRuntimeModelName(manifest.Repository)
                                                     : manifest.RuntimeName;
  domain::Model m = mlxManagedModelWithRuntimeName(manifest.ModelID, runtime, manifest.Repository, manifest.Revision,
                                                   manifest.FileCount, service, info, manifest.DownloadedBytes);
  if (!manifest.Files.empty()) {
    m.Metadata["sourceFiles"] = source_files_json(manifest.Files);
    m.Metadata["sourceManifestDigest"] = mlxSourceManifestDigest(manifest.Files);
  }
  return m;
}

void applyMLXSnapshotMarks(domain::Model& model, std::string_view snapshot_dir, std::string_view repository) {
  markMLXDecisionSnapshot(model, snapshot_dir, repository);
  markMLXSpeculativeDraftSnapshot(model, snapshot_dir);
  markMLXFileSampling(model, snapshot_dir);
}

// ---- scans

errs::Result<MLXCacheScan> scanMLXCachedModels(const ctx::Context& c, std::string_view root,
                                               const domain::Service& service) {
  MLXCacheScan scan;
  const std::string manifests = mlxCacheManifestRoot(root);
  if (manifests.empty()) return scan;
  auto hub = mlxHubCacheRoot(root);
  auto walked = walk_files(c, manifests, [&](const fs::directory_entry& e) -> errs::Status {
    if (e.path().extension() != ".json") return {};
    auto manifest = readMLXCacheManifest(e.path().native());
    if (!manifest) {
      ++scan.Skipped;
      return {};
    }
    auto model = mlxManagedModelFromManifest(service, *manifest);
    if (!model) {
      ++scan.Skipped;
      return {};
    }
    if (hub) {
      applyMLXSnapshotMarks(*model,
                            *hub + "/" + mlxRepositoryDirName(manifest->Repository) + "/snapshots/" + manifest->Commit,
                            manifest->Repository);
    }
    scan.Models.push_back(std::move(*model));
    return {};
  });
  if (!walked) {
    if (c.done()) return errs::fail(c.err());
    if (errs::has_errno(walked.error(), ENOENT)) return MLXCacheScan{};
    return errs::fail(newActionError(CodeRequestFailed, "Unable to scan MLX model cache manifests.", walked.error()));
  }
  return scan;
}

namespace {

struct existingSnapshot {
  std::string Commit;
  std::string Revision;
};

std::optional<existingSnapshot> mlxExistingSnapshot(const std::string& repo_dir) {
  if (auto ref = fileio::read_file(repo_dir + "/refs/main", maxMLXCacheManifestBytes)) {
    if (auto commit = cleanMLXHuggingFaceRevision(*ref); commit && is_dir(repo_dir + "/snapshots/" + *commit)) {
      return existingSnapshot{*commit, "main"};
    }
  }
  auto entries = sorted_entries(repo_dir + "/snapshots");
  if (!entries) return std::nullopt;
  std::optional<existingSnapshot> found;
  int count = 0;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    auto commit = cleanMLXHuggingFaceRevision(e.path().filename().native());
    if (!commit || *commit != e.path().filename().native()) continue;
    ++count;
    found = existingSnapshot{*commit, ""};
  }
  if (count != 1) return std::nullopt;
  return found;
}

struct snapshotDetails {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

std::optional<snapshotDetails> mlxExistingSnapshotDetails(const ctx::Context& c, const std::string& dir) {
  snapshotDetails d;
  bool config = false;
  bool weights = false;
  auto walked = walk_files(c, dir, [&](const fs::directory_entry& e) -> errs::Status {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return errs::fail(errs::New("invalid MLX snapshot file"));
    }
    ++d.Files;
    d.Bytes += st.st_size;
    if (e.path().parent_path().native() == dir && e.path().filename() == "config.json") config = true;
    if (e.path().native().ends_with(".safetensors")) weights = true;
    return {};
  });
  if (!walked || !config || !weights) return std::nullopt;
  return d;
}

}  // namespace

errs::Result<MLXCacheScan> scanMLXExistingCacheModels(const ctx::Context& c, std::string_view root,
                                                      const domain::Service& service) {
  MLXCacheScan scan;
  auto hub = mlxHubCacheRoot(root);
  if (!hub) return scan;
  auto entries = sorted_entries(*hub);
  if (!entries) {
    if (errs::has_errno(entries.error(), ENOENT)) return scan;
    return errs::fail(newActionError(CodeRequestFailed, "Unable to scan existing MLX model cache.", entries.error()));
  }
  for (const auto& e : *entries) {
    if (c.done()) return errs::fail(c.err());
    std::error_code ec;
    const std::string name = e.path().filename().native();
    if (!e.is_directory(ec) || !name.starts_with("models--")) continue;
    auto repo = cleanMLXHuggingFacePath("repository", replace_all(name.substr(8), "--", "/"));
    if (!repo) {
      ++scan.Skipped;
      continue;
    }
    auto snapshot = mlxExistingSnapshot(e.path().native());
    if (!snapshot) {
      ++scan.Skipped;
      continue;
    }
    const std::string dir = e.path().native() + "/snapshots/" + snapshot->Commit;
    auto details = mlxExistingSnapshotDetails(c, dir);
    if (!details) {
      if (c.done()) return errs::fail(c.err());
      ++scan.Skipped;
      continue;
    }
    huggingFaceModelInfo info;
    info.ID = *repo;
    info.SHA = snapshot->Commit;
    domain::Model m = mlxManagedModelWithRuntimeName(service.ID + "/" + *repo, mlxDefaultRuntimeModelName(*repo), *repo,
                                                     snapshot->Revision, details->Files, service, info, details->Bytes);
    applyMLXSnapshotMarks(m, dir, *repo);
    auto partial = readMLXPartialCachedFiles(root, *repo, snapshot->Commit);
    m.Metadata["cacheOwnership"] = partial && !partial->empty() ? "halyx" : "external";
    scan.Models.push_back(std::move(m));
  }
  return scan;
}

// ---- partial-cache record

std::optional<std::set<std::string>> readMLXPartialCachedFiles(std::string_view root, std::string_view repository,
                                                               std::string_view commit) {
  auto path = mlxPartialCachePath(root, repository, commit);
  if (!path) return std::nullopt;
  auto text = fileio::read_file(*path, maxMLXCacheManifestBytes);
  if (!text) return std::nullopt;
  auto record = jsonx::decode<mlxPartialCacheRecord>(*text);
  if (!record || record->Commit != textfmt::trim_space(commit)) return std::nullopt;
  return std::set<std::string>(record->Files.begin(), record->Files.end());
}

errs::Status writeMLXPartialCacheRecord(std::string_view root, const mlxSnapshotSource& source,
                                        std::string_view commit, const std::set<std::string>& previous,
                                        const std::vector<std::string>& pulled) {
  auto path = mlxPartialCachePath(root, source.Repository, commit);
  if (!path) return errs::fail(path.error());
  std::set<std::string> all = previous;
  all.insert(pulled.begin(), pulled.end());
  mlxPartialCacheRecord record{.Version = mlxPartialCacheRecordVersion,
                               .Repository = textfmt::trimmed(source.Repository),
                               .Commit = textfmt::trimmed(commit),
                               .Files = std::vector<std::string>(all.begin(), all.end())};
  return write_cache_record(*path, jsonx::indent(jsonx::encode(record)) + "\n",
                            "Unable to record MLX model cache slice.");
}

void removeMLXPartialCacheRecord(std::string_view root, std::string_view repository, std::string_view commit) {
  if (auto path = mlxPartialCachePath(root, repository, commit)) ::unlink(path->c_str());
}

// ---- ownership

errs::Result<mlxManagedCache> mlxManagedCacheMetadata(const domain::Service& service, const domain::Model& model) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = model.Metadata.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  if (model.ProviderID != service.ID || text("managedBy") != "quav-halyx" || text("serviceId") != service.ID ||
      text("modelRuntimeKind") != domain::ProviderKindMLX) {
    return errs::fail(unsupportedAction("MLX delete only removes Halyx-managed MLX models."));
  }
  auto repository = text("sourceRepository");
  auto commit = text("sourceCommit");
  if (!repository || !commit) {
    return errs::fail(unsupportedAction("MLX delete requires Halyx-managed cache metadata."));
  }
  mlxManagedCache out;
  auto repo = cleanMLXHuggingFacePath("repository", *repository);
  if (!repo) return errs::fail(repo.error());
  out.Repository = *repo;
  if (std::string revision = text("sourceRevision").value_or(""); !textfmt::is_blank(revision)) {
    auto clean = cleanMLXHuggingFaceRevision(revision);
    if (!clean) return errs::fail(clean.error());
    out.Revision = *clean;
  }
  auto clean_commit = cleanMLXHuggingFaceRevision(*commit);
  if (!clean_commit) return errs::fail(clean_commit.error());
  out.Commit = *clean_commit;
  return out;
}

}  // namespace halyx::modelactions
