// The local classifier: asks the router model, served by one of the local
// runtimes (MLX, llama.cpp or Ollama, in that order of preference), which lane
// of a Smart Route fits a text. It finds a ready router backend in the store
// (one resolution at a time, remembered for 2 s), waits while its runtime is
// starting, sends one non-streaming chat completion through the provider
// adapter of the runtime's kind and maps the reply back to a lane. Once the
// keep-warm loop runs it also sends every backend it finds one warm-up
// question, retried for two minutes while the runtime does not answer.
//
// It never retries a question and keeps no answers: caching, the circuit
// breaker and time limits belong to its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/catalog.h"
#include "internal/providers/adapter.h"
#include "internal/smartroute/classifier.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::smartroute {

inline constexpr std::chrono::seconds DefaultRouterWarmCheckInterval{5};
inline constexpr std::chrono::seconds routerWarmupTimeout{30};
inline constexpr std::chrono::seconds routerWarmRetryInterval{5};
inline constexpr std::chrono::seconds routerWarmRetryWindow{120};
inline constexpr std::chrono::seconds backendCacheTTL{2};
inline constexpr size_t maxClassifierResponseBytes = 16384;

// Waits while a runtime service is starting; returns at once otherwise.
class ServiceStartWaiter {
 public:
  virtual ~ServiceStartWaiter() = default;
  virtual errs::Status Wait(const ctx::Context& c, std::string_view serviceID) = 0;
};

class LocalClassifier final : public Classifier {
 public:
  // store may be null: then every question is refused as unavailable.
  LocalClassifier(std::shared_ptr<store::Reader> store, providers::AdapterMap adapters,
                  std::shared_ptr<timex::Clock> clock);
  // Stops and joins the warm-up tasks.
  ~LocalClassifier() override;

  void SetServiceStartWaiter(std::shared_ptr<ServiceStartWaiter> starts);

  errs::Result<ClassificationResult> Classify(const ctx::Context& c, const ClassificationRequest& request) override;
  // "ready" when a ready backend is found, "missing" otherwise.
  RouterModelStatus Status(const ctx::Context& c) override;
  // Turns warm-ups on, then looks for the backend at once and on every tick
  // (interval 0 or less: 5 s) until c ends.
  void KeepWarm(const ctx::Context& c, std::chrono::nanoseconds interval);
  // Ends running warm-ups and waits for them; later ones do not start.
  void Close();

 private:
  struct Backend {
    domain::Model model;
    domain::Provider provider;
    std::shared_ptr<providers::Adapter> adapter;
  };
  struct Resolution;
  struct WarmState {
    std::string identity;
    uint64_t generation = 0;
    bool warmed = false;
    bool inFlight = false;
    bool gaveUp = false;
    int64_t attempts = 0;
    timex::Time nextAttempt;
    timex::Time firstFailure;
  };
  struct Asked {
    errs::Result<ClassificationResult> result;
    bool sendFailed = false;
  };

  errs::Result<std::optional<Backend>> readyBackend(const ctx::Context& c);
  errs::Result<std::optional<Backend>> resolveBackend(const ctx::Context& c);
  errs::Status waitForStart(const ctx::Context& c, const Backend& b);
  Asked classifyOn(const ctx::Context& c, const Backend& b, const ClassificationRequest& request);
  void invalidateBackend();
  void warmLocked(const std::optional<Backend>& backend);
  void runWarmup(const ctx::Context& group, Backend backend, uint64_t generation);

  const std::shared_ptr<store::Reader> store_;
  const providers::AdapterMap adapters_;
  const std::shared_ptr<timex::Clock> clock_;
  std::shared_ptr<ServiceStartWaiter> starts_;

  std::mutex mu_;
  std::shared_ptr<Resolution> backend_;
  bool warmOnReady_ = false;
  WarmState warm_;
  // Last: warm-ups end before the state above goes away.
  taskgroup::Group warmups_;
};

// The fixed warm-up question.
ClassificationRequest routerWarmupRequest();

}  // namespace halyx::smartroute
