// The one object behind the runtime's HTTP API: every route handler is a
// method of Server, and the server holds what the handlers need. The
// composition root fills a ServerConfig, calls NewServer and serves Handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/bounded.h"
#include "internal/httpapi/envelope.h"
#include "internal/httpapi/router.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/jobs/jobs.h"
#include "internal/providers/adapter.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"
#include "internal/usage/usage.h"

namespace halyx::httpapi {

class gatewayResolver;
class gatewayAdmission;
class gatewayPipeline;
class ServiceStartWaiter;
class gatewayMultipartHandler;
struct responseRouteFollowUp;

// Returned by Close when a telemetry writer (or a background store write of
// the frame) may still write to the store: the store must then stay open.
inline const errs::Error& ErrTelemetryShutdownIncomplete = errs::sentinel("telemetry shutdown incomplete");

// ---- routes

// The access class of a route: "", "admin", "node", "app", "gateway", "tools",
// "capabilities" or "reporter". Any other text admits nobody.
using RouteTokenAccess = std::string;

struct RouteSpec {
  std::string Method;
  std::string Path;
  bool HalyxTokenRequired = false;
  RouteTokenAccess TokenAccess;
};

// The route table: 390 entries, fixed at build time.
const std::vector<RouteSpec>& routeSpecs();

// The app access kind an app token needs for a route: "web" for the "tools"
// routes under /v1/web/, "tools" for the other "tools" routes, "inference" for
// the "gateway" routes but the two model reads, else none.
domain::AppAccess routeAppAccess(const RouteSpec& route);

// ---- authentication

// The authenticated caller, put into the request context by the route wrapper.
struct auditActor {
  domain::AuditActorType Type;
  std::string ID;
  std::string Name;
  domain::TokenRole Role;
  domain::TokenLimits Limits;
  // Lower-case hex SHA-256 of the presented secret (empty for the service token).
  std::string CredentialHash;
  std::vector<std::string> AllowedModels;
  std::vector<domain::ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
  std::vector<std::string> Labels;
  std::string AppID;
  std::vector<domain::AppAccess> AppAccess;

  friend bool operator==(const auditActor&, const auditActor&) = default;
};

// The context with the actor; unchanged for an actor without type.
ctx::Context contextWithAuditActor(const ctx::Context& c, const auditActor& actor);
// The actor in the context, or the zero actor.
auditActor auditActorFromContext(const ctx::Context& c);

inline const errs::Error& errUnauthorized = errs::sentinel("unauthorized");
inline const errs::Error& errTokenExpired = errs::sentinel("halyx token expired");
inline const errs::Error& errAppRevoked = errs::sentinel("connected app revoked");

// The credential of a revoked connected app; unwraps to errAppRevoked.
struct appRevokedError {
  std::string revokedBy;
  std::string Error() const { return errAppRevoked.message(); }
};
errs::Error newAppRevokedError(std::string revokedBy);

// The presented secret: the bearer value of Authorization, else
// X-Quav-Halyx-Token, else x-api-key; "" when none.
std::string requestHalyxToken(const http::Request& r);
// The second of exactly two white-space separated words when the first is
// "Bearer" in any case; else "".
std::string bearerToken(std::string_view value);
// A chat-session secret: longer than 9 bytes and beginning with "quav_chat_".
bool isChatSession(std::string_view token);
// Whether a role (empty: "admin") may use a route of the class.
bool tokenRoleAllowed(std::string_view role, std::string_view access);
// "admin" for the empty class, otherwise the class.
std::string effectiveRouteAccess(std::string_view access);
// True for callers whose role is not "app", for routes without kind, and for
// app callers granted the kind.
bool appAccessAllowed(std::string_view kind, const auditActor& caller);
// Lower-case hex SHA-256 of a secret.
std::string tokenHash(std::string_view secret);
// The host of the request's remote address (no port, brackets trimmed).
std::string accessRejectedSourceHost(const http::Request& r);

inline constexpr std::chrono::seconds tokenLastUsedWriteInterval{60};
inline constexpr std::chrono::seconds tokenLastUsedWriteTimeout{5};
inline constexpr std::chrono::seconds tokenTouchSettle{1};
inline constexpr size_t tokenTouchSweepThreshold = 1024;
inline constexpr std::chrono::seconds accessRejectedAggregateWindow{60};
inline constexpr size_t accessRejectedTrackedSources = 4096;
inline constexpr std::chrono::hours accessRejectedPruneInterval{1};
inline constexpr std::chrono::seconds accessRejectedPruneTimeout{10};
inline constexpr std::chrono::hours accessRejectedAuditRetention{30 * 24};

// ---- configuration

struct ServerConfig {
  // The service token; its holder is the bootstrap administrator. Empty: none.
  std::string AuthToken;
  // Default "127.0.0.1".
  std::string BindHost;
  // Default 3939.
  int BindPort = 0;
  // Allowed browser origins at start.
  std::vector<std::string> CORSAllowedOrigins;
  // Provider adapters by provider kind.
  providers::AdapterMap Adapters;
  // Cancels running jobs by id.
  std::shared_ptr<jobs::Canceller> JobCanceller;
  // Queues runtime and model actions; default: a new queue over the store.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Pace of the job event streams; default 500 ms.
  std::chrono::nanoseconds JobEventInterval{0};
  // Bound and lifetime of provider model discovery; defaults 5 s and 5 min.
  std::chrono::nanoseconds ProviderModelTimeout{0};
  std::chrono::nanoseconds ProviderModelTTL{0};
  // The service's start time; default now (kept in UTC).
  timex::Time StartedAt;
  std::chrono::nanoseconds RouteClassifierTimeout{0};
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
  std::string RuntimeDir;
  std::string ModelCacheDir;
  std::string RuntimeInstallPolicy;
  // Trailing "/" removed.
  std::string ClusterAssetBaseURL;
  // Pairing requests: lifetime (default 5 min) and most pending (default 32).
  std::chrono::nanoseconds PairingRequestTTL{0};
  int PairingRequestLimit = 0;
  std::string ImageGalleryDir;
  bool AsyncInferenceTrace = false;
  // Node join grants live this long; default 10 min.
  std::chrono::nanoseconds InferenceNodeJoinTTL{0};
  // Trimmed of white space.
  std::string InferenceNodeInstallationID;
  // Defaults 750 ms and 120 s.
  std::chrono::nanoseconds InferenceDeploymentInterval{0};
  std::chrono::nanoseconds InferenceDeploymentUnreachableGrace{0};
  std::string ControlPlaneURL;
  // Where usage events go; default: an asynchronous recorder (queue of 4096)
  // over the store's usage events, owned and closed by the server, or one
  // that drops everything when the store keeps no usage events.
  std::shared_ptr<usage::Recorder> UsageRecorder;
  // Sees every usage event after the recorder took it; may be empty.
  std::function<void(const domain::UsageEvent&)> UsageObserver;
  // Inference traces; default: a recorder over the store's traces with the
  // settings row's retention, owned and closed by the server.
  std::shared_ptr<inferencetrace::Recorder> InferenceTrace;
  // What a requested model resolves to; default: the gateway router over the
  // SQLite store (for another store, its models by id or alias).
  std::shared_ptr<gatewayResolver> GatewayResolver;
  // Admission of inference requests; default: every request is admitted.
  std::shared_ptr<gatewayAdmission> InferenceAdmission;
  // Waits for a local runtime whose start is in progress; default: no wait.
  std::shared_ptr<ServiceStartWaiter> ServiceStarts;
  // The clock of every time the server stamps or compares; default the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

// ---- browser origins

// Writes Vary, Access-Control-Allow-Origin (the value), -Allow-Methods,
// -Allow-Headers, -Expose-Headers and -Max-Age.
void writeCORSHeaders(http::ResponseWriter& w, std::string_view value);
// "OPTIONS" with a non-empty Access-Control-Request-Method.
bool isCORSPreflight(const http::Request& r);

// The settings row as read for the requests that need it.
struct GatewaySettingsSnapshot {
  std::optional<domain::SettingsOverride> settings;
  bool found = false;
  errs::Error err;
};

// Pending pairing requests: their lifetime and how many may wait at once.
struct pairingBroker {
  std::chrono::nanoseconds lifetime{0};
  int limit = 0;
  std::shared_ptr<timex::Clock> clock;
};

// ---- the server

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Never fails: every missing component gets its default or a substitute.
  static std::shared_ptr<Server> NewServer(ServerConfig cfg, std::shared_ptr<store::Store> st,
                                           std::shared_ptr<credentials::Vault> vault = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The middleware chain around the route table: request id, CORS, the JSON
  // fallback, then the routes.
  http::Handler Handler();

  // Shut-down has begun: background work of the API stops taking new work.
  // Harmless when repeated.
  void BeginShutdown();
  // Flushes and stops what the server owns and waits (within c) for its
  // background store writes. ErrTelemetryShutdownIncomplete is joined when
  // one of them may still write.
  errs::Status Close(const ctx::Context& c);

  // Background monitors of the API, started by the composition root.
  void StartInferenceHealthMonitor(const ctx::Context& c, std::chrono::nanoseconds interval = std::chrono::seconds(15));
  void StartMetricHistorySampler(const ctx::Context& c, std::chrono::nanoseconds interval = std::chrono::seconds(1));
  void StartClusterLinkWatch(const ctx::Context& c);
  void StartCapabilityChecks(const ctx::Context& c, std::chrono::nanoseconds interval = std::chrono::seconds(60));
  void SyncRouteSampling(const ctx::Context& c);
  void RefreshClusterRoutesAfterRecovery(const ctx::Context& c);
  void UpgradeClusterNetworkHelper(const ctx::Context& c);
  errs::Status StopClusterBenchmarks(const ctx::Context& c);

  // ---- live settings

  std::vector<std::string> corsAllowedOrigins() const;
  void setCORSAllowedOrigins(std::vector<std::string> origins);
  // ("*", true) when the list holds "*"; (origin, true) for a byte-equal
  // entry; ("", false) otherwise.
  std::pair<std::string, bool> allowedCORSOrigin(std::string_view origin) const;
  // The cached settings snapshot; read (and cached when the read succeeded) on first need.
  std::shared_ptr<const GatewaySettingsSnapshot> loadGatewaySettingsSnapshot(const ctx::Context& c);
  // Reads the settings row again and caches it; on a failed read the cache
  // stays as it was. For changes of the effective settings that write no row
  // (managed-settings policies).
  errs::Status refreshGatewaySettingsSnapshot(const ctx::Context& c);
  // Installs a copy of the snapshot as the cache; settings writers call it
  // after a successful write with the effective row.
  void storeGatewaySettingsSnapshot(GatewaySettingsSnapshot snapshot);

  // ---- authentication

  errs::Result<auditActor> authorize(http::Request& r);
  http::Handler requireAuth(http::Handler next, RouteTokenAccess access, domain::AppAccess kind);
  void scheduleTokenLastUsedTouch(const std::string& token_id, timex::Time now);
  errs::Status awaitTokenLastUsedTouches(const ctx::Context& c);
  void recordAccessRejected(const http::Request& r, std::string_view reason, int status);
  // (suppressed count of the previous window, write?) for a refusal key.
  std::pair<int64_t, bool> accessRejectedShouldWrite(const std::string& key, timex::Time now);
  void pruneAccessRejectedIfDue();
  errs::Status awaitAccessRejectedPrune(const ctx::Context& c);
  // Chat sessions: the parent token of a session secret, for the routes
  // sessions may use.
  errs::Result<std::optional<store::TokenAuthRecord>> chatSessionToken(const http::Request& r, std::string_view secret);
  // Why a credential hash that matches no token failed.
  errs::Error unknownCredentialError(const ctx::Context& c, std::string_view hash);
  // 401 "APP_REVOKED" or "TOKEN_EXPIRED", recorded as a refusal.
  void writeEndedCredential(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

  // ---- audit helpers

  void recordAuditEvent(const http::Request& r, std::string_view action, std::string_view resource_type,
                        std::string_view resource_id, boost::json::object metadata);
  errs::Status writeWithAuditEvent(const http::Request& r, std::string_view action, std::string_view resource_type,
                                   std::string_view resource_id, boost::json::object metadata,
                                   const store::WriteFunc& write);

  // The first model of the provider that lists an endpoint family the kind
  // does not serve: (model id, family); nullopt when there is none.
  errs::Result<std::optional<std::pair<std::string, std::string>>> firstProviderModelUnsupportedEndpoint(
      const ctx::Context& c, std::string_view provider_id, std::string_view provider_kind);

  // ---- the routes the frame answers itself, and the shared routines of the
  // families that are bound to them

  void health(http::ResponseWriter& w, http::Request& r);
  void version(http::ResponseWriter& w, http::Request& r);
  // 501 "NOT_IMPLEMENTED": the operation belongs to a part of the service
  // that this build does not contain yet.
  void notImplemented(http::ResponseWriter& w, http::Request& r);
  void closeMCPSession(http::ResponseWriter& w, http::Request& r);
  void handleGatewayRequestWithUpstreamPath(http::ResponseWriter& w, http::Request& r, std::string_view family,
                                            std::string_view upstream_path);
  void handleResponseRouteRequest(http::ResponseWriter& w, http::Request& r, std::string_view method,
                                  std::string_view path_suffix, bool delete_route_on_success);
  void chatCompletions(http::ResponseWriter& w, http::Request& r);
  void imagesGenerations(http::ResponseWriter& w, http::Request& r);
  void imagesEdits(http::ResponseWriter& w, http::Request& r);
  void audioTranscriptions(http::ResponseWriter& w, http::Request& r);
  void embeddings(http::ResponseWriter& w, http::Request& r);
  void audioSpeech(http::ResponseWriter& w, http::Request& r);
  void systemOne(http::ResponseWriter& w, http::Request& r);
  void rerank(http::ResponseWriter& w, http::Request& r);
  void responses(http::ResponseWriter& w, http::Request& r);
  void responsesInputTokens(http::ResponseWriter& w, http::Request& r);
  void responsesCompact(http::ResponseWriter& w, http::Request& r);
  void messages(http::ResponseWriter& w, http::Request& r);
  void messagesCountTokens(http::ResponseWriter& w, http::Request& r);
  void getResponse(http::ResponseWriter& w, http::Request& r);
  void deleteResponse(http::ResponseWriter& w, http::Request& r);
  void listResponseInputItems(http::ResponseWriter& w, http::Request& r);
  void cancelResponse(http::ResponseWriter& w, http::Request& r);

  using HandlerMethod = void (Server::*)(http::ResponseWriter&, http::Request&);
  // The handler method of a route; the program stops with "missing handler
  // for route <method> <path>" for an entry without one.
  http::Handler handlerForRoute(const RouteSpec& route);
  // Serves every route whose table entry names handler_name with the handler
  // of a route family held outside the server, in place of the 501 answer;
  // the route's token check stays in front of it. The composition root binds
  // these before serving. False for a name the table does not leave to
  // another family.
  bool bindFamilyHandler(std::string_view handler_name, http::Handler handler);

  // ---- read access for the composition root and tests

  const ServerConfig& config() const { return cfg_; }
  const std::string& bindHost() const { return bindHost_; }
  int bindPort() const { return bindPort_; }
  timex::Time startedAt() const { return startedAt_; }
  std::chrono::nanoseconds routeRequestBudget() const { return routeRequestBudget_; }
  std::chrono::nanoseconds routeFallbackReserve() const { return routeFallbackReserve_; }
  std::chrono::nanoseconds routeTargetAttemptTimeout() const { return routeTargetAttemptTimeout_; }
  const CountingSemaphore& routeTargetAttemptsTotal() const { return *routeTargetAttemptsTotal_; }
  const CountingSemaphore& routeTargetAttemptsPrimary() const { return *routeTargetAttemptsPrimary_; }
  std::chrono::nanoseconds jobEventInterval() const { return jobEventInterval_; }
  std::chrono::nanoseconds providerModelTimeout() const { return providerModelTO_; }
  std::chrono::nanoseconds providerModelTTL() const { return providerModelTTL_; }
  const pairingBroker& pairing() const { return pairing_; }
  int64_t inferenceTraceRetentionDays() const { return inferenceTraceRetentionDays_; }
  const Mux& mux() const { return mux_; }
  const std::shared_ptr<credentials::Vault>& vault() const { return vault_; }
  const providers::AdapterMap& adapters() const { return adapters_; }
  const std::shared_ptr<actionjobs::Queue>& actionQueue() const { return actionQueue_; }
  const std::shared_ptr<usage::Recorder>& usageRecorder() const { return usage_; }
  const std::shared_ptr<inferencetrace::Recorder>& inferenceTrace() const { return inferenceTrace_; }
  // The JSON inference road every gateway route runs.
  const std::shared_ptr<gatewayPipeline>& gateway() const { return gateway_; }

 private:
  Server() = default;
  void registerRoutes();
  // The usage recorder and trace recorder: the configured ones, else the
  // server's own over the store.
  void buildTelemetryWriters();
  // Closes the owned writers within c; false when one may still write.
  bool closeTelemetryWriters(const ctx::Context& c, std::vector<errs::Error>& failures);
  // The inference road over the server's store, vault, adapters and writers.
  void buildGatewayPipeline();
  timex::Time now() const { return clock_->now(); }

  // The store and its optional views (null when the store lacks them).
  std::shared_ptr<store::Store> store_;
  store::TokenAuthReader* tokenAuthReader_ = nullptr;
  store::AuditWriter* auditWriter_ = nullptr;
  store::AuditPruner* auditPruner_ = nullptr;

  ServerConfig cfg_;
  std::shared_ptr<timex::Clock> clock_;
  std::shared_ptr<credentials::Vault> vault_;
  std::shared_ptr<jobs::Canceller> jobs_;
  providers::AdapterMap adapters_;
  std::shared_ptr<actionjobs::Queue> actionQueue_;
  std::string bindHost_;
  int bindPort_ = 0;
  timex::Time startedAt_;
  std::string runtimeDir_;
  std::string modelCacheDir_;
  std::string runtimePolicy_;
  std::string clusterAssetBase_;
  std::string inferenceNodeInstallationID_;
  Mux mux_;
  // The bound handlers of other route families, by handler name; a slot
  // holds none until bindFamilyHandler fills it.
  using FamilyHandlerSlot = std::atomic<std::shared_ptr<const http::Handler>>;
  std::map<std::string, std::shared_ptr<FamilyHandlerSlot>, std::less<>> familyHandlers_;

  mutable std::shared_mutex corsMu_;
  std::vector<std::string> corsOrigins_;
  std::atomic<std::shared_ptr<const GatewaySettingsSnapshot>> gatewaySettings_;

  std::chrono::nanoseconds routeRequestBudget_{0};
  std::chrono::nanoseconds routeFallbackReserve_{0};
  std::chrono::nanoseconds routeTargetAttemptTimeout_{0};
  std::unique_ptr<CountingSemaphore> routeTargetAttemptsTotal_;
  std::unique_ptr<CountingSemaphore> routeTargetAttemptsPrimary_;
  std::chrono::nanoseconds queueKeepAliveDelay_{0};
  std::chrono::nanoseconds queueKeepAliveInterval_{0};
  std::chrono::nanoseconds jobEventInterval_{0};
  std::chrono::nanoseconds providerModelTO_{0};
  std::chrono::nanoseconds providerModelTTL_{0};
  std::chrono::nanoseconds inferenceNodeJoinTTL_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeWindow_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeInitialDelay_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeMaxDelay_{0};
  std::chrono::nanoseconds inferenceDeploymentInterval_{0};
  std::chrono::nanoseconds inferenceDeploymentUnreachableGrace_{0};
  int64_t inferenceTraceRetentionDays_ = 0;
  int64_t multipartMaxBytes_ = 0;
  std::unique_ptr<CountingSemaphore> multipartUploads_;
  pairingBroker pairing_;

  // Telemetry writers; the owned ones are closed by Close.
  std::shared_ptr<usage::Recorder> usage_;
  std::shared_ptr<usage::AsyncRecorder> ownedUsageRecorder_;
  std::shared_ptr<inferencetrace::Recorder> inferenceTrace_;
  std::shared_ptr<inferencetrace::Recorder> ownedInferenceTrace_;
  std::shared_ptr<gatewayPipeline> gateway_;
  // The multipart uploads and the stored-response routes beside the road.
  std::shared_ptr<gatewayMultipartHandler> multipart_;
  std::shared_ptr<const responseRouteFollowUp> responseRoutes_;

  // Last-used writes and refusal records. Their background tasks hold this
  // state (and the store) themselves, so a task that outlives a shut-down
  // wait never touches a destroyed server.
  struct TokenTouchState {
    bool inFlight = false;
    errs::Error err;
    timex::Time completedAt;
  };
  struct AccessRejectedWindow {
    timex::Time windowStart;
    int64_t suppressed = 0;
  };
  struct AuthBookkeeping {
    std::mutex tokenTouchMu;
    std::map<std::string, TokenTouchState, std::less<>> tokenTouches;
    WaitGroup tokenTouchWait;
    bool tokenTouchClosed = false;
    std::mutex accessRejectedMu;
    std::map<std::string, AccessRejectedWindow, std::less<>> accessRejectedWindows;
    timex::Time accessRejectedLastPruneAt;
    WaitGroup accessRejectedPruneWait;
    bool accessRejectedPruneClosed = false;
  };
  std::shared_ptr<AuthBookkeeping> auth_ = std::make_shared<AuthBookkeeping>();
};

}  // namespace halyx::httpapi
