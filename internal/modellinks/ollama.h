// Ollama links: the blobs of another store's model placed in the model
// cache's Ollama store by hard links (symbolic links across file systems),
// each with a marker, a record of where the model came from, and the manifest
// copied last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/modellinks/modellinks.h"

namespace halyx::modellinks {

// The host under which Ollama files the manifests of its public library.
inline constexpr std::string_view OllamaDefaultRegistryHost = "registry.ollama.ai";
inline constexpr size_t MaxOllamaManifestBytes = 1u << 20;
inline constexpr size_t MaxOllamaSourceModels = 4096;
inline constexpr size_t MaxOllamaModelBlobs = 16384;

// A part of a manifest path: non-empty, not starting with ".", at most 255
// bytes, no white space, control characters or separators, ":" only where
// allowed (the host).
bool valid_ollama_path_part(std::string_view part, bool allow_colon);
// "manifests/<host>/<namespace>/<model>/<tag>" of a tagged reference.
std::optional<std::string> ollama_manifest_path_for_reference(std::string_view model);
// The reference a store's manifest path names.
std::optional<std::string> ollama_reference_from_manifest_path(std::string_view rel);
// "sha256:" and 64 lower-case hex digits.
bool valid_ollama_digest(std::string_view digest);
// "blobs/sha256-" and 64 lower-case hex digits.
bool valid_ollama_blob_relative_path(std::string_view rel);
// The record file of a model: hex SHA-256 over a fixed prefix and the reference, ".json".
std::string ollama_record_name(std::string_view model);

// What the model cache keeps about one linked Ollama model.
struct OllamaLinkManifest {
  int64_t Version = 1;
  std::string Model;
  std::string SourceID;
  std::string SourceRoot;
  std::string SourceManifest;
  std::string TargetManifest;
  std::string ManifestDigest;
  std::vector<std::string> Blobs;
  int64_t SizeBytes = 0;
  std::string LinkedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = OllamaLinkManifest;
    return std::make_tuple(field("version", &M::Version), field("model", &M::Model), field("sourceId", &M::SourceID),
                           field("sourceRoot", &M::SourceRoot), field("sourceManifest", &M::SourceManifest),
                           field("targetManifest", &M::TargetManifest), field("manifestDigest", &M::ManifestDigest),
                           field("blobs", &M::Blobs), field("sizeBytes", &M::SizeBytes),
                           field("linkedAt", &M::LinkedAt));
  }
};
HALYX_JSON_CODEC(OllamaLinkManifest);

}  // namespace halyx::modellinks
