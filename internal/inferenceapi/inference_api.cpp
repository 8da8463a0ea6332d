#include "internal/inferenceapi/inference_api.h"

#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceapi/extension_hooks.h"
#include "internal/inferenceapi/intake.h"
#include "internal/inferenceapi/multipart_handler.h"
#include "internal/store/store.h"
#include "internal/usagetask/tagger.h"

namespace halyx::inferenceapi {

namespace {

constexpr int64_t kDefaultMultipartMaxBytes = 256LL << 20;

// The gateway router over a SQLite store; another store gets the plain
// lookup of models by id or alias.
std::shared_ptr<gatewayResolver> defaultResolver(const std::shared_ptr<store::Store>& st) {
  if (auto sqlite = std::dynamic_pointer_cast<store::SQLiteStore>(st)) {
    return newRouterGatewayResolver(
        gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(sqlite), gateway::RouterOptions{}));
  }
  if (st) return newStoreGatewayResolver(st);
  return nullptr;
}

}  // namespace

InferenceAPI::InferenceAPI(httpapi::Server& server, InferenceConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Store) cfg_.Store = server.store();
  if (!cfg_.Vault) cfg_.Vault = server.vault();
  if (cfg_.Adapters.empty()) cfg_.Adapters = providers::DefaultAdapters(nullptr);
  if (!cfg_.Resolver) cfg_.Resolver = defaultResolver(cfg_.Store);
  if (cfg_.MultipartMaxBytes < 1) cfg_.MultipartMaxBytes = kDefaultMultipartMaxBytes;
  routeBudget_ = inferenceext::newRouteBudgetSettings(cfg_.RouteRequestBudget, cfg_.RouteFallbackReserve,
                                                      cfg_.RouteTargetAttemptTimeout, cfg_.RouteTargetAttemptLimit,
                                                      cfg_.RouteFallbackAttemptReserve);
  // Lane and fallback calls count against one set of slots.
  routeAttempts_ = std::make_shared<inferenceext::routeTargetAttemptLimiter>(routeBudget_.attemptLimit,
                                                                             routeBudget_.fallbackAttemptReserve);

  GatewayPipelineConfig gw;
  gw.Resolver = cfg_.Resolver;
  gw.Adapters = cfg_.Adapters;
  gw.Vault = cfg_.Vault;
  gw.ServiceStarts = cfg_.ServiceStarts;
  gw.Admission = cfg_.Admission;
  gw.Usage.recorder = server.usageRecorder();
  if (auto tagger = server.taskTagger()) {
    gw.Usage.tagger = [tagger](std::string_view body, domain::UsageEvent event) {
      tagger->Submit(body, std::move(event));
    };
  }
  gw.Trace = server.inferenceTrace();
  // The server outlives this API, so its settings cache may be reached plainly.
  httpapi::Server* frame = &server;
  gw.Settings = [frame](const ctx::Context& c) { return frame->loadGatewaySettingsSnapshot(c); };
  gw.Clock = server.clock();
  gw.RouteBudget = routeBudget_;
  gw.RouteAttempts = routeAttempts_;
  gatewayExtensionParts ext{cfg_.Store,         cfg_.Resolver,  cfg_.Adapters,           cfg_.Vault,
                            cfg_.ServiceStarts, routeAttempts_, cfg_.RefusePrivacyLocked};
  gw.Hooks = newGatewayExtensionHooks(ext);
  gw.Hooks.DataProtection = cfg_.DataProtection;
  gw.Hooks.RequestStarted = cfg_.RequestStarted;
  gw.Hooks.FinalRouteDecision = cfg_.FinalRouteDecision;
  gw.Hooks.FailedRouteDecision = cfg_.FailedRouteDecision;
  gw.Hooks.DecisionFallback = cfg_.DecisionFallback;
  gw.Hooks.PresetWebSearch = cfg_.PresetWebSearch;
  responseRoutes_ = std::make_shared<const inferenceext::responseRouteFollowUp>(newResponseRouteFollowUp(ext));
  multipart_ = std::make_shared<gatewayMultipartHandler>(gatewayMultipartConfig{
      .Resolver = cfg_.Resolver,
      .Store = cfg_.Store,
      .Adapters = cfg_.Adapters,
      .Invoker = inferenceext::providerInvoker{cfg_.ServiceStarts, cfg_.Vault, cfg_.Resolver},
      .Admission = cfg_.Admission,
      .Usage = gw.Usage,
      .Settings = gw.Settings,
      .MaxBytes = cfg_.MultipartMaxBytes,
      .FinalRouteDecision = cfg_.FinalRouteDecision,
      .FailedRouteDecision = cfg_.FailedRouteDecision});
  road_ = std::make_shared<gatewayPipeline>(std::move(gw));
}

InferenceAPI::~InferenceAPI() = default;

// ---- the routes: every one runs the road (or, for stored responses, the
// follow-up call) with its endpoint family

void InferenceAPI::handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r,
                                                        std::string_view family, std::string_view upstreamPath) {
  road_->handleGatewayRequestWithUpstreamPath(w, r, family, upstreamPath);
}

void InferenceAPI::handleResponseRouteRequest(http::ResponseWriter& w, http::Request& r, std::string_view method,
                                              std::string_view pathSuffix, bool deleteRouteOnSuccess) {
  responseRoutes_->handle(w, r, method, pathSuffix, deleteRouteOnSuccess);
}

namespace {

// Runs an image handler, through the gallery capture when the caller asked
// for one.
void with_image_capture(const inferenceext::beginImageGallerySaveFunc& begin, http::ResponseWriter& w,
                        http::Request& r, const std::function<void(http::ResponseWriter&, http::Request&)>& handle) {
  std::optional<inferenceext::imageGallerySave> save;
  if (begin) save = begin(w, r);
  if (!save) return handle(w, r);
  handle(*save->writer, save->request);
  save->finish();
}

}  // namespace

void InferenceAPI::imagesGenerations(http::ResponseWriter& w, http::Request& r) {
  with_image_capture(cfg_.ImageGallerySave, w, r, [this](http::ResponseWriter& cw, http::Request& cr) {
    handleGatewayRequestWithUpstreamPath(cw, cr, "openai.images", "");
  });
}

void InferenceAPI::imagesEdits(http::ResponseWriter& w, http::Request& r) {
  if (!isMultipartRequest(r)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Image edit requests must be multipart/form-data.");
    return;
  }
  with_image_capture(cfg_.ImageGallerySave, w, r, [this](http::ResponseWriter& cw, http::Request& cr) {
    multipart_->handleGatewayMultipartRequest(cw, cr, "openai.images", "/images/edits");
  });
}
void InferenceAPI::audioTranscriptions(http::ResponseWriter& w, http::Request& r) {
  if (isMultipartRequest(r)) {
    return multipart_->handleGatewayMultipartRequest(w, r, "openai.audio_transcriptions", "");
  }
  handleGatewayRequestWithUpstreamPath(w, r, "openai.audio_transcriptions", "");
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<InferenceAPI> api) {
  auto h = [&api](void (InferenceAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  // A JSON route: the road with its endpoint family and upstream path.
  auto road = [&api](std::string_view family, std::string_view upstreamPath) -> http::Handler {
    return [api, family, upstreamPath](http::ResponseWriter& w, http::Request& r) {
      api->handleGatewayRequestWithUpstreamPath(w, r, family, upstreamPath);
    };
  };
  // A stored-response route: the follow-up call's method and path suffix.
  auto stored = [&api](std::string_view method, std::string_view pathSuffix,
                       bool deleteRouteOnSuccess) -> http::Handler {
    return [api, method, pathSuffix, deleteRouteOnSuccess](http::ResponseWriter& w, http::Request& r) {
      api->handleResponseRouteRequest(w, r, method, pathSuffix, deleteRouteOnSuccess);
    };
  };
  return {
      {"POST", "/v1/chat/completions", "gateway", road("openai.chat_completions", "")},
      {"POST", "/v1/embeddings", "gateway", road("openai.embeddings", "")},
      {"POST", "/v1/images/generations", "gateway", h(&InferenceAPI::imagesGenerations)},
      {"POST", "/v1/images/edits", "gateway", h(&InferenceAPI::imagesEdits)},
      {"POST", "/v1/audio/speech", "gateway", road("openai.audio_speech", "")},
      {"POST", "/v1/audio/transcriptions", "gateway", h(&InferenceAPI::audioTranscriptions)},
      {"POST", "/v1/systemone", "gateway", road("evaluation.systemone", "")},
      {"POST", "/v1/decisions", "gateway", road("evaluation.systemone", "")},
      {"POST", "/v1/rerank", "gateway", road("rerank.documents", "")},
      {"POST", "/v1/responses", "gateway", road("openai.responses", "")},
      {"POST", "/v1/responses/input_tokens", "gateway", road("openai.responses", "/responses/input_tokens")},
      {"POST", "/v1/responses/compact", "gateway", road("openai.responses", "/responses/compact")},
      {"GET", "/v1/responses/{id}", "gateway", stored("GET", "", false)},
      {"DELETE", "/v1/responses/{id}", "gateway", stored("DELETE", "", true)},
      {"GET", "/v1/responses/{id}/input_items", "gateway", stored("GET", "/input_items", false)},
      {"POST", "/v1/responses/{id}/cancel", "gateway", stored("POST", "/cancel", false)},
      {"POST", "/v1/messages", "gateway", road("anthropic.messages", "")},
      {"POST", "/v1/messages/count_tokens", "gateway", road("anthropic.messages", "/messages/count_tokens")},
  };
}

}  // namespace halyx::inferenceapi
