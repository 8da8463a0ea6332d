// A directory opened as a root: every later path is resolved below it, one
// component at a time, and never through a symbolic link, so no path can lead
// outside it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::diagnosticlogs {

class Root {
 public:
  Root() = default;
  ~Root() { close(); }
  Root(Root&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Root& operator=(Root&& o) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  static errs::Result<Root> open(const std::string& directory);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Looks at a relative path ("a/b/c") without following links: each leading
  // part in turn; a symbolic link at any level is permission denied.
  errs::Result<struct stat> safe_stat(std::string_view path) const;
  // Opens a file below the root; no component may be a symbolic link.
  errs::Result<int> open_file(std::string_view path, int flags, mode_t mode = 0) const;
  // Entries of a folder below the root (without "." and ".."), at most max,
  // in the order the system lists them; with a flag telling which are folders
  // (a link is not a folder).
  struct DirEntry {
    std::string name;
    bool is_dir = false;
  };
  std::vector<DirEntry> list(std::string_view path, size_t max) const;
  errs::Status rename(std::string_view from, std::string_view to) const;
  errs::Status remove(std::string_view path) const;

 private:
  explicit Root(int fd) : fd_(fd) {}
  // Opens the folder holding the last component; returns its descriptor (the
  // root's own, not to be closed, when the path has one component) and the
  // last component.
  errs::Result<std::pair<int, std::string>> parent(std::string_view path) const;
  int fd_ = -1;
};

}  // namespace halyx::diagnosticlogs
