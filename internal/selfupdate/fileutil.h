// File helpers shared by the update, restart and extraction code.
#pragma once

#include <string>

namespace halyx::selfupdate {

bool file_exists(const std::string& path);

}  // namespace halyx::selfupdate
