// Background capability checks: while no user inference runs, one loaded local
// chat model at a time is asked the live capability probes, and the result is
// kept per model and per revision of its weights. The checks give way at once
// to user traffic and to quick benchmarks, and a result of earlier weights is
// never shown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/capabilitycheck/capabilitycheck.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/httpclient/client.h"
#include "internal/store/feature_interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {
class Router;
}

namespace halyx::capabilitychecks {

inline constexpr std::chrono::seconds defaultCapabilityCheckInterval{60};
inline constexpr std::chrono::milliseconds capabilityYieldPoll{200};
inline constexpr std::chrono::hours capabilityRetryAfter{1};

inline const errs::Error& ErrCapabilityCheckYield = errs::sentinel("the machine is busy");

// A model loaded in a local runtime: its model record's id (empty when none
// matched) and its served context (0 when unknown).
struct LoadedModel {
  std::string ModelID;
  int64_t ContextLength = 0;
};

// A model that may be measured on this machine: its record, its provider's
// kind, and whether it is a cluster formation.
struct Target {
  domain::Model Model;
  std::string ProviderKind;
  bool Cluster = false;
};

struct Deps {
  // Where results are kept; without it neither the checks nor
  // ModelCapabilities do anything.
  store::ModelCapabilityCheckStore* Checks = nullptr;
  std::function<errs::Result<std::vector<domain::Service>>(const ctx::Context&)> ListServices;
  std::function<errs::Result<std::vector<domain::Model>>(const ctx::Context&)> ListModels;
  // The stored services merged with the runtime catalogue.
  std::function<std::vector<domain::Service>(std::vector<domain::Service>)> MergeServices;
  // The models loaded in the local runtimes, in the prober's order; without
  // it nothing is probed.
  std::function<std::vector<LoadedModel>(const ctx::Context&, const std::vector<domain::Service>&,
                                         const std::vector<domain::Model>&)>
      LoadedModels;
  // Whether the id names a model that stays on this machine; without it
  // nothing is probed.
  std::function<std::optional<Target>(const ctx::Context&, std::string_view id)> ShareableTarget;
  // User inference requests running or queued.
  std::function<int64_t()> RequestsInFlight;
  // Sends the probes through the service's own gateway.
  httpclient::Doer* Transport = nullptr;
  std::function<timex::Time()> Now;
};

// The text that changes when a model's weights change.
std::string capabilityRevision(const domain::Model& model);
// Whether the model says it reads images.
bool capabilityClaimsVision(const Target& target);
// Whether a probe got no answer at all (as opposed to a wrong or slow one).
bool capabilityCheckUnanswered(const capabilitycheck::Result& result);
// The first of keys whose metadata value is a positive number; 0 when none.
uint64_t reportCardMetadataBytes(const boost::json::object& metadata, std::initializer_list<std::string_view> keys);

// A model that may be measured on this machine: a local model of a local
// runtime whose provider keeps data on the machine and that is not a cloud
// model of Ollama. Never fails: every failure is a no.
std::optional<Target> shareableBenchmarkTarget(gateway::Router& router, const ctx::Context& c, std::string_view id);

class Checker {
 public:
  explicit Checker(Deps deps);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the periodic checks (interval ≤ 0: every 60 s); the first run
  // comes one interval after the start. They end with c or Close.
  void StartCapabilityChecks(const ctx::Context& c, std::chrono::nanoseconds interval);
  // One check run: true when it started probing a model.
  bool runCapabilityChecks(const ctx::Context& c);
  // Cancels a probe run in flight and returns once the run has ended.
  void stopCapabilityCheck();
  // The stored result of the model whose revision still matches, or none.
  std::optional<capabilitycheck::Result> modelCapabilities(const ctx::Context& c, const domain::Model& model);

  // A quick benchmark keeps the checks off while it runs.
  void ClaimQuickBenchmark();
  void ReleaseQuickBenchmark();

  void Close();

 private:
  bool busy(int64_t own_requests) const;

  Deps deps_;
  std::mutex capabilityCheckMu_;
  std::mutex stopMu_;
  ctx::CancelFunc capabilityCheckStop_;
  // Retry key (model id, NUL, revision) to the earliest next probe; touched
  // only while capabilityCheckMu_ is held.
  std::map<std::string, timex::Time> capabilityRetryAt_;
  std::atomic<int32_t> quickBenchmarkClaims_{0};
  taskgroup::Group tasks_;
};

}  // namespace halyx::capabilitychecks
