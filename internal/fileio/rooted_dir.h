// A directory opened as a root: every later path is resolved below it, one
// component at a time, and never through a symbolic link, so no path can lead
// outside it. Folders that other processes may swap or link (log folders,
// model bundles) are read and changed only through such a handle.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::fileio {

class RootedDir {
 public:
  RootedDir() = default;
  ~RootedDir() { close(); }
  RootedDir(RootedDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RootedDir& operator=(RootedDir&& o) noexcept;
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;

  static errs::Result<RootedDir> open(const std::string& directory);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // The open directory's own status (through the handle, not by name), to
  // tell whether it is still the folder a path named before it was opened.
  errs::Result<struct stat> self_stat() const;
  // Looks at a relative path ("a/b/c") without following links: each leading
  // part in turn; a symbolic link at any level is permission denied.
  errs::Result<struct stat> safe_stat(std::string_view path) const;
  // The last component's own status (a final link is reported as a link, not
  // refused); leading folders are still never followed through links.
  errs::Result<struct stat> entry_stat(std::string_view path) const;
  // Opens a file below the root; no component may be a symbolic link.
  errs::Result<int> open_file(std::string_view path, int flags, mode_t mode = 0) const;
  // Opens a folder below the root as a root of its own.
  errs::Result<RootedDir> open_dir(std::string_view path) const;
  // Creates one folder below the root (its parent must exist).
  errs::Status make_dir(std::string_view path, mode_t mode) const;
  // Entries of a folder below the root (without "." and ".."), at most max,
  // in the order the system lists them; with a flag telling which are folders
  // (a link is not a folder).
  struct DirEntry {
    std::string name;
    bool is_dir = false;
  };
  std::vector<DirEntry> list(std::string_view path, size_t max) const;
  errs::Status rename(std::string_view from, std::string_view to) const;
  // Removes one file or link (never a link's target).
  errs::Status remove(std::string_view path) const;
  // Removes a file, a link or a folder with everything below it; links inside
  // are removed, never followed. A missing entry is not an error.
  errs::Status remove_all(std::string_view path) const;

 private:
  explicit RootedDir(int fd) : fd_(fd) {}
  // Opens the folder holding the last component; returns its descriptor (the
  // root's own, not to be closed, when the path has one component) and the
  // last component.
  errs::Result<std::pair<int, std::string>> parent(std::string_view path) const;
  int fd_ = -1;
};

}  // namespace halyx::fileio
