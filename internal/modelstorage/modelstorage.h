// The model cache's folders and the llama.cpp library's view of GGUF files:
// which files under a folder form which models (shards, projectors), and the
// ids the runtime knows them by.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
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
  int64_t SkippedFiles = 0;
};

// Decides whether a symbolic link named *.gguf below the root is one of the
// library's own links (when links are not followed).
using ExternalLinkCheck = std::function<bool(const std::string& link_path)>;

// The models under root, sorted by id. Folders reached through symbolic links
// are never entered. With follow_external_symlinks, a link that resolves to a
// regular file counts; without it only links the check accepts do.
errs::Result<LlamaCppModelScan> scanLlamaCppModels(std::string_view root, bool follow_external_symlinks,
                                                   const ExternalLinkCheck& accept_link = {});

}  // namespace halyx::modelstorage
