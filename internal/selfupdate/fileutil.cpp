#include "internal/selfupdate/fileutil.h"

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

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halyx::selfupdate
