// Parallel-request advice for loaded MLX models: how many requests fit in
// the machine's GPU memory at a few context lengths, from the model's cached
// dimensions, and how the adaptive concurrency control treats the model.
// A listing never waits on the model hub: a missing entry starts one
// background fetch for the whole server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/mlx_concurrency.h"
#include "internal/domain/operational.h"
#include "internal/loadedmodels/loadedmodels.h"
#include "internal/localconcurrency/localconcurrency.h"
#include "internal/placement/fit.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::runtimemodelsapi {

inline constexpr int64_t concurrencyContext4K = 4096;
inline constexpr int64_t concurrencyContext16K = 16384;

// The adaptive concurrency control's newest state of one model.
struct AdaptiveConcurrencyState {
  int64_t EffectiveCap = 0;
  int64_t RecommendedCap = 0;
  int64_t StaticCapacity = 0;
  int64_t Ceiling = 0;
  std::string LastChange;
  std::string Reason;
  timex::Time ChangedAt;
};

// What the advice reads besides the store; each may be absent.
struct ConcurrencyAdviceDeps {
  std::shared_ptr<store::Store> Store;
  // The model dimensions cache; absent, no model has dimensions.
  std::shared_ptr<placement::DimsExtractor> Extractor;
  // The model hub's address the dimensions are cached under.
  std::string HubBaseURL = "https://huggingface.co";
  // The host's total memory in bytes; absent, the host probe's.
  std::function<int64_t(const ctx::Context&)> HostTotalMemory;
  // The automatic local concurrency; absent, the runtime supervisor's.
  std::function<localconcurrency::Auto()> AutoConcurrency;
  // The adaptive control's state of (provider id, model id); absent or
  // nullopt, the static setting stands.
  std::function<std::optional<AdaptiveConcurrencyState>(std::string_view, std::string_view)> AdaptiveStatus;
};

// The ascending context lengths worth showing.
std::vector<int64_t> concurrencyContexts(int64_t max_context, int64_t assumed_context);

domain::MLXConcurrencyRecommendation buildMLXConcurrencyRecommendation(
    const fitcalc::ModelDims& dims, uint64_t usable_memory, std::string_view ceiling_source, int64_t max_context,
    int64_t assumed_context, std::string_view context_source, int64_t current_parallel, int64_t member_count,
    std::string_view mode, bool applies_on_restart);

// (repository, revision); the repository is empty when unknown.
std::pair<std::string, std::string> mlxModelSource(const domain::Model& model);
std::string repositoryFromModel(const domain::Model& model);
// The model's maximum context; 0 when unknown.
int64_t modelMaxContext(const domain::Model& model);
domain::MLXAdaptiveConcurrency adaptiveConcurrencyReport(const std::optional<AdaptiveConcurrencyState>& state,
                                                         int64_t slots);

class ConcurrencyAdvisor {
 public:
  explicit ConcurrencyAdvisor(ConcurrencyAdviceDeps deps);
  ~ConcurrencyAdvisor();
  ConcurrencyAdvisor(const ConcurrencyAdvisor&) = delete;
  ConcurrencyAdvisor& operator=(const ConcurrencyAdvisor&) = delete;

  // The report with its loaded MLX entries advised; other entries unchanged.
  loadedmodels::Report enrichLoadedMLXRecommendations(const ctx::Context& c, loadedmodels::Report report,
                                                      const std::vector<domain::Service>& services,
                                                      const std::vector<domain::Model>& models);
  // Starts the one background fetch unless one runs; returns at once.
  void fillLoadedModelDims(const std::string& repository, const std::string& revision);
  // (usable bytes, source), computed once per process.
  std::pair<uint64_t, std::string> loadedModelMemoryCeiling(const ctx::Context& c);
  // (context length, source).
  std::pair<int64_t, std::string> loadedModelContext(const ctx::Context& c, const domain::Model& model,
                                                     int64_t max_context);
  // Ends and joins the background fetch.
  void Close();

 private:
  ConcurrencyAdviceDeps deps_;
  std::atomic<bool> dimsFill_{false};
  std::once_flag memoryOnce_;
  uint64_t usableMemory_ = 0;
  std::string memoryCeilingFrom_;
  // Last: the fetch task is gone before the members it uses.
  taskgroup::Group tasks_;
};

}  // namespace halyx::runtimemodelsapi
