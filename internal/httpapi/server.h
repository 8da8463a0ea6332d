// The frame of the runtime's HTTP API: the route table behind its middleware,
// authentication, the audit helpers and the settings every family shares.
// The API families (inference, models, control, …) live in packages of their
// own and register their handlers against the table; the composition root
// fills a ServerConfig, calls NewServer, registers each family and serves
// Handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/concurrency/bounded.h"
#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/httpapi/path_mux.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/route_table.h"
#include "internal/inferencetrace/recorder.h"
#include "internal/jobs/jobs.h"
#include "internal/store/interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"
#include "internal/usage/usage.h"

namespace halyx::usagetask {
class Evaluator;
class Tagger;
}  // namespace halyx::usagetask

namespace halyx::httpapi {

// Returned by Close when a telemetry writer (or a background store write of
// the frame) may still write to the store: the store must then stay open.
inline const errs::Error& ErrTelemetryShutdownIncomplete = errs::sentinel("telemetry shutdown incomplete");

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
  // Cancels running jobs by id.
  std::shared_ptr<jobs::Canceller> JobCanceller;
  // Queues runtime and model actions; default: a new queue over the store.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Pace of the job event streams; default 500 ms.
  std::chrono::nanoseconds JobEventInterval{0};
  // The service's start time; default now (kept in UTC).
  timex::Time StartedAt;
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
  // The local decision model that usage task tagging asks, with its
  // readiness ("decision/" and the model id while ready); absent: events are
  // tagged by the leading-instruction rules alone.
  std::shared_ptr<usagetask::Evaluator> TaskModel;
  std::function<std::pair<bool, std::string>()> TaskModelReadiness;
  // Inference traces; default: a recorder over the store's traces with the
  // settings row's retention, owned and closed by the server.
  std::shared_ptr<inferencetrace::Recorder> InferenceTrace;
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
  // Every route of the table answers 501 until a family registers it.
  static std::shared_ptr<Server> NewServer(ServerConfig cfg, std::shared_ptr<store::Store> st,
                                           std::shared_ptr<credentials::Vault> vault = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The middleware chain around the route table: request id, CORS, the JSON
  // fallback, then the routes.
  http::Handler Handler();

  // Serves the family's routes with its handlers in place of the 501 answer;
  // the route's token check stays in front. All or nothing: refused for a
  // route the table does not hold, an access class other than the table's, a
  // missing handler, or a route another registration already serves. The
  // composition root registers every family before the server serves.
  errs::Status registerRoutes(std::string_view family, std::vector<RouteRegistration> routes);
  // "METHOD /path" → the family serving it, for every registered route.
  std::map<std::string, std::string, std::less<>> registeredRoutes() const;

  // Shut-down has begun: background work of the API stops taking new work.
  // Harmless when repeated.
  void BeginShutdown();
  // Flushes and stops what the server owns and waits (within c) for its
  // background store writes. ErrTelemetryShutdownIncomplete is joined when
  // one of them may still write.
  errs::Status Close(const ctx::Context& c);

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
  // The models directory in force (the configured one until a settings change
  // names another), trimmed.
  std::string currentModelCacheDir() const;
  void setModelCacheDir(std::string_view dir);

  // ---- authentication

  errs::Result<auditActor> authorize(http::Request& r);
  http::Handler requireAuth(http::Handler next, RouteTokenAccess access, domain::AppAccess kind);
  // A stored token's authentication record as it stands now, kept in memory
  // until a token changes. The last-used time follows this server's own
  // writes of it.
  struct CachedTokenAuth;
  // Writes the token's last-used time in the background unless a write is
  // under way or just done; a successful write moves the cached record's
  // last-used time.
  void scheduleTokenLastUsedTouch(const std::string& token_id, timex::Time now,
                                  std::shared_ptr<CachedTokenAuth> cached = nullptr);
  errs::Status awaitTokenLastUsedTouches(const ctx::Context& c);
  void recordAccessRejected(const http::Request& r, std::string_view reason, int status);
  // (suppressed count of the previous window, write?) for a refusal key.
  std::pair<int64_t, bool> accessRejectedShouldWrite(const std::string& key, timex::Time now);
  void pruneAccessRejectedIfDue();
  errs::Status awaitAccessRejectedPrune(const ctx::Context& c);
  // Installs the resolver of chat and image session secrets; the access
  // routes own the sessions. Without one no session secret is accepted.
  void setChatSessionResolver(ChatSessionResolver resolver);
  // The parent token of a session secret (given by its hash), for the
  // requests the session covers; null when it resolves to nothing. Errors
  // are store errors.
  errs::Result<std::shared_ptr<CachedTokenAuth>> chatSessionToken(const http::Request& r,
                                                                  std::string_view secret_hash);
  // The stored token with this credential hash, from memory while no token
  // changed since it was read; null when none has it.
  errs::Result<std::shared_ptr<CachedTokenAuth>> lookupTokenAuth(const ctx::Context& c, const std::string& hash);
  // Installs what explains secrets no stored token has (the credentials of
  // connected apps, kept by the access routes); without one every such
  // secret is errUnauthorized.
  void setUnknownCredentialExplainer(UnknownCredentialExplainer explain);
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

  // ---- the routes the frame answers itself

  void health(http::ResponseWriter& w, http::Request& r);
  void version(http::ResponseWriter& w, http::Request& r);
  // 501 "NOT_IMPLEMENTED": the operation belongs to a family that this
  // build does not contain yet.
  void notImplemented(http::ResponseWriter& w, http::Request& r);
  void closeMCPSession(http::ResponseWriter& w, http::Request& r);

  // ---- read access for the composition root, the families and tests

  const ServerConfig& config() const { return cfg_; }
  const std::string& bindHost() const { return bindHost_; }
  int bindPort() const { return bindPort_; }
  timex::Time startedAt() const { return startedAt_; }
  std::chrono::nanoseconds jobEventInterval() const { return jobEventInterval_; }
  const pairingBroker& pairing() const { return pairing_; }
  int64_t inferenceTraceRetentionDays() const { return inferenceTraceRetentionDays_; }
  const Mux& mux() const { return mux_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<credentials::Vault>& vault() const { return vault_; }
  const std::shared_ptr<timex::Clock>& clock() const { return clock_; }
  const std::shared_ptr<actionjobs::Queue>& actionQueue() const { return actionQueue_; }
  const std::shared_ptr<usage::Recorder>& usageRecorder() const { return usage_; }
  // Tags finished chat-style usage events with a task type before they reach
  // the usage recorder.
  const std::shared_ptr<usagetask::Tagger>& taskTagger() const { return taskTagger_; }
  const std::shared_ptr<inferencetrace::Recorder>& inferenceTrace() const { return inferenceTrace_; }
  // This machine's inference-node installation identity: the configured one,
  // else the vault's (made there when missing). The first attempt runs once;
  // its identity or error is kept for the life of the server.
  errs::Result<std::string> localInferenceNodeInstallationID(const ctx::Context& c);

 private:
  Server() = default;
  // Puts every table entry on the path mux, behind its token check, with a
  // slot that a family's registration fills.
  void registerTable();
  // The frame's own routes, registered like a family's.
  void registerFrameRoutes();
  // The usage recorder and trace recorder (the configured ones, else the
  // server's own over the store) and the task tagger in front of the usage
  // recorder.
  void buildTelemetryWriters();
  // Closes the owned writers within c; false when one may still write.
  bool closeTelemetryWriters(const ctx::Context& c, std::vector<errs::Error>& failures);
  timex::Time now() const { return clock_->now(); }

  // The store and its optional views (null when the store lacks them).
  std::shared_ptr<store::Store> store_;
  store::TokenAuthReader* tokenAuthReader_ = nullptr;
  store::TokenVersioner* tokenVersioner_ = nullptr;
  store::AuditWriter* auditWriter_ = nullptr;
  store::AuditPruner* auditPruner_ = nullptr;

  ServerConfig cfg_;
  std::shared_ptr<timex::Clock> clock_;
  std::shared_ptr<credentials::Vault> vault_;
  std::shared_ptr<jobs::Canceller> jobs_;
  std::shared_ptr<actionjobs::Queue> actionQueue_;
  std::string bindHost_;
  int bindPort_ = 0;
  timex::Time startedAt_;
  std::string runtimeDir_;
  mutable std::shared_mutex modelCacheDirMu_;
  std::string modelCacheDir_;
  std::string runtimePolicy_;
  std::string clusterAssetBase_;
  std::string inferenceNodeInstallationID_;
  std::once_flag inferenceNodeIdentityOnce_;
  errs::Error inferenceNodeIdentityErr_;
  Mux mux_;

  // One slot per table entry, in table order. A request reads its slot
  // without a lock: a registration publishes a handler that lives as long
  // as the server.
  struct RouteSlot {
    const RouteSpec* spec = nullptr;
    std::atomic<const http::Handler*> handler{nullptr};
  };
  std::unique_ptr<RouteSlot[]> routeSlots_;
  std::map<std::string, size_t, std::less<>> routeSlotByKey_;
  mutable std::mutex registrationMu_;
  std::vector<std::unique_ptr<const http::Handler>> registeredHandlers_;
  std::map<std::string, std::string, std::less<>> registeredFamilies_;

  std::atomic<std::shared_ptr<const ChatSessionResolver>> chatSessions_;
  std::atomic<std::shared_ptr<const UnknownCredentialExplainer>> unknownCredentials_;

  mutable std::shared_mutex corsMu_;
  std::vector<std::string> corsOrigins_;
  std::atomic<std::shared_ptr<const GatewaySettingsSnapshot>> gatewaySettings_;

  std::chrono::nanoseconds queueKeepAliveDelay_{0};
  std::chrono::nanoseconds queueKeepAliveInterval_{0};
  std::chrono::nanoseconds jobEventInterval_{0};
  std::chrono::nanoseconds inferenceNodeJoinTTL_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeWindow_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeInitialDelay_{0};
  std::chrono::nanoseconds inferenceNodeJoinProbeMaxDelay_{0};
  std::chrono::nanoseconds inferenceDeploymentInterval_{0};
  std::chrono::nanoseconds inferenceDeploymentUnreachableGrace_{0};
  int64_t inferenceTraceRetentionDays_ = 0;
  pairingBroker pairing_;

  // Telemetry writers; the owned ones are closed by Close.
  std::shared_ptr<usage::Recorder> usage_;
  std::shared_ptr<usage::AsyncRecorder> ownedUsageRecorder_;
  std::shared_ptr<usagetask::Tagger> taskTagger_;
  std::shared_ptr<inferencetrace::Recorder> inferenceTrace_;
  std::shared_ptr<inferencetrace::Recorder> ownedInferenceTrace_;

  // Last-used writes and refusal records. Their background tasks hold this
  // state (and the store) themselves and never the server.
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
    concurrency::WaitGroup tokenTouchWait;
    bool tokenTouchClosed = false;
    std::mutex accessRejectedMu;
    std::map<std::string, AccessRejectedWindow, std::less<>> accessRejectedWindows;
    timex::Time accessRejectedLastPruneAt;
    concurrency::WaitGroup accessRejectedPruneWait;
    bool accessRejectedPruneClosed = false;
    // Authentication records by credential hash, valid while the store's
    // token credential version equals tokenAuthVersion.
    std::shared_mutex tokenAuthMu;
    bool tokenAuthValid = false;
    uint64_t tokenAuthVersion = 0;
    std::unordered_map<std::string, std::shared_ptr<CachedTokenAuth>> tokenAuthByHash;
  };
  std::shared_ptr<AuthBookkeeping> auth_ = std::make_shared<AuthBookkeeping>();
  // The last-used writes and refusal prunes; destroying the server ends and
  // joins them. Declared last, so they never see a member destroyed.
  taskgroup::Group background_;
};

}  // namespace halyx::httpapi
