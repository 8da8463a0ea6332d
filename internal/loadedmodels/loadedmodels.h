// Which models each running local runtime (Ollama, llama.cpp, MLX) holds in
// memory right now, asked over the runtimes' own HTTP APIs with a short
// time-out, each runtime model joined to the catalogue model that stands for
// it. Best effort and read-only: a stopped, slow or confused runtime gets a
// status and contributes no models; the report is always returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/mlx_concurrency.h"
#include "internal/domain/operational.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::loadedmodels {

inline constexpr auto defaultProbeTimeout = std::chrono::milliseconds(500);
inline constexpr size_t maxProbeBodyBytes = size_t{256} << 10;

inline constexpr std::string_view ProbeOK = "ok";
inline constexpr std::string_view ProbeUnreachable = "unreachable";
inline constexpr std::string_view ProbeInvalidResponse = "invalid_response";

struct LoadedModel {
  std::string ServiceID;
  std::string ProviderID;
  std::string ModelID;
  std::string RuntimeModel;
  // "loaded", "loading" or "unloading".
  std::string State;
  int64_t SizeBytes = 0;
  int64_t VRAMBytes = 0;
  // UTC, whole seconds.
  std::string ExpiresAt;
  int64_t ContextLength = 0;
  std::string ContextSource;
  // MLX advice, filled by the listing route after the probe.
  std::optional<domain::MLXConcurrencyRecommendation> ConcurrencyRecommendation;
  std::optional<domain::MLXAdaptiveConcurrency> AdaptiveConcurrency;

  friend bool operator==(const LoadedModel&, const LoadedModel&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using L = LoadedModel;
    return std::make_tuple(field("serviceId", &L::ServiceID), field("providerId", &L::ProviderID, omitempty),
                           field("modelId", &L::ModelID, omitempty), field("runtimeModel", &L::RuntimeModel),
                           field("state", &L::State), field("sizeBytes", &L::SizeBytes, omitempty),
                           field("vramBytes", &L::VRAMBytes, omitempty), field("expiresAt", &L::ExpiresAt, omitempty),
                           field("contextLength", &L::ContextLength, omitempty),
                           field("contextSource", &L::ContextSource, omitempty),
                           field("concurrencyRecommendation", &L::ConcurrencyRecommendation, omitempty),
                           field("adaptiveConcurrency", &L::AdaptiveConcurrency, omitempty));
  }
};

struct ServiceProbe {
  std::string ServiceID;
  std::string Status;

  friend bool operator==(const ServiceProbe&, const ServiceProbe&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("serviceId", &ServiceProbe::ServiceID),
                           jsonx::field("status", &ServiceProbe::Status));
  }
};

struct Report {
  // Sorted by service id, then runtime model; [] when empty.
  std::vector<LoadedModel> LoadedModels;
  // One per probed service, sorted by service id; [] when empty.
  std::vector<ServiceProbe> Probes;

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("loadedModels", &Report::LoadedModels),
                           jsonx::field("probes", &Report::Probes));
  }
};

class StateProber {
 public:
  virtual ~StateProber() = default;
  // Never fails: every problem is a probe status.
  virtual Report Snapshot(const ctx::Context& c, const std::vector<domain::Service>& services,
                          const std::vector<domain::Model>& models) = 0;
};

// Builds a probe request; replaceable as a whole.
using ProbeRequestBuilder = std::function<errs::Result<httpclient::Request>(std::string method, std::string url)>;
ProbeRequestBuilder& newProbeHTTPRequest();

class Prober : public StateProber {
 public:
  // One request per probed service, bounded by timeout and maxProbeBodyBytes.
  explicit Prober(std::shared_ptr<httpclient::Doer> client, timex::Duration timeout = defaultProbeTimeout);
  Report Snapshot(const ctx::Context& c, const std::vector<domain::Service>& services,
                  const std::vector<domain::Model>& models) override;

 private:
  struct Fetched {
    std::string body;
    std::string_view status;
  };
  Fetched fetch(const ctx::Context& c, const domain::Service& service, std::string_view path);

  std::shared_ptr<httpclient::Doer> client_;
  timex::Duration timeout_;
};

std::shared_ptr<Prober> NewProber(std::shared_ptr<httpclient::Doer> client);

// Points entries a runtime reports under "@preset/<slug>" at the preset's
// target model; the given report when there is nothing to do.
Report EnrichReportWithPresets(const Report& report, const std::vector<domain::Model>& models,
                               const std::vector<domain::Preset>& presets);

// A metadata text, trimmed; empty when missing or not a text.
std::string metadataString(const boost::json::object& m, std::string_view key);
// A metadata number as a signed 64-bit integer (a float cut toward zero);
// 0 when missing, of another type or out of range.
int64_t metadataInt64(const boost::json::object& m, std::string_view key);

// Internals with fixed rules, for tests.
std::string normalizeExpiry(std::string_view raw);
// "loaded", "loading", "unloading", or empty for an unknown state.
std::string llamaCppState(std::string_view raw);
// The address of a probe path below the service's base (or the catalogue's
// default port), without a trailing "/v1".
errs::Result<std::string> serviceProbeURL(const domain::Service& service, std::string_view path);

}  // namespace halyx::loadedmodels
