// The elements of comma-separated list fields (Transfer-Encoding, Expect).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/header.h"

namespace halyx::http {

// The elements of a list field across every field of that name, in order,
// trimmed; empty elements (allowed by the list syntax) are skipped.
// "gzip, chunked" gives {"gzip", "chunked"}.
std::vector<std::string> list_elements(const Header& h, std::string_view name);

}  // namespace halyx::http
