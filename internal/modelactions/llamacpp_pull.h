// The source rules and progress arithmetic of llama.cpp pulls and imports.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"
#include "internal/modelactions/action.h"

namespace halyx::modelactions {

// Where one file of a pull comes from.
struct llamaCppPullSource {
  // "local_file" or "huggingface".
  std::string Source;
  std::string SourcePath;
  std::string Repository;
  std::string File;
  std::string Revision;
};

// The trimmed "/"-separated path; empty, "\", NUL, "?", "#", "://" or an
// empty, "." or ".." part give "llama.cpp Hugging Face <field> is invalid.".
errs::Result<std::string> cleanHuggingFacePath(std::string_view field, std::string_view raw);
errs::Result<std::string> cleanHuggingFaceGGUFFile(std::string_view raw);
// owner/name/file... into (owner/name, file...).
errs::Result<std::pair<std::string, std::string>> splitHuggingFaceGGUFLocator(std::string_view model);
// Not empty, ".", "..", no "/", "\" or NUL, not starting with "-".
bool validHuggingFaceRevision(std::string_view revision);
// An absolute ".gguf" path of a regular file (not a link).
errs::Result<std::string> cleanLlamaCppImportSourcePath(std::string_view raw);
// The source of a model (or, with projector_allowed, of a projector); model
// is the Hub locator used when no repository and file are given.
errs::Result<llamaCppPullSource> llamaCppPullSourceFromOptionsWithProjector(bool projector_allowed,
                                                                            const ModelActionFileSource& in,
                                                                            std::string_view model);
// The name ends in ".mmproj.gguf" (any case).
bool llamaCppProjectorModelID(std::string_view name);
// dir/model.gguf -> dir/model.mmproj.gguf.
std::string llamaCppProjectorPath(std::string_view model_path);
double llamaCppDownloadFraction(int64_t downloaded, int64_t total);
// start + fraction x (end - start), never start itself once begun.
int boundedDownloadProgress(int start, int end, double fraction);

}  // namespace halyx::modelactions
