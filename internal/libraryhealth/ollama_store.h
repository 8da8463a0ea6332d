// The reading of a managed Ollama store that the scan and the clean-up share:
// the runtime's tag list, the file table and which files listed models need.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/libraryhealth/libraryhealth.h"

namespace halyx::libraryhealth::ollama_detail {

struct OllamaTag {
  std::string Name;
  std::string Model;
  int64_t Size = 0;
  std::string Digest;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("name", &OllamaTag::Name), field("model", &OllamaTag::Model),
                           field("size", &OllamaTag::Size), field("digest", &OllamaTag::Digest));
  }
};

struct Tags {
  std::vector<OllamaTag> tags;
  // "ok", "skipped" or "unreachable".
  std::string status;
};

struct DiskFile {
  std::string absPath;
  std::string relPath;
  int64_t size = 0;
  timex::Time modTime;
  // The content's facts (through the link for a linked blob or a manifest
  // link) and the directory entry's own.
  struct stat info {};
  struct stat diskInfo {};
  bool tracked = false;
  bool linked = false;
  bool manifestLink = false;
  bool danglingLink = false;
  bool regular = false;
};

// Keyed by the path relative to the Ollama folder, so in ascending order.
using FileTable = std::map<std::string, DiskFile>;

struct ReadResult {
  FileTable files;
  std::vector<Issue> issues;
  bool ok = false;
};

std::string runtimeName(const OllamaTag& tag);
Tags fetchOllamaTags(const Scanner& scanner, const ctx::Context& c, const domain::Service& service);
bool ollamaTagsHaveUsableDigests(const std::vector<OllamaTag>& tags);
// catalog: the records by normalised name, or none.
ReadResult readOllamaFiles(const Scanner& scanner, const ctx::Context& c, const std::string& folder,
                           const std::vector<OllamaTag>& tags,
                           const std::map<std::string, const domain::Model*>* catalog, const domain::Service& service);
bool cleanableOllamaFile(const DiskFile& file, timex::Time cutoff);
bool hasRetainedOllamaManifest(const FileTable& files, timex::Time cutoff);
bool managedOllamaManifestLink(const std::string& folder, const std::string& path);
bool managedOllamaDanglingManifestLink(const std::string& folder, const std::string& path);
bool isBlobPath(std::string_view rel);
bool isManifestPath(std::string_view rel);
bool ollamaIsExternal(const domain::Service& service);
bool sameFile(const struct stat& a, const struct stat& b);
timex::Time modTimeOf(const struct stat& st);

}  // namespace halyx::libraryhealth::ollama_detail
