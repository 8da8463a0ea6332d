#include "internal/diagnosticlogs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halyx::diagnosticlogs {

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

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

errs::Result<Root> Root::open(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::fail(path_error(errno, "open", directory));
  return Root(fd);
}

void Root::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

errs::Result<struct stat> Root::safe_stat(std::string_view path) const {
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

errs::Result<std::pair<int, std::string>> Root::parent(std::string_view path) const {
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

errs::Result<int> Root::open_file(std::string_view path, int flags, mode_t mode) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  auto [dir, name] = *p;
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  if (dir != fd_) ::close(dir);
  if (fd < 0) return errs::fail(path_error(err == ELOOP ? EACCES : err, "open", path));
  return fd;
}

std::vector<Root::DirEntry> Root::list(std::string_view path, size_t max) const {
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

errs::Status Root::rename(std::string_view from, std::string_view to) const {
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

errs::Status Root::remove(std::string_view path) const {
  auto p = parent(path);
  if (!p) return errs::fail(p.error());
  int rc = ::unlinkat(p->first, p->second.c_str(), 0);
  int err = errno;
  if (p->first != fd_) ::close(p->first);
  if (rc != 0) return errs::fail(path_error(err, "remove", path));
  return {};
}

}  // namespace halyx::diagnosticlogs
