// GGUF links: a source model's files hard-linked (or, across file systems,
// symbolically linked) into llamacpp/external/<revision> of the model cache,
// with an ownership marker inside and a link record beside the library.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/modellinks/modellinks.h"
#include "internal/modelstorage/modelstorage.h"

namespace halyx::modellinks {

inline constexpr std::string_view GGUFMarkerName = ".halyx-model-link.json";

// Proof inside a link folder that the service made it.
struct GGUFOwnershipMarker {
  int64_t Version = 1;
  std::string Revision;
  std::vector<std::string> TargetFiles;
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = GGUFOwnershipMarker;
    return std::make_tuple(field("version", &M::Version), field("revision", &M::Revision),
                           field("targetFiles", &M::TargetFiles));
  }
};
HALYX_JSON_CODEC(GGUFOwnershipMarker);

// Where a linked GGUF model came from, at llamacpp/halyx/model-links/<revision>.json.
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

bool valid_gguf_ownership_marker(const GGUFOwnershipMarker& marker, std::string_view revision);
bool valid_gguf_manifest(const GGUFLinkManifest& manifest);

// What one apply request knows of a GGUF source and of the links made.
struct GGUFApplyCatalog {
  std::map<std::string, modelstorage::LlamaCppModelFile> models;
  std::set<std::string> ambiguous;
  // (source id, model id) -> record.
  std::map<std::pair<std::string, std::string>, GGUFLinkManifest> manifests;

  // The model, or why there is none ("" when the source does not hold it).
  std::pair<const modelstorage::LlamaCppModelFile*, std::string> source_model(const std::string& model_id) const;
};

struct GGUFScan {
  std::vector<modelstorage::LlamaCppModelFile> models;
  std::set<std::string> ambiguous;
};

// The files of one link: absolute paths, paths relative to root (the record's
// sourceFiles) and base names (the files of the link folder); none when a file
// leaves root or two share a name.
struct GGUFLinkFiles {
  std::vector<std::string> absolute, relative, targets;
};
std::optional<GGUFLinkFiles> gguf_link_files(std::string_view root, const modelstorage::LlamaCppModelFile& model);

}  // namespace halyx::modellinks
