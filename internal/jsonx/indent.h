// Indented JSON text for files people may read (cache manifests, records).
#pragma once

#include <string>
#include <string_view>

namespace halyx::jsonx {

// Compact JSON text laid out with two-space indentation, one member or
// element per line, members in the order given; empty containers stay "{}"
// and "[]". The text must be valid compact JSON (as the writer makes it).
std::string indent(std::string_view compact);

}  // namespace halyx::jsonx
