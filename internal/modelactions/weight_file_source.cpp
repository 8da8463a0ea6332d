// Only what this machine can vouch for is offered: a model comes from its
// cache manifest (complete) or its partial-cache record (in part), its
// snapshot must lie inside this cache (never a folder linked in from another
// application), and every listed weight file is a real, non-empty file
// inside that snapshot.
#include "internal/modelactions/weight_file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/fileio/fileio.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/hub.h"
#include "internal/modelactions/mlx_cache.h"

namespace halyx::modelactions {

namespace weight_file_source_detail {

namespace fs = std::filesystem;

inline constexpr int64_t maxCacheRecordBytes = int64_t{1} << 20;

bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

bool lower_hex_commit(std::string_view s) {
  return validHexDigest(s, 40) && std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'F'; });
}

struct Candidate {
  std::string repository;
  std::string revision;
  std::set<std::string> names;
  int64_t expected = 0;
  bool complete = false;
  bool manifest = false;
};

// The listing of one candidate, or none when it lists no weight file.
std::optional<ClusterCachedModel> examine(Candidate cand, const std::string& hub, const fs::path& hub_real) {
  if (!cleanMLXHuggingFacePath("repository", cand.repository) || !cleanMLXHuggingFaceRevision(cand.revision) ||
      !lower_hex_commit(cand.revision)) {
    return std::nullopt;
  }
  const fs::path snapshot = fs::path(hub) / mlxRepositoryDirName(cand.repository) / "snapshots" / cand.revision;
  auto snap_real = resolved(snapshot);
  if (!snap_real || !inside(*snap_real, hub_real)) return std::nullopt;
  if (cand.manifest) {
    std::error_code ec;
    bool walked = true;
    for (auto it = fs::recursive_directory_iterator(snapshot, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string rel = fs::relative(it->path(), snapshot).generic_string();
      if (rel.ends_with(".part") || rel.ends_with(".part.resume")) continue;
      cand.names.insert(rel);
    }
    if (ec) walked = false;
    cand.complete = cand.complete && walked && static_cast<int64_t>(cand.names.size()) == cand.expected;
  }
  ClusterCachedModel out{.Repository = cand.repository, .Revision = cand.revision};
  bool config = false;
  for (const auto& name : cand.names) {
    auto clean = cleanMLXSnapshotFile(name);
    const fs::path path = snapshot / name;
    struct stat st {};
    auto real = resolved(path);
    if (!clean || *clean != name || !real || !inside(*real, *snap_real) || ::lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size < 1) {
      cand.complete = false;
      continue;
    }
    if (name == "config.json") config = true;
    if (name.ends_with(".safetensors")) {
      out.Files.push_back(name);
      out.SizeBytes += st.st_size;
    }
  }
  if (out.Files.empty()) return std::nullopt;
  out.Complete = cand.complete && config;
  return out;
}

}  // namespace weight_file_source_detail

namespace wfd = weight_file_source_detail;

WeightFileSource::WeightFileSource(std::string model_cache_dir)
    : executor_(NewLocalActionExecutorWithOptions(nullptr, {.ModelCacheDir = std::move(model_cache_dir)})) {}

errs::Result<std::vector<ClusterCachedModel>> WeightFileSource::CachedModels(const ctx::Context& c) const {
  namespace fs = std::filesystem;
  std::vector<ClusterCachedModel> out;
  const std::string root = executor_->modelCacheRoot();
  const std::string manifests = mlxCacheManifestRoot(root);
  if (manifests.empty()) return out;
  auto hub = mlxHubCacheRoot(root);
  if (!hub) return errs::fail(hub.error());
  std::map<std::string, ClusterCachedModel> filed;
  auto file = [&](ClusterCachedModel m) {
    const std::string key = m.Repository + "@" + m.Revision;
    auto it = filed.find(key);
    if (it != filed.end() && !m.Complete && (it->second.Complete || it->second.Files.size() >= m.Files.size())) return;
    filed[key] = std::move(m);
  };
  auto hub_real = wfd::resolved(*hub);
  std::error_code ec;
  fs::recursive_directory_iterator it(manifests, ec);
  errs::Error stop;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (c.done()) return errs::fail(c.err());
    std::error_code sec;
    if (it->is_symlink(sec) || it->is_directory(sec)) continue;
    const auto ext = it->path().extension();
    if (ext != ".json" && ext != ".files") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      stop = errs::from_errno(errno, "stat");
      break;
    }
    if (st.st_size > wfd::maxCacheRecordBytes) continue;
    auto text = fileio::read_file(it->path().native(), static_cast<size_t>(wfd::maxCacheRecordBytes) + 1);
    if (!text) {
      stop = text.error();
      break;
    }
    wfd::Candidate cand;
    if (ext == ".json") {
      auto m = jsonx::decode<mlxCacheManifest>(*text);
      if (!m || (m->Version != 1 && m->Version != 2)) continue;
      cand.repository = m->Repository;
      cand.revision = m->Commit;
      for (const auto& f : m->Files) cand.names.insert(f.Path);
      cand.expected = m->FileCount;
      cand.complete = m->FileCount > 0;
      cand.manifest = true;
    } else {
      auto r = jsonx::decode<mlxPartialCacheRecord>(*text);
      if (!r || r->Version != 1) continue;
      cand.repository = r->Repository;
      cand.revision = r->Commit;
      cand.names.insert(r->Files.begin(), r->Files.end());
    }
    if (!hub_real) continue;
    if (auto m = wfd::examine(std::move(cand), *hub, *hub_real)) file(std::move(*m));
  }
  // A cache that is missing, or files removed while scanning, end the scan
  // with what was found.
  if (ec && ec != std::errc::no_such_file_or_directory) return errs::fail(errs::New(ec.message()));
  if (stop && !errs::has_errno(stop, ENOENT)) return errs::fail(stop);
  for (auto& [_, m] : filed) out.push_back(std::move(m));
  return out;
}

bool WeightFileSource::complete(std::string_view repository, std::string_view commit, std::string_view file) const {
  const std::string root = executor_->modelCacheRoot();
  if (mlxCacheManifestExists(root, repository, commit)) return true;
  auto recorded = readMLXPartialCachedFiles(root, repository, commit);
  return recorded && recorded->contains(std::string(file));
}

errs::Result<OpenedWeightFile> WeightFileSource::Open(std::string_view repository, std::string_view commit,
                                                      std::string_view file) const {
  auto repo = cleanMLXHuggingFacePath("repository", repository);
  auto rev = cleanMLXHuggingFaceRevision(commit);
  auto name = cleanMLXSnapshotFile(file);
  auto hub = mlxHubCacheRoot(executor_->modelCacheRoot());
  if (!repo || !rev || !name || !name->ends_with(".safetensors") || !hub) return errs::fail(ErrWeightFileUnknown);
  if (!complete(*repo, *rev, *name)) return errs::fail(ErrWeightFileNotComplete);
  const std::string path = *hub + "/" + mlxRepositoryDirName(*repo) + "/snapshots/" + *rev + "/" + *name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(ErrWeightFileUnknown);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errs::fail(ErrWeightFileUnknown);
  }
  return OpenedWeightFile{fd, st.st_size};
}

}  // namespace halyx::modelactions
