// The MLX model cache: snapshots kept in the Hugging Face hub layout under
// <root>/mlx/huggingface/hub, so an MLX server pointed at the hub root finds
// every model by its repository name, and beside it this service's own
// records under <root>/mlx/halyx/mlx-manifests: one manifest per complete
// snapshot it placed, and a ".files" record of the weight files of a snapshot
// that is not complete yet. Every name from outside (a repository, a
// revision, a file of a snapshot) passes a name rule before it becomes part
// of a path, so nothing built here leaves the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/hub.h"
#include "internal/modelcopy/modelcopy.h"

namespace halyx::modelactions {

inline constexpr int64_t mlxCacheManifestVersion = 2;
inline constexpr int64_t mlxPartialCacheRecordVersion = 1;
// Manifests and records are small; anything larger is not one of ours.
inline constexpr size_t maxMLXCacheManifestBytes = size_t{1} << 20;

// ---- name rules (each returns the trimmed text)

errs::Result<std::string> cleanMLXHuggingFacePath(std::string_view field, std::string_view text);
// A revision or commit: one path part, never "." or "..".
errs::Result<std::string> cleanMLXHuggingFaceRevision(std::string_view text);
// A file inside a snapshot: relative, "/"-separated, no empty, "." or ".." part.
errs::Result<std::string> cleanMLXSnapshotFile(std::string_view text);

// "models--" + the repository with "/" replaced by "--".
std::string mlxRepositoryDirName(std::string_view repository);

// ---- layout under a model cache root

// <root>/mlx/huggingface/hub; MODEL_ACTION_UNSUPPORTED without a root.
errs::Result<std::string> mlxHubCacheRoot(std::string_view root);
// <root>/mlx/halyx/mlx-manifests, or "" without a root.
std::string mlxCacheManifestRoot(std::string_view root);
errs::Result<std::string> mlxSnapshotDir(std::string_view root, std::string_view repository, std::string_view commit);
errs::Result<std::string> mlxCacheManifestPath(std::string_view root, std::string_view repository,
                                               std::string_view commit);
bool mlxCacheManifestExists(std::string_view root, std::string_view repository, std::string_view commit);
errs::Result<std::string> mlxPartialCachePath(std::string_view root, std::string_view repository,
                                              std::string_view commit);

// ---- source files

// A snapshot file and its upstream digest; copy plans carry the same record.
using mlxSourceFile = modelcopy::SourceFile;

// The files of the model information that carry a usable digest, by path.
std::vector<mlxSourceFile> mlxSourceFiles(const huggingFaceModelInfo& info);
// "sha256:" + the SHA-256 of the list's compact JSON.
std::string mlxSourceManifestDigest(const std::vector<mlxSourceFile>& files);

// ---- manifests

struct mlxCacheManifest {
  int64_t Version = 0;
  std::string ModelID;
  std::string RuntimeName;
  std::string Repository;
  std::string Revision;
  std::string Commit;
  std::string License;
  bool LicenseVerified = false;
  std::vector<mlxSourceFile> Files;
  int64_t FileCount = 0;
  int64_t DownloadedBytes = 0;
  std::string CreatedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(
        field("version", &mlxCacheManifest::Version), field("modelId", &mlxCacheManifest::ModelID),
        field("runtimeName", &mlxCacheManifest::RuntimeName, omitempty),
        field("repository", &mlxCacheManifest::Repository), field("revision", &mlxCacheManifest::Revision),
        field("commit", &mlxCacheManifest::Commit), field("license", &mlxCacheManifest::License, omitempty),
        field("licenseVerified", &mlxCacheManifest::LicenseVerified, omitempty),
        field("files", &mlxCacheManifest::Files, omitempty), field("fileCount", &mlxCacheManifest::FileCount),
        field("downloadedBytes", &mlxCacheManifest::DownloadedBytes),
        field("createdAt", &mlxCacheManifest::CreatedAt));
  }
};

struct mlxSnapshotSource {
  std::string Repository;
  std::string Revision;
};

// Writes the manifest as given (the caller sets the version): indented JSON
// with a final newline, mode 0600 in folders of mode 0700, replacing any
// earlier one whole so a scan never reads half of it.
errs::Status saveMLXCacheManifest(std::string_view root, const mlxCacheManifest& manifest);
// The manifest of a completed pull, version 2, created now.
errs::Status writeMLXCacheManifest(std::string_view root, const mlxSnapshotSource& source,
                                   const huggingFaceModelInfo& info, std::string_view model_id,
                                   std::string_view runtime_name, int64_t file_count, int64_t downloaded_bytes);
errs::Result<mlxCacheManifest> readMLXCacheManifest(const std::string& path);

// ---- model records

std::vector<std::string> mlxRuntimeModelNameCandidates(std::string_view repository);
std::string mlxDefaultRuntimeModelName(std::string_view repository);
domain::Model mlxManagedModelWithRuntimeName(std::string_view model_id, std::string_view runtime_name,
                                             std::string_view repository, std::string_view revision,
                                             int64_t file_count, const domain::Service& service,
                                             const huggingFaceModelInfo& info, int64_t downloaded_bytes);
errs::Result<domain::Model> mlxManagedModelFromManifest(const domain::Service& service,
                                                        const mlxCacheManifest& manifest);
// The decision, draft and sampling marks, in that order.
void applyMLXSnapshotMarks(domain::Model& model, std::string_view snapshot_dir, std::string_view repository);

// ---- capability marks

std::optional<domain::DecisionCapability> mlxSnapshotDecisionCapability(std::string_view snapshot_dir,
                                                                         std::string_view repository);
bool mlxSnapshotHasVision(std::string_view snapshot_dir);
void markMLXDecisionSnapshot(domain::Model& model, std::string_view snapshot_dir, std::string_view repository);
void markMLXSpeculativeDraftSnapshot(domain::Model& model, std::string_view snapshot_dir);

// ---- scans

struct MLXCacheScan;
errs::Result<MLXCacheScan> scanMLXCachedModels(const ctx::Context& c, std::string_view root,
                                               const domain::Service& service);
errs::Result<MLXCacheScan> scanMLXExistingCacheModels(const ctx::Context& c, std::string_view root,
                                                      const domain::Service& service);

// ---- partial-cache record

struct mlxPartialCacheRecord {
  int64_t Version = 0;
  std::string Repository;
  std::string Commit;
  std::vector<std::string> Files;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("version", &mlxPartialCacheRecord::Version),
                           field("repository", &mlxPartialCacheRecord::Repository),
                           field("commit", &mlxPartialCacheRecord::Commit),
                           field("files", &mlxPartialCacheRecord::Files));
  }
};

// The files recorded for exactly this commit; none when unreadable.
std::optional<std::set<std::string>> readMLXPartialCachedFiles(std::string_view root, std::string_view repository,
                                                               std::string_view commit);
// Records previous ∪ pulled, sorted, replacing the record whole.
errs::Status writeMLXPartialCacheRecord(std::string_view root, const mlxSnapshotSource& source,
                                        std::string_view commit, const std::set<std::string>& previous,
                                        const std::vector<std::string>& pulled);
void removeMLXPartialCacheRecord(std::string_view root, std::string_view repository, std::string_view commit);

// ---- delete

struct mlxManagedCache {
  std::string Repository;
  std::string Revision;
  std::string Commit;
};
// The record is one this service placed in the MLX cache of this service.
errs::Result<mlxManagedCache> mlxManagedCacheMetadata(const domain::Service& service, const domain::Model& model);

}  // namespace halyx::modelactions
