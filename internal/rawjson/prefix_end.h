// Where the first JSON value of a text ends, for readers that only split a
// text into values: the value is scanned, not built, so no string of it is
// decoded (an element holding a large string costs no copy of it).
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::rawjson {

// parse_prefix(text, opts)->end without the tree.
errs::Result<size_t> prefix_end(std::string_view text, const Options& opts = {});

}  // namespace halyx::rawjson
