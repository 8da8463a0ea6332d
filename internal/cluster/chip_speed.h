// Decode speed on Apple silicon is bound by memory bandwidth: each generated
// token reads the active weights once. The fixed bandwidth of each chip and
// the per-token overhead of its tier.
#pragma once

#include <cstdint>
#include <string_view>

namespace halyx::cluster {

struct ChipSpeed {
  // GB (10^9 bytes) per second.
  double BandwidthGBs = 0;
  // Fixed cost per generated token.
  double OverheadMs = 0;
};

// The chip's table entry by generation and tier ("Apple M3 Ultra"); a chip
// not in the table is judged by the machine's memory size.
ChipSpeed ChipSpeedOf(std::string_view chip, uint64_t memoryBytes);

}  // namespace halyx::cluster
