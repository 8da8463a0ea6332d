#include "internal/fileio/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace halyx::fileio {

namespace {

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

errs::Error path_error(int code, std::string_view op, std::string_view path) {
  return errs::from_errno(code, fmt::format("{} {}", op, path));
}

bool bad_component(const std::string& c) { return c.empty() || c == "." || c == ".."; }

}  // namespace

RootedDir& RootedDir::operator=(RootedDir&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

errs::Result<RootedDir> RootedDir::open(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::fail(path_error(errno, "open", directory));
  return RootedDir(fd);
}

void RootedDir::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

errs::Result<struct stat> RootedDir::safe_stat(std::string_view path) const {
  auto parts = split(path);
  std::string prefix;
  struct stat st{};
  for (const auto& part : parts) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    if (bad_component(part)) return errs::fail(path_error(EINVAL, "lstat", path));
    if (::fstatat(fd_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errs::fail(path_error(errno, "lstat", prefix));
    if (S_ISLNK(st.st_mode)) return errs::fail(path_error(EACCES, "lstat", prefix));
  }
  return st;
}

errs::Result<std::pair<int, std::string>> RootedDir::parent(std::string_view path) const {
  auto parts = split(path);
  for (const auto& part : parts)
    if (bad_component(part)) return errs::fail(path_error(EINVAL, "open", path));
  int dir = fd_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (dir != fd_) ::close(dir);
    if (next < 0) return errs::fail(path_error(err == ELOOP ? EACCES : err, "open", path));
    dir = next;
  }
  return std::make_pair(dir, parts.back());
}

errs::Result<int> RootedDir::open_file(std::string_view path, int flags, mode_t mode) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  auto [dir, name] = *p;
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  if (dir != fd_) ::close(dir);
  if (fd < 0) return errs::fail(path_error(err == ELOOP ? EACCES : err, "open", path));
  return fd;
}

std::vector<RootedDir::DirEntry> RootedDir::list(std::string_view path, size_t max) const {
  std::vector<DirEntry> out;
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return out;
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    ::close(*fd);
    return out;
  }
  while (out.size() < max) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  return out;
}

errs::Status RootedDir::rename(std::string_view from, std::string_view to) const {
  auto a = parent(from);
  if (!a) return errs::fail(a.error());
  auto b = parent(to);
  if (!b) {
    if (a->first != fd_) ::close(a->first);
    return errs::fail(b.error());
  }
  int rc = ::renameat(a->first, a->second.c_str(), b->first, b->second.c_str());
  int err = errno;
  if (a->first != fd_) ::close(a->first);
  if (b->first != fd_) ::close(b->first);
  if (rc != 0) return errs::fail(errs::from_errno(err, fmt::format("rename {} {}", from, to)));
  return {};
}

errs::Status RootedDir::remove(std::string_view path) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  int rc = ::unlinkat(p->first, p->second.c_str(), 0);
  int err = errno;
  if (p->first != fd_) ::close(p->first);
  if (rc != 0) return errs::fail(path_error(err, "remove", path));
  return {};
}

errs::Result<struct stat> RootedDir::self_stat() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return errs::fail(errs::from_errno(errno, "fstat ."));
  return st;
}

errs::Result<struct stat> RootedDir::entry_stat(std::string_view path) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  struct stat st{};
  int rc = ::fstatat(p->first, p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  int err = errno;
  if (p->first != fd_) ::close(p->first);
  if (rc != 0) return errs::fail(path_error(err, "lstat", path));
  return st;
}

errs::Result<RootedDir> RootedDir::open_dir(std::string_view path) const {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return errs::fail(fd.error());
  return RootedDir(*fd);
}

errs::Status RootedDir::make_dir(std::string_view path, mode_t mode) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  int rc = ::mkdirat(p->first, p->second.c_str(), mode);
  int err = errno;
  if (p->first != fd_) ::close(p->first);
  if (rc != 0) return errs::fail(path_error(err, "mkdir", path));
  return {};
}

namespace {

// Empties the open folder dir and closes it; entries are removed by name
// relative to it, so nothing outside is reached.
int remove_contents(int dir) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    int err = errno;
    ::close(dir);
    return err;
  }
  int failure = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0 && failure == 0) failure = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dirfd(d), ent->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT && failure == 0) failure = errno;
      continue;
    }
    int sub = ::openat(dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (failure == 0) failure = errno;
      continue;
    }
    if (int err = remove_contents(sub); err != 0 && failure == 0) failure = err;
    if (::unlinkat(dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && failure == 0) failure = errno;
  }
  ::closedir(d);
  return failure;
}

}  // namespace

errs::Status RootedDir::remove_all(std::string_view path) const {
  auto p = parent(path);
  if (!p) {
    if (errs::has_errno(p.error(), ENOENT)) return {};
    return errs::fail(p.error());
  }
  auto [dir, name] = *p;
  int err = 0;
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    err = errno;
    if (err == EISDIR || err == EPERM) {
      err = 0;
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = errno;
      } else {
        err = remove_contents(sub);
        if (err == 0 && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
      }
    }
    if (err == ENOENT) err = 0;
  }
  if (dir != fd_) ::close(dir);
  if (err != 0) return errs::fail(path_error(err, "remove", path));
  return {};
}

}  // namespace halyx::fileio
