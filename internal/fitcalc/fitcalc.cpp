#include "internal/fitcalc/fitcalc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace halyx::fitcalc {

namespace {

constexpr uint64_t maxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > maxU64 - b ? maxU64 : a + b; }

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > maxU64 / b ? maxU64 : a * b;
}

struct GGMLType {
  std::string_view name;
  uint64_t block_values;
  uint64_t block_bytes;
};

constexpr std::array<GGMLType, 3> ggmlTypes{{{"f16", 1, 2}, {"q8_0", 32, 34}, {"q4_0", 32, 18}}};

GGMLType ggmlType(std::string_view quant) {
  for (const auto& t : ggmlTypes) {
    if (t.name == quant) return t;
  }
  return ggmlTypes[0];
}

uint64_t ggmlRowSize(uint64_t n, const GGMLType& t) {
  if (n == 0) return 0;
  if (t.block_values == 1) return saturatingMul(n, t.block_bytes);
  return saturatingMul((n - 1) / t.block_values + 1, t.block_bytes);
}

int64_t resolveKVHeads(const ModelDims& d) { return d.NKVHeads > 0 ? d.NKVHeads : d.NHeads; }

int64_t resolveHeadDim(const ModelDims& d) {
  if (d.HeadDim > 0) return d.HeadDim;
  if (d.NHeads > 0 && d.HiddenSize > 0 && d.HiddenSize % d.NHeads == 0) return d.HiddenSize / d.NHeads;
  return 0;
}

bool hybridSWA(std::string_view arch) {
  return arch == "gemma2" || arch == "gemma3" || arch == "gemma3-text" || arch == "gemma3_text";
}

uint64_t cacheBytes(const fitcalc::CompressedAttention& c, int64_t layers, int64_t ctx) {
  const int64_t window = std::min(ctx, c.Window);
  const uint64_t fixed = saturatingMul(
      saturatingMul(static_cast<uint64_t>(std::max<int64_t>(layers, 0)), static_cast<uint64_t>(std::max<int64_t>(window, 0))),
      static_cast<uint64_t>(std::max<int64_t>(c.HeadDim + c.HeadDim / 32, 0)));
  const double entry = static_cast<double>(c.HeadDim / 2 + c.HeadDim / 16) +
                       static_cast<double>(c.IndexHeadDim / 2 + c.IndexHeadDim / 32);
  double per_token = 0;
  for (int64_t s : c.KVSources) {
    if (s < 0 || s >= static_cast<int64_t>(c.Ratios.size())) continue;
    const int64_t ratio = c.Ratios[static_cast<size_t>(s)];
    if (ratio > 0) per_token += entry / static_cast<double>(ratio);
  }
  const double compressed = std::ceil(2 * per_token * static_cast<double>(ctx));
  const uint64_t part = !(compressed < 18446744073709551616.0) ? maxU64 : static_cast<uint64_t>(std::max(compressed, 0.0));
  return saturatingAdd(fixed, part);
}

uint64_t mlxQuantWeightBytes(const MLXQuantWeights& q) {
  const double b = q.Bits > 0 ? q.Bits : 4;
  const double g = q.GroupSize > 0 ? q.GroupSize : 128;
  const double n = static_cast<double>(q.NumParams);
  const double groups = n / g;
  const double total = b * n / 8 + 2 * groups + 2 * groups;
  if (!std::isfinite(total) || total >= 18446744073709551616.0) return maxU64;
  return total <= 0 ? 0 : static_cast<uint64_t>(total);
}

}  // namespace

bool IsMLA(const ModelDims& d) {
  if (d.KVLoraRank > 0) return true;
  const std::string_view a = d.Architecture;
  return a == "glm_dsa" || a == "deepseek2" || a == "deepseek_v2" || a == "deepseek_v3" || a == "deepseek_v3_mlx";
}

uint64_t KVBytes(const ModelDims& d, int64_t ctx, std::string_view kv_quant) {
  if (d.NLayers <= 0 || ctx <= 0) return 0;
  if (d.CompressedAttention && d.CompressedAttention->HeadDim > 0 && d.CompressedAttention->IndexHeadDim > 0)
    return cacheBytes(*d.CompressedAttention, d.NLayers, ctx);
  const GGMLType type = ggmlType(kv_quant);
  const uint64_t layers = static_cast<uint64_t>(d.NLayers);
  if (IsMLA(d)) {
    // One latent row per layer and token holds keys and values together.
    const uint64_t width = saturatingAdd(static_cast<uint64_t>(d.KVLoraRank > 0 ? d.KVLoraRank : 512),
                                         static_cast<uint64_t>(d.QKRopeHeadDim > 0 ? d.QKRopeHeadDim : 64));
    return saturatingMul(saturatingMul(layers, static_cast<uint64_t>(ctx)), ggmlRowSize(width, type));
  }
  const int64_t heads = resolveKVHeads(d);
  const int64_t head_dim = resolveHeadDim(d);
  if (heads <= 0 || head_dim <= 0) return 0;
  int64_t effective = ctx;
  if (d.SlidingWindow > 0 && hybridSWA(d.Architecture)) effective = std::min(ctx, d.SlidingWindow);
  const uint64_t row = ggmlRowSize(saturatingMul(static_cast<uint64_t>(heads), static_cast<uint64_t>(head_dim)), type);
  return saturatingMul(2, saturatingMul(saturatingMul(layers, static_cast<uint64_t>(effective)), row));
}

uint64_t WeightBytes(const ModelDims& d) {
  if (d.WeightSource.FileBytes != 0) return d.WeightSource.FileBytes;
  if (d.WeightSource.QuantizedMLX && d.WeightSource.QuantizedMLX->NumParams > 0)
    return mlxQuantWeightBytes(*d.WeightSource.QuantizedMLX);
  return 0;
}

uint64_t RuntimeReserveBytes(uint64_t weight_bytes) { return std::max(weight_bytes / 20, GiB); }

std::optional<ConcurrencyRecommendation> RecommendedConcurrency(const ConcurrencyRequest& r) {
  if (r.Context <= 0 || r.UsableMemoryBytes == 0) return std::nullopt;
  const uint64_t weights = WeightBytes(r.Dims);
  const uint64_t kv = KVBytes(r.Dims, r.Context, r.KVQuant);
  if (weights == 0 || kv == 0) return std::nullopt;
  ConcurrencyRecommendation out;
  out.Context = r.Context;
  out.WeightBytes = weights;
  out.KVBytesPerStream = kv;
  out.RuntimeOverheadBytes = RuntimeReserveBytes(weights);
  out.PerStreamOverheadBytes = r.PerStreamOverheadBytes > 0 ? r.PerStreamOverheadBytes : DefaultPerStreamOverheadBytes;
  out.UsableMemoryBytes = r.UsableMemoryBytes;
  const uint64_t base = saturatingAdd(weights, out.RuntimeOverheadBytes);
  const uint64_t per_stream = saturatingAdd(kv, out.PerStreamOverheadBytes);
  out.MemoryFit = 1;
  if (base < r.UsableMemoryBytes) {
    const uint64_t n = (r.UsableMemoryBytes - base) / per_stream;
    out.MemoryFit = static_cast<int64_t>(std::clamp<uint64_t>(n, 1, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }
  const int64_t cap = r.HardCap > 0 ? r.HardCap : DefaultConcurrencyHardCap;
  out.Recommended = std::min(cap, out.MemoryFit);
  out.MemberCount = r.MemberCount > 0 ? r.MemberCount : 1;
  out.Mode = r.Mode.empty() ? "local" : r.Mode;
  out.SpeedNote = "memory_only";
  return out;
}

}  // namespace halyx::fitcalc
