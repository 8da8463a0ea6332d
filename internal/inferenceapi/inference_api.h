// The inference routes: the fourteen inference POST routes in the OpenAI,
// Anthropic and rerank shapes and the four stored-response routes, served by
// the inference road (road.h) with its extensions. InferenceAPI builds the
// road over the frame's settings, clock and telemetry writers and the parts
// the composition root hands it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/inferenceapi/road.h"
#include "internal/inferenceext/image_capture.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/inferenceext/smart_route_budget.h"
#include "internal/inferenceext/stored_responses.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"

namespace halyx::inferenceapi {

class gatewayMultipartHandler;

struct InferenceConfig {
  // The store the road's extensions read (route packs, presets, stored
  // responses, provider records); default the server's.
  std::shared_ptr<store::Store> Store;
  // Default the server's.
  std::shared_ptr<credentials::Vault> Vault;
  // Provider adapters by provider kind; default the default adapters.
  providers::AdapterMap Adapters;
  // What a requested model resolves to; default: the gateway router over the
  // SQLite store (for another store, its models by id or alias).
  std::shared_ptr<gatewayResolver> Resolver;
  // Admission of inference requests; default: every request is admitted.
  std::shared_ptr<gatewayAdmission> Admission;
  // Waits for a local runtime whose start is in progress; default: no wait.
  std::shared_ptr<providers::ServiceStartWaiter> ServiceStarts;
  // Time budget of a preset or Smart Route request; default 60 s.
  std::chrono::nanoseconds RouteRequestBudget{0};
  // Part of the budget kept for the fallback; default 15 s, never above the budget.
  std::chrono::nanoseconds RouteFallbackReserve{0};
  // Bound of one target attempt; default 45 s.
  std::chrono::nanoseconds RouteTargetAttemptTimeout{0};
  // Concurrent target attempts in all; default 128.
  int64_t RouteTargetAttemptLimit = 0;
  // Attempts kept for fallbacks; default 32, never above the limit minus 1.
  int64_t RouteFallbackAttemptReserve = 0;
  // Most a multipart request may hold; default 256 MiB.
  int64_t MultipartMaxBytes = 0;
  // Data protection of resolved requests; absent: none.
  GatewayDataProtectionStep DataProtection;
  // Told when a resolved request begins; its answer runs when the request ends.
  std::function<std::function<void()>(const gateway::Resolution&)> RequestStarted;
  // The live view's reports of Smart Route decisions; absent: none.
  decltype(GatewayPipelineHooks::FinalRouteDecision) FinalRouteDecision;
  decltype(GatewayPipelineHooks::FailedRouteDecision) FailedRouteDecision;
  // Refuses a route pack fallback that would take a conversation locked to
  // this machine off it; absent: no fallback is refused for that.
  std::function<bool(http::ResponseWriter&, const http::Request&, const gateway::Resolution& primary,
                     const gateway::Resolution& retarget)>
      RefusePrivacyLocked;
  // Serves requests to decision presets with fallback models; absent: such
  // requests are served by the preset's model alone.
  decltype(GatewayPipelineHooks::DecisionFallback) DecisionFallback;
  // Presets with web search on answer through the web tool loop.
  decltype(GatewayPipelineHooks::PresetWebSearch) PresetWebSearch;
  // Starts the capture of image requests whose caller asked to keep the
  // images; absent: no image is kept.
  inferenceext::beginImageGallerySaveFunc ImageGallerySave;
};

class InferenceAPI {
 public:
  // server provides the settings snapshot, the clock and the telemetry
  // writers; it must outlive this object.
  InferenceAPI(httpapi::Server& server, InferenceConfig cfg);
  ~InferenceAPI();

  // The two routes that also take multipart bodies; the others are the road
  // or the stored-response call below, bound in the route table.
  void imagesGenerations(http::ResponseWriter& w, http::Request& r);
  void imagesEdits(http::ResponseWriter& w, http::Request& r);
  void audioTranscriptions(http::ResponseWriter& w, http::Request& r);

  // The road of every JSON inference request, with its endpoint family.
  void handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r, std::string_view family,
                                            std::string_view upstreamPath);
  // The stored-response routes (get, delete, input items, cancel).
  void handleResponseRouteRequest(http::ResponseWriter& w, http::Request& r, std::string_view method,
                                  std::string_view pathSuffix, bool deleteRouteOnSuccess);

  // The configuration with its defaults filled in.
  const InferenceConfig& config() const { return cfg_; }
  const inferenceext::routeBudgetSettings& routeBudget() const { return routeBudget_; }
  const std::shared_ptr<inferenceext::routeTargetAttemptLimiter>& routeAttempts() const { return routeAttempts_; }
  const std::shared_ptr<gatewayPipeline>& road() const { return road_; }

 private:
  InferenceConfig cfg_;
  inferenceext::routeBudgetSettings routeBudget_;
  std::shared_ptr<inferenceext::routeTargetAttemptLimiter> routeAttempts_;
  std::shared_ptr<gatewayPipeline> road_;
  // The multipart uploads and the stored-response routes beside the road.
  std::shared_ptr<gatewayMultipartHandler> multipart_;
  std::shared_ptr<const inferenceext::responseRouteFollowUp> responseRoutes_;
};

// The inference routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<InferenceAPI> api);

}  // namespace halyx::inferenceapi
