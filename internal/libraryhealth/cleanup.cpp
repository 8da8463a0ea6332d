// The clean-up of unused files of a managed Ollama store: only what no
// listed model needs, older than an hour, unchanged since the scan, removed
// through a handle confined to the store's folder, manifests before blobs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/libraryhealth/libraryhealth.h"
#include "internal/libraryhealth/ollama_store.h"
#include "internal/modelstorage/modelstorage.h"

namespace halyx::libraryhealth {

namespace od = ollama_detail;

namespace cleanup_detail {

// The store's folder as an open directory: every lookup and removal through
// it stays inside, whatever "..", absolute name or link lies on the way.
class Root {
 public:
  explicit Root(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Root() {
    if (fd_ >= 0) ::close(fd_);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The entry's own facts (a final link not followed), or its target's.
  bool stat(const std::string& rel, struct stat& out, bool follow) const {
    return at(rel, [&](int dir, const std::string& name) {
      return ::fstatat(dir, name.c_str(), &out, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    });
  }
  // Removes the name itself; a link goes, never its target.
  bool remove(const std::string& rel) const {
    return at(rel, [](int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0; });
  }

 private:
  template <class F>
  bool at(const std::string& rel, F&& op) const {
    if (fd_ < 0 || rel.empty() || rel.front() == '/') return false;
    int dir = fd_;
    bool owned = false;
    size_t start = 0;
    bool result = false;
    for (;;) {
      size_t slash = rel.find('/', start);
      std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part.empty() || part == "." || part == "..") break;
      if (slash == std::string::npos) {
        result = op(dir, part);
        break;
      }
      int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (owned) ::close(dir);
      if (next < 0) return false;
      dir = next;
      owned = true;
      start = slash + 1;
    }
    if (owned) ::close(dir);
    return result;
  }
  int fd_;
};

bool unchanged(const Root& root, const std::string& folder, const od::DiskFile& f, timex::Time cutoff) {
  struct stat now {};
  if (!root.stat(f.relPath, now, false)) return false;
  const timex::Time mod = od::modTimeOf(now);
  if (!f.manifestLink) {
    return S_ISREG(now.st_mode) && od::sameFile(now, f.diskInfo) && static_cast<int64_t>(now.st_size) == f.size &&
           mod == f.modTime && !mod.after(cutoff);
  }
  if (!S_ISLNK(now.st_mode) || !od::sameFile(now, f.diskInfo) || mod != f.modTime || mod.after(cutoff)) return false;
  if (f.danglingLink) return od::managedOllamaDanglingManifestLink(folder, f.absPath);
  if (!od::managedOllamaManifestLink(folder, f.absPath)) return false;
  struct stat target {};
  return root.stat(f.relPath, target, true) && od::sameFile(target, f.info) && target.st_size == f.info.st_size &&
         od::modTimeOf(target) == od::modTimeOf(f.info);
}

// The tag list as names and digests, to notice a change during the run.
std::vector<std::pair<std::string, std::string>> tagKeys(const std::vector<od::OllamaTag>& tags) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : tags)
    out.emplace_back(normalizeOllamaModelReference(od::runtimeName(t)), validOllamaDigest(t.Digest));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cleanup_detail

namespace cd = cleanup_detail;

errs::Result<CleanupResult> Scanner::RemoveUnusedFiles(const ctx::Context& c, const domain::Service& service) {
  CleanupResult result;
  result.ServiceID = service.ID;
  if (service.Kind != domain::ProviderKindOllama || od::ollamaIsExternal(service) || modelCacheDir_.empty()) {
    return errs::fail(ErrCleanupUnsupported);
  }
  auto tags = od::fetchOllamaTags(*this, c, service);
  if (tags.status != "ok") return errs::fail(ErrCleanupUnreachable);
  if (!od::ollamaTagsHaveUsableDigests(tags.tags)) return errs::fail(ErrCleanupScanFailed);
  const std::string folder = modelstorage::OllamaDir(modelCacheDir_);
  auto read = od::readOllamaFiles(*this, c, folder, tags.tags, nullptr, service);
  // Nothing goes while the library is incomplete.
  if (!read.ok || !read.issues.empty()) return errs::fail(ErrCleanupScanFailed);
  cd::Root root(folder);
  if (!root.ok()) return errs::fail(ErrCleanupScanFailed);

  const timex::Time cutoff = now_() - unusedFileMinAge;
  bool manifestRemovalIncomplete = od::hasRetainedOllamaManifest(read.files, cutoff);
  for (bool manifestPass : {true, false}) {
    if (!manifestPass && !manifestRemovalIncomplete) {
      // A model the runtime gained since the run began may need a blob that
      // looked unused: when the list changed, no blob goes this time.
      auto again = od::fetchOllamaTags(*this, c, service);
      if (again.status != "ok" || cd::tagKeys(again.tags) != cd::tagKeys(tags.tags)) manifestRemovalIncomplete = true;
    }
    for (const auto& [rel, f] : read.files) {
      if (od::isManifestPath(rel) != manifestPass || f.tracked || !od::cleanableOllamaFile(f, cutoff)) continue;
      if (c.done()) {
        // What went stays gone: the caller learns how much from the detail.
        return errs::fail(errs::typed(c.err().message(), result, {c.err()}));
      }
      if (!manifestPass && manifestRemovalIncomplete) {
        ++result.SkippedFiles;
        continue;
      }
      if (!cd::unchanged(root, folder, f, cutoff) || !root.remove(rel)) {
        ++result.SkippedFiles;
        if (manifestPass) manifestRemovalIncomplete = true;
        continue;
      }
      ++result.RemovedFiles;
      result.RemovedBytes += f.size;
    }
  }
  return result;
}

}  // namespace halyx::libraryhealth
