// Single-machine placement as the placement and benchmark routes see it: the
// placement profile's defaults and rules, and the seams of the planner, the
// applier and the benchmark runner, with the typed errors through which they
// report what a caller can act on. This build holds no planner, applier or
// benchmark runner for its runtimes; the routes answer that they are
// unavailable until one is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/placement.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::placement {

// The first fault of a profile: the JSON field and a snake-case code.
struct ValidationError {
  std::string Field;
  std::string Code;
  std::string Error() const { return "placement profile " + Field + ": " + Code; }
};

// A failure to gather what planning needs ("GPU_PLACEMENT_...").
struct InputError {
  std::string Code;
  std::string Field;
  std::string Text;
  std::string Error() const { return Text.empty() ? Code : Text; }
};

// A failure of applying or rolling back ("GPU_APPLY_...", "GPU_ROLLBACK_...").
struct ApplyError {
  std::string Code;
  std::string Text;
  std::string Error() const { return Text.empty() ? Code : Text; }
};

// A failure of the benchmark runner ("GPU_BENCHMARK_...").
struct BenchmarkError {
  std::string Code;
  std::string Text;
  std::string Error() const { return Text.empty() ? Code : Text; }
};

inline constexpr std::string_view ApplyReloadConfirmationRequired = "GPU_APPLY_RELOAD_CONFIRMATION_REQUIRED";
inline constexpr std::string_view ApplyInvalid = "GPU_APPLY_INVALID";
inline constexpr std::string_view BenchmarkModelNotFound = "GPU_BENCHMARK_MODEL_NOT_FOUND";

// The profile of a model that never had one saved (not yet normalised).
domain::ModelPlacementProfile DefaultProfile(std::string_view model_id);

// The object name, the trimmed model id, every empty choice at its default
// and a revision of at least 1.
domain::ModelPlacementProfile NormalizeProfile(domain::ModelPlacementProfile profile);

// The first fault of the normalised profile, as a ValidationError.
errs::Status ValidateProfile(const domain::ModelPlacementProfile& profile);

// Plans a profile of a local model: gathers the model, runtime and hardware
// facts (failing with an InputError) and plans them (failing with a
// ValidationError for a profile it cannot honour).
class Planner {
 public:
  virtual ~Planner() = default;
  virtual errs::Result<domain::ModelPlacementPlan> Plan(const ctx::Context& c,
                                                        const domain::ModelPlacementProfile& profile) = 0;
};

struct ApplyRequest {
  domain::ModelPlacementProfile Profile;
  domain::ModelPlacementPlan Plan;
  bool ConfirmReload = false;
};

struct ApplyResult {
  // The model's placement state after the attempt.
  domain::ModelPlacementState State;
  bool RolledBack = false;
};

// Applies placements; work is serialised per model and per runtime. The
// error, if any, carries an ApplyError; the result stands beside it.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual std::pair<ApplyResult, errs::Error> Apply(const ctx::Context& c, const ApplyRequest& request) = 0;
  virtual std::pair<ApplyResult, errs::Error> Rollback(const ctx::Context& c, std::string_view model_id,
                                                       bool confirm_reload) = 0;
};

struct BenchmarkRequest {
  std::string ModelID;
  std::string JobID;
  std::string Mode;
};

struct Recommendation {
  std::string Object = "quav.halyx.model_benchmark_recommendation";
  std::string ModelID;
  std::string BenchmarkID;
  std::string Candidate;
  std::string ComparisonKey;
  std::optional<domain::ModelPlacementProfile> Profile;
  double PromptSpeedup = 0;
  double GenerationSpeedup = 0;
  bool Stale = false;
  std::vector<std::string> StaleReasonCodes;
  std::string CreatedAt;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = Recommendation;
    return std::make_tuple(field("object", &R::Object), field("modelId", &R::ModelID),
                           field("benchmarkId", &R::BenchmarkID), field("candidate", &R::Candidate),
                           field("comparisonKey", &R::ComparisonKey), field("profile", &R::Profile, omitempty),
                           field("promptSpeedup", &R::PromptSpeedup), field("generationSpeedup", &R::GenerationSpeedup),
                           field("stale", &R::Stale), field("staleReasonCodes", &R::StaleReasonCodes, omitempty),
                           field("createdAt", &R::CreatedAt));
  }
};

// Benchmarks a model's placements under the model's benchmark lock; errors
// carry a BenchmarkError.
class BenchmarkRunner {
 public:
  virtual ~BenchmarkRunner() = default;
  virtual std::pair<domain::ModelBenchmark, errs::Error> Run(const ctx::Context& c,
                                                             const BenchmarkRequest& request) = 0;
  // The model's results, most recently finished first.
  virtual errs::Result<std::vector<domain::ModelBenchmark>> List(const ctx::Context& c, std::string_view model_id) = 0;
  // None when no succeeded comparable benchmark exists.
  virtual errs::Result<std::optional<Recommendation>> Recommend(const ctx::Context& c, std::string_view model_id) = 0;
};

}  // namespace halyx::placement
