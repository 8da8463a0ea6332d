#include "internal/selfupdate/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/selfupdate/selfupdate.h"

namespace halyx::selfupdate {

errs::Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::fail(errs::from_errno(ENOTDIR, "mkdir " + path));
  }
  std::string c = clean_path(path);
  size_t slash = c.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdir_all(c.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(c.c_str(), mode) != 0 && errno != EEXIST) return errs::fail(errs::from_errno(errno, "mkdir " + c));
  return {};
}

errs::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errs::fail(errs::from_errno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halyx::selfupdate
