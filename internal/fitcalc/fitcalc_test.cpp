#include "internal/fitcalc/fitcalc.h"

#include <gtest/gtest.h>

#include <limits>

namespace halyx::fitcalc {
namespace {

ModelDims standard() { return ModelDims{.NLayers = 32, .NHeads = 32, .NKVHeads = 8, .HeadDim = 128}; }

TEST(KVBytes, Table) {
  ModelDims mla{.Architecture = "deepseek2", .NLayers = 60, .KVLoraRank = 512, .QKRopeHeadDim = 64};
  ModelDims mla_defaults{.Architecture = "deepseek2", .NLayers = 60};
  ModelDims derived{.NLayers = 32, .NHeads = 32, .HiddenSize = 4096};
  ModelDims odd{.NLayers = 32, .NHeads = 32, .HiddenSize = 4097};
  ModelDims gemma{.Architecture = "gemma3", .NLayers = 32, .NHeads = 32, .NKVHeads = 8, .HeadDim = 128,
                  .SlidingWindow = 1024};
  ModelDims llama_window = gemma;
  llama_window.Architecture = "llama";
  ModelDims compressed{.NLayers = 4,
                       .CompressedAttention = CompressedAttention{.Ratios = {0, 4, 4, 0}, .KVSources = {1, 2},
                                                                  .Window = 128, .HeadDim = 64, .IndexHeadDim = 32}};
  ModelDims huge{.NLayers = std::numeric_limits<int64_t>::max(), .NKVHeads = 1 << 20, .HeadDim = 1 << 20};
  struct Case {
    const char* name;
    ModelDims d;
    int64_t ctx;
    const char* quant;
    uint64_t want;
  } cases[] = {
      {"f16", standard(), 8192, "f16", 1073741824},
      {"q8_0", standard(), 8192, "q8_0", 570425344},
      {"q4_0", standard(), 8192, "q4_0", 301989888},
      {"unknown precision is f16", standard(), 8192, "bf16", 1073741824},
      {"empty precision is f16", standard(), 8192, "", 1073741824},
      {"no layers", ModelDims{.NHeads = 8, .HeadDim = 128}, 8192, "f16", 0},
      {"no context", standard(), 0, "f16", 0},
      {"negative context", standard(), -5, "f16", 0},
      {"latent attention", mla, 4096, "f16", 283115520},
      {"latent architecture alone", mla_defaults, 4096, "f16", 283115520},
      {"kv heads from heads, head dim from width", derived, 1, "f16", 2 * 32 * 32 * 128 * 2},
      {"width not divisible", odd, 4096, "f16", 0},
      {"gemma window caps the context", gemma, 4096, "f16", 2 * 32 * 1024 * 2048},
      {"llama ignores the window", llama_window, 4096, "f16", 2 * 32 * 4096 * 2048},
      // 4 layers x 128 window x 66 in full, then 2 x (53 / 4 x 2 sources) x 1000.
      {"compressed attention", compressed, 1000, "q4_0", 4 * 128 * 66 + 53000},
      {"saturates", huge, 1 << 20, "f16", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(KVBytes(c.d, c.ctx, c.quant), c.want) << c.name;
}

TEST(WeightBytes, FileBytesThenQuantisedEstimate) {
  ModelDims d;
  EXPECT_EQ(WeightBytes(d), 0u);
  d.WeightSource.QuantizedMLX = MLXQuantWeights{.NumParams = 7'000'000'000};
  EXPECT_EQ(WeightBytes(d), 3'718'750'000u);
  d.WeightSource.QuantizedMLX = MLXQuantWeights{.NumParams = 7'000'000'000, .Bits = 8, .GroupSize = 64};
  EXPECT_EQ(WeightBytes(d), 7'000'000'000u + 437'500'000u);
  d.WeightSource.FileBytes = 42;
  EXPECT_EQ(WeightBytes(d), 42u);
  EXPECT_EQ(RuntimeReserveBytes(20 * GiB), GiB);
  EXPECT_EQ(RuntimeReserveBytes(40 * GiB), 2 * GiB);
}

TEST(RecommendedConcurrency, MemoryDecidesUnderTheCap) {
  // 8 GiB of weights, 1 GiB of KV per stream at 8192 tokens, 24 GiB usable.
  ConcurrencyRequest r{.Dims = standard(), .Context = 8192, .KVQuant = "f16", .UsableMemoryBytes = 24 * GiB};
  r.Dims.WeightSource.FileBytes = 8 * GiB;
  auto got = RecommendedConcurrency(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MemoryFit, 14);
  EXPECT_EQ(got->Recommended, 14);
  EXPECT_EQ(got->RuntimeOverheadBytes, GiB);
  EXPECT_EQ(got->Mode, "local");
  EXPECT_EQ(got->MemberCount, 1);

  r.HardCap = 4;
  EXPECT_EQ(RecommendedConcurrency(r)->Recommended, 4);
  r.UsableMemoryBytes = 8 * GiB;  // weights and reserve do not fit: one stream
  EXPECT_EQ(RecommendedConcurrency(r)->MemoryFit, 1);

  ConcurrencyRequest none = r;
  none.Dims.WeightSource = {};
  EXPECT_FALSE(RecommendedConcurrency(none));
  none = r;
  none.Context = 0;
  EXPECT_FALSE(RecommendedConcurrency(none));
  none = r;
  none.Dims.NLayers = 0;
  EXPECT_FALSE(RecommendedConcurrency(none));
}

}  // namespace
}  // namespace halyx::fitcalc
