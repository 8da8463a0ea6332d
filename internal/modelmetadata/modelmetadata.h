// What a model on the Hugging Face Hub looks like, learned without
// downloading it: its dimensions for the memory-fit estimate (from the first
// 256 KiB of a GGUF file or an MLX "config.json"), its safetensors index and
// the bytes of its multi-token-prediction head, the root variant of an MLX
// repository, the commit a branch points at and whether it exists.
//
// Answers are cached for the life of the process; failures are remembered
// for a while (60 s when the Hub was unreachable, 600 s for a branch, for
// good for a commit id) so a missing file is not asked for on every request.
// A failure caused by the caller's own cancellation is never remembered.
// Every read stops at its cap and closes the response instead of draining it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/fitcalc/fitcalc.h"
#include "internal/httpclient/client.h"
#include "internal/placement/fit.h"
#include "internal/timex/timex.h"

namespace halyx::modelmetadata {

inline constexpr uint64_t ggufHeaderRangeBytes = 262144;
inline constexpr std::chrono::seconds unreachableRetryAfter{60};
inline constexpr std::chrono::seconds branchFailureRetryAfter{600};
inline constexpr uint64_t maxWeightIndexBytes = 33554432;
inline constexpr uint64_t maxSafetensorsHeaderBytes = 16777216;
inline constexpr uint64_t maxFullGetBytes = 1048576;
inline constexpr uint64_t safetensorsFirstRangeBytes = 65536;
inline constexpr uint64_t indexPrefixRangeBytes = 4096;

// An HTTP status the operation does not accept.
struct RegistryStatusError {
  int status = 0;
  std::string Error() const;
};

// The weight shards at the root of an MLX repository.
struct MLXRootVariant {
  std::vector<std::string> Files;  // sorted ascending
  uint64_t WeightBytes = 0;
  // The repository's stored bytes as the Hub reports them; 0 when unknown.
  uint64_t UsedStorage = 0;
  // The repository holds bit-variant folders, so the root weights are counted by their index.
  bool Scoped = false;
};

using WeightMap = std::map<std::string, std::string>;

class Extractor : public placement::DimsExtractor {
 public:
  // clock: the system clock when null.
  explicit Extractor(std::shared_ptr<httpclient::Doer> client, std::shared_ptr<timex::Clock> clock = nullptr);

  // kind "gguf" or "mlx" (an empty file then means "config.json"); a
  // non-zero file_bytes replaces the weight source of the answer, never of
  // the cached record. Concurrent calls for one model send one request set.
  errs::Result<fitcalc::ModelDims> Extract(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                           std::string_view revision, std::string_view file, std::string_view kind,
                                           uint64_t file_bytes) override;
  // The cache only; nullopt when absent or a remembered failure.
  std::optional<fitcalc::ModelDims> ExtractCached(std::string_view base_url, std::string_view repo,
                                                  std::string_view revision, std::string_view file,
                                                  std::string_view kind, uint64_t file_bytes) override;

  // Whether the repository has "model.safetensors.index.json".
  errs::Result<bool> SupportsPipeline(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                      std::string_view revision);
  // 401, 403 and 404 answer false; only true answers are remembered.
  errs::Result<bool> RepoExists(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                std::string_view revision);
  // Tensor name to shard file; shared with the cache, read-only.
  errs::Result<std::shared_ptr<const WeightMap>> WeightIndex(const ctx::Context& c, std::string_view base_url,
                                                             std::string_view repo, std::string_view revision);
  errs::Result<uint64_t> MTPHeadBytes(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                      std::string_view revision);
  // The variant stands beside the error: Scoped and UsedStorage keep their
  // meaning when the root weights could not be verified.
  std::pair<modelmetadata::MLXRootVariant, errs::Error> MLXRootVariant(const ctx::Context& c,
                                                                       std::string_view base_url,
                                                                       std::string_view repo,
                                                                       std::string_view revision);
  errs::Result<std::string> RevisionSHA(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                        std::string_view revision);
  // Every ".safetensors" name the Hub lists, folders included, in its order.
  errs::Result<std::vector<std::string>> WeightFiles(const ctx::Context& c, std::string_view base_url,
                                                     std::string_view repo, std::string_view revision);

 private:
  struct cachedDims {
    fitcalc::ModelDims dims;
    errs::Error err;
    timex::Time retryAfter;
  };
  struct pipelineSupport {
    bool supported = false;
    errs::Error err;
    timex::Time retryAfter;
  };
  struct weightIndexResult {
    std::shared_ptr<const WeightMap> weightMap;
    errs::Error err;
    timex::Time retryAfter;
  };
  struct mtpHeadResult {
    uint64_t bytes = 0;
    errs::Error err;
    timex::Time retryAfter;
  };
  struct inFlightDims {
    bool done = false;
    fitcalc::ModelDims dims;
    errs::Error err;
    bool cacheable = false;
  };
  struct Source {
    std::string base;
    std::string repo;
    std::string revision;
  };

  errs::Result<fitcalc::ModelDims> load(const ctx::Context& c, const Source& s, std::string_view file,
                                        std::string_view kind);
  errs::Result<fitcalc::ModelDims> extractUncached(const ctx::Context& c, const Source& s, std::string_view file,
                                                   std::string_view kind);
  errs::Result<fitcalc::ModelDims> extractGGUF(const ctx::Context& c, const Source& s, std::string_view file);
  errs::Result<fitcalc::ModelDims> extractMLX(const ctx::Context& c, const Source& s, std::string_view file);
  uint64_t indexWeightBytes(const ctx::Context& c, const Source& s);
  errs::Result<WeightMap> fetchWeightIndex(const ctx::Context& c, const Source& s);
  errs::Result<uint64_t> measureMTPHead(const ctx::Context& c, const Source& s);
  bool expired(timex::Time retry_after) const;
  timex::Time failureRetryAfter(const errs::Error& err, std::string_view revision) const;

  std::shared_ptr<httpclient::Doer> client_;
  std::shared_ptr<timex::Clock> clock_;
  // Guards the tables; never held during network input or output.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, cachedDims, std::less<>> cache_;
  std::map<std::string, pipelineSupport, std::less<>> pipeline_;
  std::map<std::string, weightIndexResult, std::less<>> weightIndex_;
  std::map<std::string, mtpHeadResult, std::less<>> mtpHead_;
  std::set<std::string, std::less<>> repoOK_;
  std::map<std::string, std::shared_ptr<inFlightDims>, std::less<>> inFlight_;
};

// Exposed for tests: the cache key, the segment escape, the total of a
// Content-Range header and the bit-variant folder test.
std::string cacheKey(std::string_view base_url, std::string_view repo, std::string_view revision,
                     std::string_view file, std::string_view kind);
std::string escapePathSegment(std::string_view segment);
uint64_t contentRangeTotal(std::string_view header);
bool isMLXBitVariantDir(std::string_view name);
bool isUnreachableError(const errs::Error& err);

}  // namespace halyx::modelmetadata
