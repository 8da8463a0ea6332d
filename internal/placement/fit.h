// How many parallel streams of a model fit in memory: the weights, a runtime
// overhead and, per stream, the KV cache at one context length. The model's
// dimensions come from its published configuration through a cache that
// never blocks on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::placement {

// The dimensions of a model that its memory needs follow from.
struct ModelDims {
  int64_t MaxContext = 0;
  int64_t Layers = 0;
  int64_t KVHeads = 0;
  int64_t HeadDim = 0;
  // The weight files' bytes when known, else the quantised estimate.
  uint64_t FileBytes = 0;
  uint64_t EstimatedWeightBytes = 0;
};

struct ConcurrencyRequest {
  ModelDims Dims;
  int64_t Context = 0;
  // "f16", "q8_0" or "q4_0".
  std::string KVQuant;
  uint64_t UsableMemoryBytes = 0;
  uint64_t PerStreamOverheadBytes = 0;
  int64_t HardCap = 0;
  int64_t MemberCount = 0;
  // "local" when empty.
  std::string Mode;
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

// nullopt when the context or the usable memory is 0, or when the weight
// bytes or one stream's KV bytes are 0.
std::optional<ConcurrencyRecommendation> RecommendedConcurrency(const ConcurrencyRequest& request);

// The cache of model dimensions read from the model hub.
class DimsExtractor {
 public:
  virtual ~DimsExtractor() = default;
  // Fetches and caches the dimensions (or the failure).
  virtual errs::Result<ModelDims> Extract(const ctx::Context& c, std::string_view base_url,
                                          std::string_view repository, std::string_view revision,
                                          std::string_view file, std::string_view kind, uint64_t file_bytes) = 0;
  // The cached dimensions only; never fetches. A non-zero file_bytes takes
  // the place of the weight estimate.
  virtual std::optional<ModelDims> ExtractCached(std::string_view base_url, std::string_view repository,
                                                 std::string_view revision, std::string_view file,
                                                 std::string_view kind, uint64_t file_bytes) = 0;
};

}  // namespace halyx::placement
