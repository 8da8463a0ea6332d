// The memory a model needs on one machine: its weights, the runtime's working
// reserve and the KV cache of each stream, from the model's dimensions. Pure
// arithmetic; byte counts saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::fitcalc {

inline constexpr uint64_t GiB = uint64_t{1} << 30;
inline constexpr int64_t DefaultConcurrencyHardCap = 32;
inline constexpr uint64_t DefaultPerStreamOverheadBytes = uint64_t{64} << 20;

// The weight estimate of a quantised MLX model from its parameter count.
struct MLXQuantWeights {
  int64_t NumParams = 0;
  int Bits = 0;       // 0 or less means 4
  int GroupSize = 0;  // 0 or less means 128
  bool operator==(const MLXQuantWeights&) const = default;
};

struct WeightSource {
  uint64_t FileBytes = 0;
  std::optional<MLXQuantWeights> QuantizedMLX;
  bool empty() const { return FileBytes == 0 && !QuantizedMLX; }
  bool operator==(const WeightSource&) const = default;
};

// The cache layout of attention that keeps a window of full entries plus
// compressed ones.
struct CompressedAttention {
  std::vector<int64_t> Ratios;
  std::vector<int64_t> KVSources;
  std::vector<int64_t> IndexSources;
  int64_t CandidateSource = -1;
  int64_t Window = 0;
  int64_t HeadDim = 0;
  int64_t IndexHeadDim = 0;
  bool operator==(const CompressedAttention&) const = default;
};

// A model's dimensions as its GGUF header or configuration gives them; 0 or
// a negative count means the metadata did not say.
struct ModelDims {
  std::string Architecture;
  int64_t NLayers = 0;
  int64_t NHeads = 0;
  int64_t NKVHeads = 0;  // 0: as NHeads
  int64_t HeadDim = 0;   // 0: HiddenSize / NHeads
  int64_t HiddenSize = 0;
  int64_t KVLoraRank = 0;
  int64_t QKRopeHeadDim = 0;
  int64_t SlidingWindow = 0;
  int64_t MaxContext = 0;
  int64_t IntermediateSize = 0;
  int64_t MoEIntermediateSize = 0;
  int64_t QuantGroupSize = 0;
  std::string ModelType;
  int64_t VocabSize = 0;
  bool TiedEmbeddings = false;
  int64_t QuantBits = 0;
  int64_t DenseLayers = 0;
  int64_t RoutedExperts = 0;
  int64_t SharedExperts = 0;
  int64_t ActiveExperts = 0;
  std::vector<int64_t> PipelineStarts;
  std::optional<fitcalc::CompressedAttention> CompressedAttention;
  std::map<int64_t, uint64_t> LayerExtraBytes;
  fitcalc::WeightSource WeightSource;
  bool operator==(const ModelDims&) const = default;
};

// Multi-head latent attention: a KV latent rank, or one of the latent architectures.
bool IsMLA(const ModelDims& d);
// KV-cache bytes of one stream at ctx tokens; a precision other than "f16",
// "q8_0" and "q4_0" counts as "f16".
uint64_t KVBytes(const ModelDims& d, int64_t ctx, std::string_view kv_quant);
// The weight files' bytes, else the quantised MLX estimate, else 0.
uint64_t WeightBytes(const ModelDims& d);
// A twentieth of the weights, at least 1 GiB.
uint64_t RuntimeReserveBytes(uint64_t weight_bytes);

struct ConcurrencyRequest {
  ModelDims Dims;
  int64_t Context = 0;
  std::string KVQuant;
  uint64_t UsableMemoryBytes = 0;
  uint64_t PerStreamOverheadBytes = 0;  // 0: DefaultPerStreamOverheadBytes
  int64_t HardCap = 0;                  // 0 or less: DefaultConcurrencyHardCap
  int64_t MemberCount = 0;              // 0 or less: 1
  std::string Mode;                     // empty: "local"
};

struct ConcurrencyRecommendation {
  int64_t Context = 0;
  int64_t MemoryFit = 0;
  int64_t Recommended = 0;
  uint64_t WeightBytes = 0;
  uint64_t KVBytesPerStream = 0;
  uint64_t RuntimeOverheadBytes = 0;
  uint64_t PerStreamOverheadBytes = 0;
  uint64_t UsableMemoryBytes = 0;
  int64_t MemberCount = 0;
  std::string Mode;
  std::string SpeedNote;
};

// How many parallel streams fit in memory; nullopt when the context or the
// usable memory is 0, or when the weight bytes or one stream's KV bytes are 0.
std::optional<ConcurrencyRecommendation> RecommendedConcurrency(const ConcurrencyRequest& request);

}  // namespace halyx::fitcalc
