// Pieces shared by the fleet usage files of the store.
#pragma once

#include <cstdint>

#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore::fleetinternal {

// Two's-complement addition: sums wrap like the counters they total.
inline int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace halyx::telemetrystore::fleetinternal
