// Which .gguf files under the llama.cpp models folder form one logical model
// (a standalone file, or every shard of a split model, with at most one
// projector), and which serving mode a model has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/ggufmeta/ggufmeta.h"
#include "internal/timex/timex.h"

namespace halyx::modelstorage {

struct LlamaCppModelFile {
  // The primary file's path relative to the scanned folder.
  std::string RuntimeModelID;
  std::string ModelPath;
  std::string MMProjPath;
  int64_t MMProjSizeBytes = 0;
  // Shards 2..N in shard order, then the projector when attached.
  std::vector<std::string> CompanionPaths;
  int64_t SizeBytes = 0;
  timex::Time ModifiedAt;
};

struct LlamaCppModelScan {
  std::vector<LlamaCppModelFile> Models;
  // Files and walk errors that did not become part of a model.
  int64_t SkippedFiles = 0;
};

// Walks the folder. In managed mode a symbolic link counts only as an owned
// external link; in follow mode any link to a regular file counts. A blank
// root fails with "llama.cpp models directory is required"; a root that
// cannot be read fails with the file system's error.
errs::Result<LlamaCppModelScan> ScanLlamaCppModels(std::string_view root, bool follow_links = false);

// "generate", "embed", "rerank" or "decision".
std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const ggufmeta::Classification& c);
// The mode by the file's classification (an unreadable file by its id alone).
std::string LlamaCppModeForFile(const std::string& path, std::string_view runtime_model_id);
// The file's declared decision type; empty when none or unreadable.
std::string LlamaCppDecisionTypeForFile(const std::string& path);

bool IsLlamaCppShardFileName(std::string_view name);
bool IsLlamaCppProjectorFileName(std::string_view name);

}  // namespace halyx::modelstorage
