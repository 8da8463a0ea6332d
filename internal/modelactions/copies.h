// Model copies from other machines (internal/modelcopies) under the names
// the executor has always used, and the seam of the check it makes before a
// copy starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/modelcopies/copies.h"

namespace halyx::modelactions {

using namespace modelcopies;

// The free space a copy leaves on the disk of its target folder.
inline constexpr int64_t copyDiskReserveBytes = int64_t{1} << 30;

// Free bytes of the nearest existing folder of a path and whether known;
// replaceable for tests.
using CopyDiskSpace = std::function<std::pair<uint64_t, bool>(std::string_view path)>;
CopyDiskSpace& copyDiskSpace();

}  // namespace halyx::modelactions
