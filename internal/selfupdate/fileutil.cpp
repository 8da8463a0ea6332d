#include "internal/selfupdate/fileutil.h"

#include <sys/stat.h>

namespace halyx::selfupdate {

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halyx::selfupdate
