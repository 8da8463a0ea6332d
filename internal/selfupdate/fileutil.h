// File helpers shared by the update, restart and extraction code.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/errs/errs.h"

namespace halyx::selfupdate {

// mkdir -p: missing directories are created with mode; existing ones are kept.
errs::Status mkdir_all(const std::string& path, mode_t mode);

bool file_exists(const std::string& path);

}  // namespace halyx::selfupdate
