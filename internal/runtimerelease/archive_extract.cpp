#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/runtimerelease/archive.h"
#include "internal/runtimerelease/archive_walk.h"
#include "internal/runtimerelease/errors.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimerelease {

namespace {

constexpr mode_t releaseArchiveDirectoryMode = 0755;
constexpr mode_t releaseArchiveFileMode = 0644;
constexpr mode_t releaseArchiveExecutableMode = 0755;

struct ReleaseArchivePlanIndex {
  std::map<std::string, ReleaseArchiveEntry, std::less<>> entries;
  std::string executablePath;
};

errs::Status validatePlannedArchiveEntry(const ReleaseArchiveEntry& e) {
  auto path = cleanArchiveEntryPath(e.Path);
  if (!path) return errs::fail(archiveError("plan.entries.path", path.error().message()));
  if (*path != e.Path) return errs::fail(archiveError("plan.entries.path", "must be normalized"));
  if (e.SizeBytes < 0) return errs::fail(archiveError("plan.entries.sizeBytes", "must be zero or positive"));
  if (e.Directory && e.Executable) {
    return errs::fail(archiveError("plan.entries", "directory must not also be executable"));
  }
  if (!e.Symlink) {
    if (!e.LinkTarget.empty()) {
      return errs::fail(archiveError("plan.entries.linkTarget", "must be empty for non-symlink entries"));
    }
    return {};
  }
  if (e.Directory) return errs::fail(archiveError("plan.entries", "symlink must not also be a directory"));
  if (e.Executable) return errs::fail(archiveError("plan.entries", "symlink must not also be executable"));
  if (e.SizeBytes != 0) return errs::fail(archiveError("plan.entries.sizeBytes", "symlink size must be zero"));
  if (auto target = cleanArchiveSymlinkTarget(e.LinkTarget); !target) {
    return errs::fail(archiveError("plan.entries.linkTarget", target.error().message()));
  }
  return {};
}

errs::Result<ReleaseArchivePlanIndex> newReleaseArchivePlanIndex(const ReleaseArchivePlan& plan,
                                                                 const std::string& expected) {
  if (plan.Entries.empty()) return errs::fail(archiveError("plan.entries", "must include archive entries"));
  if (plan.Executable.Path != expected) {
    return errs::fail(archiveError("plan.executablePath", "must match artifact executablePath"));
  }
  if (plan.Executable.Directory) {
    return errs::fail(archiveError("plan.executablePath", "must point to a file inside the archive"));
  }
  if (plan.Executable.Symlink) {
    return errs::fail(archiveError("plan.executablePath", "must point to a regular file inside the archive"));
  }
  ReleaseArchivePlanIndex index;
  index.executablePath = plan.Executable.Path;
  bool found = false;
  for (const auto& e : plan.Entries) {
    if (auto st = validatePlannedArchiveEntry(e); !st) return errs::fail(st.error());
    if (!index.entries.emplace(e.Path, e).second) {
      return errs::fail(archiveError("plan.entries", "duplicate path " + e.Path));
    }
    if (e.Path == index.executablePath) {
      if (e.Directory || e.Symlink || e.SizeBytes != plan.Executable.SizeBytes) {
        return errs::fail(archiveError("plan.executablePath", "must match an archive file entry"));
      }
      found = true;
    }
  }
  if (!found) return errs::fail(archiveError("plan.executablePath", "was not found in plan entries"));
  for (const auto& e : plan.Entries) {
    if (e.Symlink && !index.entries.contains(symlinkArchiveTargetPath(e))) {
      return errs::fail(archiveError("plan.entries.linkTarget", "must reference another planned entry"));
    }
  }
  return index;
}

errs::Result<std::string> prepareReleaseArchiveDestination(std::string_view destination) {
  auto trimmed = textfmt::trim_space(destination);
  if (trimmed.empty()) return errs::fail(archiveError("destination", "must be set"));
  std::string root = config::clean_path(trimmed);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return errs::fail(errs::wrap(errs::from_errno(errno, "lstat " + root), "inspect runtime release archive destination"));
  }
  if (!S_ISDIR(st.st_mode)) return errs::fail(archiveError("destination", "must be an empty real directory"));
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    return errs::fail(errs::wrap(errs::from_errno(errno, "open " + root), "read runtime release archive destination"));
  }
  bool empty = true;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  int read_errno = errno;
  ::closedir(d);
  if (empty && read_errno != 0) {
    return errs::fail(errs::wrap(errs::from_errno(read_errno, "readdirent " + root),
                                 "read runtime release archive destination"));
  }
  if (!empty) return errs::fail(archiveError("destination", "must be empty"));
  return root;
}

// Creates dir and its missing parents below root with mode 0755, never
// passing through a symbolic link.
errs::Status makeDirectories(const std::string& root, std::string_view rel) {
  std::string path = root;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    path += "/";
    path += part;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errs::fail(errs::from_errno(ENOTDIR, "mkdir " + path));
    } else if (errno != ENOENT) {
      return errs::fail(errs::from_errno(errno, "mkdir " + path));
    } else if (::mkdir(path.c_str(), releaseArchiveDirectoryMode) != 0 && errno != EEXIST) {
      return errs::fail(errs::from_errno(errno, "mkdir " + path));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string parentRel(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

class ReleaseArchiveExtractor {
 public:
  ReleaseArchiveExtractor(std::string root, ReleaseArchivePlanIndex index)
      : root_(std::move(root)), index_(std::move(index)) {}

  errs::Status write(const ReleaseArchiveEntry& e, Reader* content) {
    if (auto st = expect(e); !st) return st;
    auto target = archiveDestinationPath(e.Path);
    if (!target) return errs::fail(target.error());
    if (e.Directory) return writeDirectory(e, *target);
    if (e.Symlink) return writeSymlink(e, *target);
    return writeFile(e, *target, content);
  }

  errs::Status finish() const {
    if (seen_.size() != index_.entries.size()) {
      return errs::fail(archiveError("entries", "archive did not contain every path from the validated plan"));
    }
    return {};
  }

 private:
  errs::Status expect(const ReleaseArchiveEntry& e) {
    auto it = index_.entries.find(e.Path);
    if (it == index_.entries.end()) {
      return errs::fail(archiveError("entries", "path " + e.Path + " was not present in the validated plan"));
    }
    if (seen_.contains(e.Path)) return errs::fail(archiveError("entries", "duplicate path " + e.Path));
    const auto& p = it->second;
    if (p.Directory != e.Directory || p.Executable != e.Executable || p.Symlink != e.Symlink ||
        p.LinkTarget != e.LinkTarget || p.SizeBytes != e.SizeBytes) {
      return errs::fail(archiveError("entries", "path " + e.Path + " does not match the validated plan"));
    }
    seen_.insert(e.Path);
    return {};
  }

  errs::Result<std::string> archiveDestinationPath(const std::string& rel) const {
    std::string target = config::clean_path(root_ + "/" + rel);
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (target == root_ || !target.starts_with(prefix)) {
      return errs::fail(archiveError("entries.path", "must remain inside destination"));
    }
    return target;
  }

  errs::Status writeDirectory(const ReleaseArchiveEntry& e, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return errs::fail(errs::wrap(errs::from_errno(errno, "lstat " + target), "inspect runtime release archive directory"));
      }
      return makeDirectories(root_, e.Path);
    }
    if (!S_ISDIR(st.st_mode)) return errs::fail(archiveError("entries", "directory path conflicts with an existing file"));
    return {};
  }

  errs::Status makeParent(const ReleaseArchiveEntry& e) {
    std::string parent = parentRel(e.Path);
    if (parent.empty()) return {};
    if (auto st = makeDirectories(root_, parent); !st) {
      return errs::fail(errs::wrap(st.error(), "create runtime release archive parent directory"));
    }
    return {};
  }

  errs::Status writeSymlink(const ReleaseArchiveEntry& e, const std::string& target) {
    if (auto st = makeParent(e); !st) return st;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
      return errs::fail(archiveError("entries", "symlink path conflicts with an existing entry"));
    }
    if (::symlink(e.LinkTarget.c_str(), target.c_str()) != 0) {
      return errs::fail(errs::from_errno(errno, fmt::format("symlink {} {}", e.LinkTarget, target)));
    }
    return {};
  }

  errs::Status writeFile(const ReleaseArchiveEntry& e, const std::string& target, Reader* content) {
    if (auto st = makeParent(e); !st) return st;
    bool is_executable = e.Executable || e.Path == index_.executablePath;
    mode_t mode = is_executable ? releaseArchiveExecutableMode : releaseArchiveFileMode;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      return errs::fail(errs::wrap(errs::from_errno(errno, "open " + target), "create runtime release archive file"));
    }
    int64_t written = 0;
    errs::Error copy_err;
    if (content != nullptr) {
      std::string buf(256 * 1024, '\0');
      for (;;) {
        auto n = content->read(buf.data(), buf.size());
        if (!n) {
          copy_err = n.error();
          break;
        }
        if (*n == 0) break;
        // More than planned is refused before it is written.
        if (static_cast<int64_t>(*n) > e.SizeBytes - written) {
          written += static_cast<int64_t>(*n);
          break;
        }
        if (auto st = fileio::write_all(fd, std::string_view(buf.data(), *n), target); !st) {
          copy_err = st.error();
          break;
        }
        written += static_cast<int64_t>(*n);
      }
    }
    if (copy_err) {
      ::close(fd);
      return errs::fail(errs::wrap(copy_err, "write runtime release archive file"));
    }
    if (written != e.SizeBytes) {
      ::close(fd);
      return errs::fail(archiveError("entries.sizeBytes", "path " + e.Path + " did not match the validated plan"));
    }
    errs::Error close_err;
    if (::close(fd) != 0) close_err = errs::from_errno(errno, "close " + target);
    if (e.Path != index_.executablePath) {
      if (close_err) return errs::fail(close_err);
      return {};
    }
    errs::Error chmod_err;
    if (::chmod(target.c_str(), releaseArchiveExecutableMode) != 0) chmod_err = errs::from_errno(errno, "chmod " + target);
    if (auto joined = errs::join(close_err, chmod_err)) return errs::fail(joined);
    return {};
  }

  std::string root_;
  ReleaseArchivePlanIndex index_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

errs::Result<ReleaseArchiveExtraction> ExtractReleaseArchive(Reader& reader, const ReleaseArtifact& artifact,
                                                             const ReleaseArchivePlan& plan,
                                                             std::string_view destination) {
  auto exe = cleanManifestRelativePath(artifact.ExecutablePath);
  if (!exe) return errs::fail(archiveError("executablePath", exe.error().message()));
  auto index = newReleaseArchivePlanIndex(plan, *exe);
  if (!index) return errs::fail(index.error());
  auto root = prepareReleaseArchiveDestination(destination);
  if (!root) return errs::fail(root.error());
  if (auto st = checkArchiveFormat(artifact.ArchiveFormat); !st) return errs::fail(st.error());
  std::string executable = *root + "/" + index->executablePath;
  ReleaseArchiveExtractor extractor(*root, std::move(*index));
  auto st = walkReleaseArchive(reader, artifact.ArchiveFormat, true,
                               [&](const ReleaseArchiveEntry& e, Reader* content) { return extractor.write(e, content); });
  if (!st) return errs::fail(st.error());
  if (auto done = extractor.finish(); !done) return errs::fail(done.error());
  return ReleaseArchiveExtraction{plan, *root, executable};
}

}  // namespace halyx::runtimerelease
