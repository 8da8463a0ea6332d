#include "internal/placement/fit.h"

#include "internal/placement/placement.h"

namespace halyx::placement {

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

// Bytes of one K or V element, in halves of a byte.
uint64_t kvHalfBytes(std::string_view quant) {
  if (quant == "q8_0") return 2;
  if (quant == "q4_0") return 1;
  return 4;
}

}  // namespace

std::optional<ConcurrencyRecommendation> RecommendedConcurrency(const ConcurrencyRequest& r) {
  if (r.Context <= 0 || r.UsableMemoryBytes == 0) return std::nullopt;
  const uint64_t weights = r.Dims.FileBytes > 0 ? r.Dims.FileBytes : r.Dims.EstimatedWeightBytes;
  uint64_t kv = 0;
  if (r.Dims.Layers > 0 && r.Dims.KVHeads > 0 && r.Dims.HeadDim > 0) {
    // Keys and values for every layer, head and position.
    kv = 2 * static_cast<uint64_t>(r.Dims.Layers) * static_cast<uint64_t>(r.Dims.KVHeads) *
         static_cast<uint64_t>(r.Dims.HeadDim) * static_cast<uint64_t>(r.Context) * kvHalfBytes(r.KVQuant) / 2;
  }
  if (weights == 0 || kv == 0) return std::nullopt;
  ConcurrencyRecommendation out;
  out.Context = r.Context;
  out.WeightBytes = weights;
  out.KVBytesPerStream = kv;
  out.RuntimeOverheadBytes = weights / 20 > GiB ? weights / 20 : GiB;
  out.PerStreamOverheadBytes = r.PerStreamOverheadBytes > 0 ? r.PerStreamOverheadBytes : DefaultPerStreamOverheadBytes;
  out.UsableMemoryBytes = r.UsableMemoryBytes;
  const uint64_t per_stream = kv + out.PerStreamOverheadBytes;
  const uint64_t fixed = weights + out.RuntimeOverheadBytes;
  out.MemoryFit = 1;
  if (r.UsableMemoryBytes > fixed) {
    out.MemoryFit = static_cast<int64_t>((r.UsableMemoryBytes - fixed) / per_stream);
    if (out.MemoryFit < 1) out.MemoryFit = 1;
  }
  const int64_t cap = r.HardCap > 0 ? r.HardCap : DefaultConcurrencyHardCap;
  out.Recommended = std::min(cap, out.MemoryFit);
  out.MemberCount = r.MemberCount > 0 ? r.MemberCount : 1;
  out.Mode = r.Mode.empty() ? "local" : r.Mode;
  out.SpeedNote = "memory_only";
  return out;
}

}  // namespace halyx::placement
