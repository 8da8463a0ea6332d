// The model cache's folders and the llama.cpp library's view of GGUF files:
// which files under a folder form which models (shards, projectors), and the
// ids the runtime knows them by.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::modelstorage {

// The root trimmed of white space and cleaned; "" for a blank root.
std::string Root(std::string_view root);
// Root(root) joined with the parts; "" when the root is blank.
std::string join_root(std::string_view root, std::initializer_list<std::string_view> parts);

// The cache's Ollama store ("manifests" and "blobs"), its link records and its
// blob markers; "" without a root.
std::string OllamaDir(std::string_view root);
std::string OllamaModelLinkDir(std::string_view root);
std::string OllamaBlobLinkDir(std::string_view root);

// A path of "/"-separated parts, each beginning with an ASCII letter or digit
// and holding only letters, digits, "-", ".", ":" and "_", none "." or "..",
// ending in ".gguf" (any case).
bool ValidLlamaCppRuntimeModelID(std::string_view id);
// The lower-cased base name contains "mmproj".
bool IsLlamaCppProjectorFileName(std::string_view name);
// The base name is a shard name ("<base>-00001-of-00003.gguf", any case).
bool IsLlamaCppShardFileName(std::string_view name);
// A ".gguf" base name (any case) that is neither a projector nor a shard.
bool IsStandaloneLlamaCppFileName(std::string_view name);
// The lower-cased base name starts with "mtp-" (a draft model's head).
bool IsLlamaCppDraftHeadFileName(std::string_view name);
// Standalone and not a draft head: a file worth offering for download.
bool IsDownloadableLlamaCppFileName(std::string_view name);

// One logical llama.cpp model on disk.
struct LlamaCppModelFile {
  // The main file's path relative to the scanned root, "/"-separated.
  std::string RuntimeModelID;
  // The main file (the first shard of a split model).
  std::string ModelPath;
  std::string MMProjPath;
  int64_t MMProjSizeBytes = 0;
  // The other shards in order, then the projector.
  std::vector<std::string> CompanionPaths;
  int64_t SizeBytes = 0;
  timex::Time ModifiedAt;
};

struct LlamaCppModelScan {
  std::vector<LlamaCppModelFile> Models;
  // Files and walk errors that did not become part of a model.
  int64_t SkippedFiles = 0;
};

// ---- links of GGUF files of other applications

// A link revision: exactly 40 characters of 0-9 and a-f.
bool valid_link_revision(std::string_view revision);
// A file name of a link folder: non-empty, not "." or "..", no "/" or NUL.
bool valid_link_file_name(std::string_view name);
// A relative path that stays inside its root once cleaned.
bool relative_path_inside(std::string_view path);

// Where a linked GGUF model came from, at <library>/halyx/model-links/<revision>.json;
// its files lie in <library>/external/<revision>.
struct GGUFLinkManifest {
  int64_t Version = 1;
  std::string ModelID;
  std::string SourceID;
  std::string SourceRoot;
  std::vector<std::string> SourceFiles;
  std::string Revision;
  std::string TargetRuntimeModelID;
  std::vector<std::string> TargetFiles;
  std::vector<std::string> LinkKinds;
  int64_t SizeBytes = 0;
  std::string LinkedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = GGUFLinkManifest;
    return std::make_tuple(field("version", &M::Version), field("modelId", &M::ModelID),
                           field("sourceId", &M::SourceID), field("sourceRoot", &M::SourceRoot),
                           field("sourceFiles", &M::SourceFiles), field("revision", &M::Revision),
                           field("targetRuntimeModelId", &M::TargetRuntimeModelID),
                           field("targetFiles", &M::TargetFiles), field("linkKinds", &M::LinkKinds),
                           field("sizeBytes", &M::SizeBytes), field("linkedAt", &M::LinkedAt));
  }
};
HALYX_JSON_CODEC(GGUFLinkManifest);

bool valid_gguf_manifest(const GGUFLinkManifest& manifest);
// The valid record of revision in the llama.cpp library folder, or none.
std::optional<GGUFLinkManifest> read_gguf_link_record(std::string_view library_dir, std::string_view revision);

// The linked file's facts when rel (relative to the llama.cpp library root,
// path its full path) is a link of external/<revision>/ that the revision's
// record lists as a symbolic link to its source file, and the link resolves to
// a regular file; none otherwise.
std::optional<struct stat> OwnedExternalLinkTarget(const std::string& root, const std::string& rel,
                                                   const std::string& path);

// The models under root, sorted by id. Folders reached through symbolic links
// are never entered. With follow_external_symlinks a link that resolves to a
// regular file counts; without it only the library's own GGUF links do: a
// link in external/<revision>/ that the revision's record lists as a
// symbolic link to its source file. Every other link, unreadable entry,
// malformed or duplicate shard, incomplete shard group, invalid id and
// unpaired projector is counted in SkippedFiles. A blank root fails with
// "llama.cpp models directory is required"; a root that cannot be read fails
// with the file system's error (a missing one tests as not found).
errs::Result<LlamaCppModelScan> scanLlamaCppModels(std::string_view root, bool follow_external_symlinks);
// The library's own folder: scanLlamaCppModels without following links.
errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root);

// The resolved path a reader may open for a model file under root: the path
// must lie inside root, and after resolving links either still inside it or
// be a link the library itself made to a file outside (its link record
// vouches for it). Failing link resolution returns its error; every other
// refusal is an invalid-argument error.
errs::Result<std::string> ResolveLlamaCppReadablePath(std::string_view root, std::string_view path);
// The ids of every shard of a split model, given its first shard's id
// ("dir/m-00001-of-00003.gguf"); empty for any other id.
std::vector<std::string> LlamaCppShardIDs(std::string_view first_shard_id);

}  // namespace halyx::modelstorage
