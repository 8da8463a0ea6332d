#include "internal/fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace halyx::fileio {

errs::Result<std::string> read_fd(int fd, std::string_view name, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, fmt::format("read {}", name)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (limit != kNoLimit && out.size() > limit) return errs::fail(fmt::format("{} is larger than {} bytes", name, limit));
  }
}

errs::Result<std::string> read_file(const std::string& path, const ReadOptions& opts) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (opts.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  auto out = read_fd(fd, path, opts.limit);
  ::close(fd);
  return out;
}

errs::Result<std::string> read_file(const std::string& path, size_t limit) {
  return read_file(path, ReadOptions{.limit = limit});
}

errs::Status write_all(int fd, std::string_view data, std::string_view name) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, "write " + std::string(name)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

errs::Result<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errs::fail(errs::from_errno(errno, fmt::format("readlink {}", path)));
    // A target that fills the buffer may have been cut short: try a larger one.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

errs::Result<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return errs::fail(errs::from_errno(errno, fmt::format("realpath {}", path)));
  std::string out(r);
  std::free(r);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    std::string_view dir =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string parent_dir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string("/") : std::string(dir);
}

errs::Status make_dirs(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::fail(errs::from_errno(ENOTDIR, "mkdir " + path));
  }
  // The parent first ("a/b//" has the parent "a").
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos) {
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash > 0) {
      if (auto parent = make_dirs(path.substr(0, slash), mode); !parent) return parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errs::fail(errs::from_errno(err, "mkdir " + path));
  }
  return {};
}

namespace {

errs::Error step_error(std::string_view step, const errs::Error& cause) {
  return errs::typed(cause.message(), ReplaceStep{step}, {cause});
}

errs::Status sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + dir));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename is then as durable as they make it.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return errs::fail(errs::from_errno(err, "sync " + dir));
  return {};
}

}  // namespace

errs::Status replace_file(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = opts.temp_prefix.empty() ? "." + base + ".tmp-" : opts.temp_prefix;
  const std::string pattern = (dir == "/" ? "" : dir) + "/" + prefix + "XXXXXX";
  std::string temp = pattern;
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errs::fail(step_error("create", errs::from_errno(errno, "open " + pattern)));
  auto fail = [&](std::string_view step, const errs::Error& cause) -> errs::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return errs::fail(step_error(step, cause));
  };
  if (::fchmod(fd, opts.mode) != 0) return fail("chmod", errs::from_errno(errno, "chmod " + temp));
  if (auto st = write_all(fd, data, temp); !st) return fail("write", st.error());
  if (opts.hooks.sync) {
    if (auto st = opts.hooks.sync(fd); !st) return fail("sync", st.error());
  } else if (::fsync(fd) != 0) {
    return fail("sync", errs::from_errno(errno, "sync " + temp));
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("close", errs::from_errno(errno, "close " + temp));
  if (opts.hooks.rename) {
    if (auto st = opts.hooks.rename(temp, path); !st) return fail("rename", st.error());
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail("rename", errs::from_errno(errno, "rename " + temp + " " + path));
  }
  if (auto st = sync_folder(dir); !st) return errs::fail(step_error("sync folder", st.error()));
  return {};
}

std::string_view failed_step(const errs::Error& err) {
  const auto* step = errs::as<ReplaceStep>(err);
  return step ? step->step : std::string_view();
}

errs::Error describe_failure(const errs::Error& err, const StepTexts& texts) {
  std::string_view step = failed_step(err);
  std::string_view what = step == "create"  ? texts.create
                          : step == "chmod" ? texts.chmod
                          : step == "write" ? texts.write
                          : step == "sync"  ? texts.sync
                          : step == "close" ? texts.close
                          : step == "rename" ? texts.rename
                                             : texts.sync_folder;
  return errs::wrap(err, what);
}

}  // namespace halyx::fileio
