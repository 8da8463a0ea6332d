// The source side of a model copy: the plan of one managed model (every file
// the other machine must fetch, under its root, with the provenance it needs
// to register the model) and the local file behind each plan path. Nothing
// here writes; every path comes from this machine's own cache, and plan paths
// are clean relative paths, so a plan never names a file outside its root.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelidentity/modelidentity.h"
#include "internal/modellinks/ollama.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace copy_source_detail {

const std::string_view kNotManaged = "Only models downloaded with Halyx can be copied.";
const std::string_view kMissing = "Some of this model's files are missing on this machine.";
const std::string_view kUnreadable = "Some of this model's files can't be read on this machine.";

errs::Error not_managed() { return modelcopy::Refuse("not_managed", std::string(kNotManaged)); }
errs::Error incomplete(std::string_view message = kMissing) {
  return modelcopy::Refuse("incomplete", std::string(message));
}

// The metadata keys whose values travel with a plan.
constexpr std::array<std::string_view, 13> copyProvenanceKeys = {
    "modelSource",     "sourceRepository",        "sourceFile",       "sourceRevision",      "sourceCommit",
    "license",         "licenseVerified",         "artifactDigest",   "projectorArtifactDigest",
    "projectorSource", "projectorRepository",     "projectorFile",    "projectorRevision"};

json::object copyProvenance(const json::object& metadata) {
  json::object out;
  for (auto key : copyProvenanceKeys) {
    const auto* v = metadata.if_contains(key);
    if (!v) continue;
    if (v->is_bool()) out[key] = v->get_bool();
    if (v->is_string() && !v->get_string().empty() && !looksLikeLocalPath(v->get_string())) out[key] = *v;
  }
  return out;
}

std::string text_of(const json::object& metadata, std::string_view key) {
  const auto* v = metadata.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A regular file (through links): its size and time.
std::optional<modelcopy::LocalFile> local_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return modelcopy::LocalFile{
      .Path = path, .SizeBytes = st.st_size, .ModTime = timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

}  // namespace copy_source_detail

namespace csd = copy_source_detail;

bool validOllamaBlobDigest(std::string_view digest) {
  return digest.size() == 71 && digest.starts_with("sha256:") &&
         std::all_of(digest.begin() + 7, digest.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::optional<std::string> ollamaManifestRelativePath(std::string_view reference) {
  std::string ref = textfmt::trimmed(reference);
  const size_t colon = ref.rfind(':');
  const size_t slash = ref.rfind('/');
  if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && colon < slash)) return std::nullopt;
  const std::string name = ref.substr(0, colon);
  const std::string tag = ref.substr(colon + 1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t pos = name.find('/', start);
    parts.push_back(name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  const std::string registry(modellinks::OllamaDefaultRegistryHost);
  if (parts.size() == 1) parts = {registry, "library", parts[0]};
  else if (parts.size() == 2) parts = {registry, parts[0], parts[1]};
  else if (parts.size() != 3) return std::nullopt;
  std::string path = "manifests/" + parts[0] + "/" + parts[1] + "/" + parts[2] + "/" + tag;
  if (!modelcopy::CleanRelativePath(path)) return std::nullopt;
  for (const auto& p : {parts[1], parts[2], tag}) {
    if (p.find(':') != std::string::npos) return std::nullopt;
  }
  return path;
}

struct ollamaCopyBlob {
  std::string Digest;
  int64_t Size = 0;
};

errs::Result<std::vector<ollamaCopyBlob>> ollamaManifestBlobs(std::string_view raw) {
  auto v = jsonx::parse(raw);
  if (!v) return errs::fail(v.error());
  auto invalid = [] { return errs::fail(errs::New("invalid Ollama manifest")); };
  if (!v->is_object()) return invalid();
  std::vector<const json::value*> entries;
  entries.push_back(v->get_object().if_contains("config"));
  if (const auto* layers = v->get_object().if_contains("layers"); layers && layers->is_array()) {
    for (const auto& l : layers->get_array()) entries.push_back(&l);
  }
  std::vector<ollamaCopyBlob> blobs;
  std::set<std::string> seen;
  for (const auto* e : entries) {
    if (!e || !e->is_object()) return invalid();
    const auto* digest = e->get_object().if_contains("digest");
    const auto* size = e->get_object().if_contains("size");
    if (!digest || !digest->is_string() || !validOllamaBlobDigest(digest->get_string())) return invalid();
    if (!size || !size->is_int64() || size->get_int64() < 0) {
      if (!(size && size->is_uint64() && size->get_uint64() <= INT64_MAX)) return invalid();
    }
    const int64_t n = size->is_int64() ? size->get_int64() : static_cast<int64_t>(size->get_uint64());
    std::string d(digest->get_string());
    if (seen.insert(d).second) blobs.push_back({std::move(d), n});
  }
  return blobs;
}

bool mlxCopySnapshotComplete(const std::string& snapshot_dir, const std::set<std::string>& present) {
  if (!present.contains("config.json")) return false;
  bool weights = false;
  for (const auto& p : present) {
    if (p.ends_with(".safetensors")) weights = true;
    if (!p.ends_with(".safetensors.index.json")) continue;
    auto text = fileio::read_file(snapshot_dir + "/" + p, size_t{64} << 20);
    if (!text) return false;
    auto v = jsonx::parse(*text);
    if (!v || !v->is_object()) return false;
    const auto* map = v->get_object().if_contains("weight_map");
    if (!map || !map->is_object()) return false;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    for (const auto& kv : map->get_object()) {
      if (!kv.value().is_string()) return false;
      if (!present.contains(dir + std::string(kv.value().get_string()))) return false;
    }
  }
  return weights;
}

namespace copy_source_detail {

errs::Result<LocalActionExecutor::CopyPlan> mlx_copy_plan(const ctx::Context& c, std::string_view root,
                                                          const domain::Model& model) {
  auto repository = cleanMLXHuggingFacePath("repository", text_of(model.Metadata, "sourceRepository"));
  auto commit = cleanMLXHuggingFaceRevision(text_of(model.Metadata, "sourceCommit"));
  if (!repository || !commit) return errs::fail(not_managed());
  std::string revision = text_of(model.Metadata, "sourceRevision");
  if (!cleanMLXHuggingFaceRevision(revision)) revision.clear();
  auto hub = mlxHubCacheRoot(root);
  if (!hub) return errs::fail(hub.error());
  const std::string repo_dir = mlxRepositoryDirName(*repository);
  const std::string snapshot = *hub + "/" + repo_dir + "/snapshots/" + *commit;
  const std::string prefix = repo_dir + "/snapshots/" + *commit;

  LocalActionExecutor::CopyPlan out;
  out.Plan.Model = *repository;
  std::set<std::string> present;
  bool bad = false;
  // Walks in name order; in-progress downloads are passed over.
  std::function<errs::Status(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& rel) -> errs::Status {
    if (c.done()) return errs::fail(c.err());
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return errs::fail(errs::from_errno(ec.value(), "read " + dir));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
      if (c.done()) return errs::fail(c.err());
      const std::string name = e.path().filename().native();
      const std::string relative = rel.empty() ? name : rel + "/" + name;
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        if (auto st = walk(e.path().native(), relative); !st) return st;
        continue;
      }
      if (name.ends_with(".part") || name.ends_with(".part.resume")) continue;
      auto file = local_file(e.path().native());
      auto clean = cleanMLXSnapshotFile(relative);
      if (!file || !clean || *clean != relative) {
        bad = true;
        return errs::fail(errs::New("mlx snapshot is incomplete"));
      }
      present.insert(relative);
      const std::string path = prefix + "/" + relative;
      out.Plan.Files.push_back(modelcopy::File{.Root = std::string(modelcopy::RootMLXHub), .Path = path,
                                               .SizeBytes = file->SizeBytes, .Digest = {}});
      out.Files[path] = *file;
    }
    return {};
  };
  auto walked = walk(snapshot, "");
  if (!walked && !bad && c.done()) return errs::fail(c.err());
  if (!walked || out.Plan.Files.size() > modelcopy::MaxPlanFiles || !mlxCopySnapshotComplete(snapshot, present)) {
    return errs::fail(incomplete());
  }
  modelcopy::MLXSnapshot mlx{.Repository = *repository, .Revision = revision, .Commit = *commit};
  if (std::string runtime = text_of(model.Metadata, "runtimeName"); !runtime.empty() && !looksLikeLocalPath(runtime)) {
    mlx.RuntimeName = runtime;
  }
  if (const auto* verified = model.Metadata.if_contains("licenseVerified"); verified && verified->is_bool() &&
                                                                            verified->get_bool()) {
    mlx.License = text_of(model.Metadata, "license");
    mlx.LicenseVerified = !mlx.License.empty();
  }
  if (auto path = mlxCacheManifestPath(root, *repository, *commit)) {
    if (auto manifest = readMLXCacheManifest(*path)) {
      mlx.SourceFiles = std::move(manifest->Files);
    }
  }
  out.Plan.MLX = std::move(mlx);
  return out;
}

errs::Result<LocalActionExecutor::CopyPlan> ollama_copy_plan(std::string_view root, const domain::Service& service,
                                                             std::string_view upstream) {
  if (const auto* own = service.Metadata.if_contains("runtimeOwnership"); own && own->is_string() &&
                                                                          own->get_string() == "external") {
    return errs::fail(not_managed());
  }
  const std::string dir = modelstorage::OllamaDir(root);
  const std::string reference = modelidentity::CanonicalOllamaReference(upstream);
  auto manifest_path = ollamaManifestRelativePath(reference);
  if (dir.empty() || !manifest_path) return errs::fail(not_managed());
  LocalActionExecutor::CopyPlan out;
  out.Plan.Model = reference;
  auto manifest_file = local_file(dir + "/" + *manifest_path);
  if (!manifest_file || manifest_file->SizeBytes > int64_t{1} << 20) return errs::fail(incomplete());
  auto raw = fileio::read_file(manifest_file->Path, size_t{1} << 20);
  if (!raw) return errs::fail(incomplete());
  auto blobs = ollamaManifestBlobs(*raw);
  if (!blobs) return errs::fail(incomplete(kUnreadable));
  for (const auto& b : *blobs) {
    const std::string path = "blobs/sha256-" + b.Digest.substr(7);
    auto file = local_file(dir + "/" + path);
    if (!file || file->SizeBytes != b.Size) return errs::fail(incomplete());
    out.Plan.Files.push_back(modelcopy::File{std::string(modelcopy::RootOllama), path, b.Size, b.Digest});
    out.Files[path] = *file;
  }
  manifest_file->SizeBytes = static_cast<int64_t>(raw->size());
  out.Plan.Files.push_back(modelcopy::File{std::string(modelcopy::RootOllama), *manifest_path,
                                           manifest_file->SizeBytes, "sha256:" + hashing::sha256_hex(*raw)});
  out.Files[*manifest_path] = *manifest_file;
  return out;
}

}  // namespace copy_source_detail

errs::Result<LocalActionExecutor::CopyPlan> LocalActionExecutor::ModelCopyPlan(const ctx::Context& c,
                                                                               const domain::Service& service,
                                                                               const domain::Model& model) {
  if (model.ProviderID != service.ID || csd::text_of(model.Metadata, "managedBy") != "quav-halyx") {
    return errs::fail(csd::not_managed());
  }
  const std::string upstream = textfmt::trimmed(csd::text_of(model.Metadata, "upstreamModelId"));
  errs::Result<CopyPlan> built = errs::fail(csd::not_managed());
  if (service.Kind == domain::ProviderKindOllama) {
    built = csd::ollama_copy_plan(modelCacheRoot(), service, upstream);
  } else if (service.Kind == domain::ProviderKindLlamaCpp) {
    built = llamaCppCopyPlan(c, service, upstream);
  } else if (service.Kind == domain::ProviderKindMLX) {
    built = csd::mlx_copy_plan(c, modelCacheRoot(), model);
  } else {
    return errs::fail(modelcopy::Refuse("unsupported_runtime", "This kind of model can't be copied."));
  }
  if (!built) return errs::fail(built.error());
  CopyPlan out = std::move(*built);
  out.Plan.Object = std::string(modelcopy::PlanObject);
  out.Plan.ServiceKind = service.Kind;
  out.Plan.ModelID = model.ID;
  out.Plan.Name = model.Name;
  out.Plan.Metadata = csd::copyProvenance(model.Metadata);
  out.Plan.TotalBytes = 0;
  for (const auto& f : out.Plan.Files) {
    if (f.SizeBytes > modelcopy::maxPlanBytes - out.Plan.TotalBytes) {
      return errs::fail(modelcopy::Refuse("unsupported_runtime", "This model can't be copied."));
    }
    out.Plan.TotalBytes += f.SizeBytes;
  }
  if (!out.Plan.Validate()) return errs::fail(modelcopy::Refuse("unsupported_runtime", "This model can't be copied."));
  return out;
}

errs::Result<LocalActionExecutor::CopyPlan> LocalActionExecutor::llamaCppCopyPlan(const ctx::Context& c,
                                                                                   const domain::Service& service,
                                                                                   std::string_view upstream) {
  auto id = llamaCppRuntimeModelID(upstream);
  if (!id) return errs::fail(csd::not_managed());
  auto dir = llamaCppModelsDir(service);
  if (!dir) return errs::fail(dir.error());
  if (c.done()) return errs::fail(c.err());
  auto scan = modelstorage::ScanLlamaCppModels(*dir);
  if (!scan) return errs::fail(csd::incomplete(csd::kUnreadable));
  const modelstorage::LlamaCppModelFile* found = nullptr;
  for (const auto& m : scan->Models) {
    if (m.RuntimeModelID == *id) found = &m;
  }
  if (!found) return errs::fail(csd::incomplete());
  std::vector<std::string> paths;
  auto add = [&](const std::string& p) {
    if (p.empty() || p == found->ModelPath || std::find(paths.begin(), paths.end(), p) != paths.end()) return;
    paths.push_back(p);
  };
  for (const auto& p : found->CompanionPaths) add(p);
  add(found->MMProjPath);
  paths.push_back(found->ModelPath);
  CopyPlan out;
  out.Plan.Model = *id;
  const fs::path base(*dir);
  for (const auto& p : paths) {
    auto file = csd::local_file(p);
    if (!file) return errs::fail(csd::incomplete());
    const std::string rel = fs::path(p).lexically_relative(base).generic_string();
    if (!modelcopy::CleanRelativePath(rel)) return errs::fail(csd::not_managed());
    out.Plan.Files.push_back(modelcopy::File{std::string(modelcopy::RootLlamaCpp), rel, file->SizeBytes, {}});
    out.Files[rel] = *file;
  }
  return out;
}

}  // namespace halyx::modelactions
