// Quoting of values embedded in generated POSIX shell scripts.
#pragma once

#include <string>
#include <string_view>

namespace halyx::shellquote {

// The value as one single-quoted shell word: '' for the empty value, and every
// single quote inside written as '\''. Inside single quotes a POSIX shell takes
// every other character ($, backslash, newline) literally.
std::string Arg(std::string_view value);

}  // namespace halyx::shellquote
