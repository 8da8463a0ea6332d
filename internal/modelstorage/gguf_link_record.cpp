// The record of a GGUF link: written by the link manager, read by it and by
// the library's scanner, which takes a link of the external folder only when
// its record vouches for it.
#include <algorithm>
#include <set>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/modelstorage/modelstorage.h"

namespace halyx::modelstorage {

HALYX_JSON_CODEC_DEFINE(GGUFLinkManifest)

namespace {
constexpr size_t maxLinkRecordBytes = 1u << 20;
}  // namespace

bool valid_link_revision(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

bool valid_link_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool relative_path_inside(std::string_view path) {
  if (path.empty()) return false;
  std::string c = config::clean_path(path);
  return c != "." && c != ".." && c.front() != '/' && !c.starts_with("../");
}

bool valid_gguf_manifest(const GGUFLinkManifest& m) {
  if (m.Version != 1 || m.SourceID.empty() || m.SourceRoot.empty() || m.SourceRoot.front() != '/') return false;
  if (!ValidLlamaCppRuntimeModelID(m.ModelID) || !valid_link_revision(m.Revision) ||
      !ValidLlamaCppRuntimeModelID(m.TargetRuntimeModelID))
    return false;
  size_t n = m.SourceFiles.size();
  if (n == 0 || m.TargetFiles.size() != n || m.LinkKinds.size() != n) return false;
  if (m.TargetRuntimeModelID != "external/" + m.Revision + "/" + m.TargetFiles.front()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!valid_link_file_name(m.TargetFiles[i]) || !relative_path_inside(m.SourceFiles[i])) return false;
    if (m.LinkKinds[i] != "hardlink" && m.LinkKinds[i] != "symlink") return false;
  }
  return std::set<std::string>(m.TargetFiles.begin(), m.TargetFiles.end()).size() == n;
}

std::optional<GGUFLinkManifest> read_gguf_link_record(std::string_view library_dir, std::string_view revision) {
  std::string dir = Root(library_dir);
  if (dir.empty() || !valid_link_revision(revision)) return std::nullopt;
  auto text = fileio::read_file(dir + "/halyx/model-links/" + std::string(revision) + ".json", maxLinkRecordBytes);
  if (!text) return std::nullopt;
  auto m = jsonx::decode<GGUFLinkManifest>(*text);
  if (!m || !valid_gguf_manifest(*m) || m->Revision != revision) return std::nullopt;
  return std::move(*m);
}

}  // namespace halyx::modelstorage
