// Helpers the composer's source files share; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace halyx::routecomposer {

// A value inside a problem text: cut to 96 bytes, then double-quoted.
std::string quoteValue(std::string_view value);
// Trimmed and lower-cased: how names and ids are compared loosely.
std::string foldKey(std::string_view text);

}  // namespace halyx::routecomposer
