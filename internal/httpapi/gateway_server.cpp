// The server's side of the JSON inference road: the pipeline built over the
// server's own parts, and the route handlers that enter it.
#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/envelope.h"
#include "internal/httpapi/extension_hooks.h"
#include "internal/httpapi/gateway_pipeline.h"
#include "internal/httpapi/multipart_handler.h"
#include "internal/httpapi/server.h"
#include "internal/store/store.h"

namespace halyx::httpapi {

void Server::buildGatewayPipeline() {
  GatewayPipelineConfig gw;
  gw.Resolver = cfg_.GatewayResolver;
  if (!gw.Resolver) {
    // The gateway router over the SQLite store; another store gets the plain
    // lookup of models by id or alias.
    if (auto sqlite = std::dynamic_pointer_cast<store::SQLiteStore>(store_)) {
      gw.Resolver = newRouterGatewayResolver(
          gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(sqlite), gateway::RouterOptions{}));
    } else if (store_) {
      gw.Resolver = newStoreGatewayResolver(store_);
    }
  }
  gw.Adapters = adapters_;
  gw.Vault = vault_;
  gw.ServiceStarts = cfg_.ServiceStarts;
  gw.Admission = cfg_.InferenceAdmission;
  gw.Usage.recorder = usage_;
  gw.Trace = inferenceTrace_;
  // The pipeline lives and dies with the server, so the settings cache may
  // be reached through it plainly.
  Server* self = this;
  gw.Settings = [self](const ctx::Context& c) { return self->loadGatewaySettingsSnapshot(c); };
  gw.Clock = clock_;
  auto budget = newRouteBudgetSettings(cfg_.RouteRequestBudget, cfg_.RouteFallbackReserve,
                                       cfg_.RouteTargetAttemptTimeout, cfg_.RouteTargetAttemptLimit,
                                       cfg_.RouteFallbackAttemptReserve);
  // Lane and fallback calls count against one set of slots.
  auto attempts = std::make_shared<routeTargetAttemptLimiter>(budget.attemptLimit, budget.fallbackAttemptReserve);
  gw.RouteBudget = budget;
  gw.RouteAttempts = attempts;
  gatewayExtensionParts ext{store_, gw.Resolver, adapters_, vault_, cfg_.ServiceStarts, attempts};
  gw.Hooks = newGatewayExtensionHooks(ext);
  responseRoutes_ = std::make_shared<const responseRouteFollowUp>(newResponseRouteFollowUp(ext));
  multipart_ = std::make_shared<gatewayMultipartHandler>(gatewayMultipartConfig{
      .Resolver = gw.Resolver, .Store = store_, .Adapters = adapters_,
      .Invoker = providerInvoker{cfg_.ServiceStarts, vault_, gw.Resolver}, .Admission = gw.Admission,
      .Usage = gw.Usage, .Settings = gw.Settings, .MaxBytes = multipartMaxBytes_});
  gateway_ = std::make_shared<gatewayPipeline>(std::move(gw));
}

void Server::handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r, std::string_view family,
                                                  std::string_view upstream_path) {
  gateway_->handleGatewayRequestWithUpstreamPath(w, r, family, upstream_path);
}

void Server::imagesGenerations(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.images", "");
}

void Server::imagesEdits(http::ResponseWriter& w, http::Request& r) {
  if (isMultipartRequest(r)) return multipart_->handleGatewayMultipartRequest(w, r, "openai.images", "/images/edits");
  writeAPIError(w, &r, 400, "INVALID_REQUEST", "Image edit requests must be multipart/form-data.");
}

void Server::audioTranscriptions(http::ResponseWriter& w, http::Request& r) {
  if (isMultipartRequest(r)) {
    return multipart_->handleGatewayMultipartRequest(w, r, "openai.audio_transcriptions", "");
  }
  handleGatewayRequestWithUpstreamPath(w, r, "openai.audio_transcriptions", "");
}

}  // namespace halyx::httpapi
