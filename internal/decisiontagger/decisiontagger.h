// The task model of the service's background features: whether a local
// decision model is loaded right now, and one evaluation sent straight to
// that model's provider adapter (no gateway routing, queueing or usage
// recording). Usage task tagging asks it; the target is recomputed in the
// background at most every 30 s, so readiness questions never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/decision/decision.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/loadedmodels/loadedmodels.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"
#include "internal/usagetask/decision.h"

namespace halyx::decisiontagger {

inline constexpr auto decisionTaggerRefresh = std::chrono::seconds(30);
inline constexpr size_t maxDecisionTaggerResponseBytes = 1048576;
// Bounds of a background recomputation and of the first synchronous one.
inline constexpr auto backgroundRefreshTimeout = std::chrono::seconds(10);
inline constexpr auto freshReadinessTimeout = std::chrono::seconds(3);

struct Deps {
  // Models, providers, services and the settings row (default decision model).
  std::shared_ptr<store::Store> Store;
  providers::AdapterMap Adapters;
  // Absent: no model counts as loaded, so there is never a target.
  std::shared_ptr<loadedmodels::StateProber> Prober;
  // The stored services joined with the runtime catalogue; absent: as stored.
  std::function<std::vector<domain::Service>(const std::vector<domain::Service>&)> MergeServices;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

struct Target {
  domain::Model model;
  domain::Provider provider;
};

class Tagger final : public usagetask::Evaluator {
 public:
  explicit Tagger(Deps deps);
  ~Tagger() override;
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  // (true, "decision/" + model id) while a target is known. Never blocks:
  // an outdated answer starts one background recomputation.
  std::pair<bool, std::string> Readiness();
  // As Readiness, but the very first question computes the target itself,
  // within 3 s of the caller's context.
  std::pair<bool, std::string> FreshReadiness(const ctx::Context& c);

  // One evaluation: state and questions are JSON texts (the state a text,
  // object or list; the questions an object of question id to question).
  errs::Result<decision::Result> EvaluateJSON(const ctx::Context& c, std::string_view state,
                                              std::string_view questions);
  // Usage task tagging's form: the human text and its yes/no questions.
  errs::Result<usagetask::DecisionResult> Evaluate(const ctx::Context& c, const std::string& input,
                                                   const usagetask::Questions& questions) override;

  // The loaded local decision model to ask now, the default one first.
  std::shared_ptr<const Target> localTarget(const ctx::Context& c);

  // Waits until no background recomputation runs; false when c ended first.
  bool Wait(const ctx::Context& c) { return tasks_.wait(c); }
  // Ends a running recomputation and waits for it; later ones do not start.
  void Close();

 private:
  void store(std::shared_ptr<const Target> target, bool onlyFirst);
  std::pair<bool, std::string> answer(const std::shared_ptr<const Target>& target) const;

  Deps deps_;
  std::shared_mutex mu_;
  std::shared_ptr<const Target> target_;
  timex::Time refreshed_;
  std::atomic<bool> refreshing_{false};
  // Last: its tasks use the members above.
  taskgroup::Group tasks_;
};

}  // namespace halyx::decisiontagger
