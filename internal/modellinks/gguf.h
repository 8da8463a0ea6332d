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
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = GGUFOwnershipMarker;
    return std::make_tuple(field("version", &M::Version), field("revision", &M::Revision),
                           field("targetFiles", &M::TargetFiles));
  }
};
HALYX_JSON_CODEC(GGUFOwnershipMarker);

// The link record lives beside the llama.cpp library, whose scanner reads it.
using modelstorage::GGUFLinkManifest;
using modelstorage::valid_gguf_manifest;

bool valid_gguf_ownership_marker(const GGUFOwnershipMarker& marker, std::string_view revision);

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
