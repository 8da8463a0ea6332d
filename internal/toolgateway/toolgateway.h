// The client side of the MCP tool gateway. The Manager knows configured tool
// integrations only as the records its callers hand it: it discovers each
// integration's tools (a cache with freshness rules, at most 8 probes at a
// time, probes detached from the requests that caused them), maps them to
// gateway tools under catalogue limits, and calls them. Local integrations
// ("stdio") are MCP servers started as child processes in their own process
// group, with a reduced environment, kept in a pool of sessions per
// integration and calling token. Secrets (headers, environment) come from the
// credential vault and are never logged or returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/ctx/oneshot.h"
#include "internal/domain/tool_gateway.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/rawjson/rawjson.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/tooloauth/tooloauth.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::mcpwire {
class Client;
}

namespace halyx::toolgateway {

inline const errs::Error& ErrAuthenticationRequired = errs::sentinel("remote MCP authentication was rejected");
inline const errs::Error& ErrIntegrationNotFound = errs::sentinel("tool integration not found");
inline const errs::Error& ErrLocalCommandBlocked = errs::sentinel("local tool command is blocked by the team");
inline const errs::Error& ErrLocalSessionLimit = errs::sentinel("local tool session limit reached");
inline const errs::Error& ErrToolNotFound = errs::sentinel("gateway tool not found");
inline const errs::Error& errCatalogTooLarge = errs::sentinel("remote MCP tool catalog is too large");

inline constexpr int maxConcurrentDiscovery = 8;
inline constexpr size_t maxIntegrationCatalogTools = 256;
inline constexpr size_t maxIntegrationCatalogBytes = 1048576;
inline constexpr size_t maxGatewayCatalogTools = 2048;
inline constexpr size_t maxGatewayCatalogBytes = 8388608;
inline constexpr size_t maxUnavailableIntegrations = 64;
inline constexpr std::chrono::seconds defaultCallTimeout{300};
inline constexpr std::chrono::seconds discoveryFreshTTL{30};
inline constexpr std::chrono::seconds discoveryErrorTTL{15};
inline constexpr std::chrono::seconds discoveryProbeBudget{180};
inline constexpr std::chrono::seconds discoverySyncWait{5};
inline constexpr int maxLocalSessions = 64;
inline constexpr std::chrono::minutes localSessionIdleTimeout{10};
inline constexpr std::chrono::seconds stdioTerminateDuration{5};

// The secret part of one integration, stored as one vault secret (its JSON).
struct SecretConfig {
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Environment;
};
// The JSON text of the record ("{}" when empty).
errs::Result<std::string> EncodeSecret(const SecretConfig& config);
// "credential://tool-integration/" + id + "/config".
std::string IntegrationCredentialRef(std::string_view integration_id);

// The cache key and fingerprint of an integration record.
std::string integrationCacheKey(const domain::ToolIntegration& integration);
std::string integrationFingerprint(const domain::ToolIntegration& integration);

// The gateway tool of one upstream tool; nullopt when its name, id or schema
// cannot be served.
std::optional<domain::GatewayTool> gatewayTool(std::string_view integration_id, const rawjson::Value& upstream);

// The environment a local server gets from the service: the safe names in
// their order, when set (empty values included).
std::vector<std::string> safeProcessEnvironment();
// One "name=value" entry per secret variable, sorted by name.
std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& env);

// The vault secret of one token's sign-in: the OAuth client and its token.
struct OAuthCredential {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  int64_t AuthStyle = tooloauth::AuthStyleAutoDetect;
  std::vector<std::string> Scopes;
  tooloauth::Token Token;
  friend bool operator==(const OAuthCredential&, const OAuthCredential&) = default;
};
inline const errs::Error& ErrOAuthCredentialIncomplete = errs::sentinel("OAuth credential is incomplete");
inline const errs::Error& errStoredOAuthInvalid = errs::sentinel("token OAuth credential is invalid");
inline const errs::Error& errStoredOAuthIncomplete = errs::sentinel("token OAuth credential is incomplete");
inline const errs::Error& errOAuthRefreshUnusable = errs::sentinel("OAuth refresh returned an unusable token");
inline constexpr std::chrono::seconds oauthRefreshTimeout{30};
// The JSON of the credential: clientSecret, authStyle, scopes and the
// token's empty members left out; "expiry" always written.
errs::Result<std::string> EncodeOAuthCredential(const OAuthCredential& credential);
errs::Result<OAuthCredential> decodeOAuthCredential(std::string_view secret);
// The older, fixed reference of a token's sign-in secret.
std::string legacyTokenSignInRef(std::string_view integration_id, std::string_view token_id);

// An MCP tool result in the protocol's shape (a JSON object).
using ToolResult = rawjson::Value;

struct ManagerOptions {
  // The team policy's verdict on a local command; may be empty (no policy).
  std::function<errs::Status(const domain::ToolIntegration&)> CheckLocalCommand;
  // Called after a probe changed an integration's tool list.
  std::function<void()> OnCatalogChanged;
  // How long a local server may take to end after its input closes, and
  // again after the interrupt, before it is killed.
  std::chrono::milliseconds TerminateGrace = stdioTerminateDuration;
  // The outbound client of remote servers; default one that follows no
  // redirect.
  std::shared_ptr<httpclient::Doer> HTTPClient;
};

struct ToolListing {
  std::vector<domain::GatewayTool> Tools;
  std::vector<std::string> Unavailable;
  std::map<std::string, int64_t> Skipped;
};

class Manager {
 public:
  Manager(std::shared_ptr<toolstore::ToolGatewayStore> store, std::shared_ptr<credentials::Vault> vault,
          ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  errs::Result<ToolListing> ListToolsDetailed(const ctx::Context& c);
  // Never fails: integrations that could not be listed are reported.
  ToolListing ListConfiguredTools(const ctx::Context& c, const std::vector<domain::ToolIntegration>& integrations);
  errs::Result<std::vector<domain::GatewayTool>> ListIntegrationTools(const ctx::Context& c,
                                                                      const domain::ToolIntegration& integration);
  // For a call: remote integrations wait for their catalogue, refreshing it
  // early when it lacks the tool; local ones list as above.
  errs::Result<std::vector<domain::GatewayTool>> ListIntegrationToolsForCall(const ctx::Context& c,
                                                                             const domain::ToolIntegration& integration,
                                                                             std::string_view tool_name);
  std::optional<std::string> ResolveCachedToolName(const domain::ToolIntegration& integration,
                                                   std::string_view mcp_name);
  std::vector<std::string> AuthenticationRequiredIntegrationsForToken(const ctx::Context& c,
                                                                      std::string_view token_id);
  // Calls one upstream tool; arguments are raw JSON (may be empty).
  errs::Result<ToolResult> Call(const ctx::Context& c, const domain::ToolIntegration& integration,
                                std::string_view tool_name, std::string_view arguments);

  // Stores a completed sign-in: the secret under a new reference, then the
  // record; the superseded secret goes after the switch.
  errs::Status SaveTokenSignIn(const ctx::Context& c, std::string_view integration_id, std::string_view token_id,
                               const OAuthCredential& credential);
  // Removes the secret, then the record; neither need exist.
  errs::Status DeleteTokenSignIn(const ctx::Context& c, std::string_view integration_id, std::string_view token_id);

  void ForgetIntegration(std::string_view integration_id);
  void ForgetToken(std::string_view token_id);
  // Kills running local servers and retires sessions the policy now blocks.
  void EnforceLocalCommandPolicy();

  void BeginShutdown();
  errs::Status Close(const ctx::Context& c);

  // Local sessions alive (pooled or retired but not yet ended); for tests.
  int localSessionCount();

 private:
  struct DiscoveryEntry;
  struct LocalSession;
  struct LocalRun;
  struct Probe {
    std::string key;
    std::shared_ptr<DiscoveryEntry> entry;
    domain::ToolIntegration integration;
    ctx::Context ctx;
    ctx::CancelFunc cancel;
  };
  struct Plan {
    std::shared_ptr<DiscoveryEntry> entry;
    bool awaitable = false;
  };
  struct ProbeOutcome;

  errs::Status checkLocal(const domain::ToolIntegration& integration);
  std::vector<Plan> planDiscovery(const std::vector<domain::ToolIntegration>& integrations,
                                  std::chrono::steady_clock::time_point now, std::string_view tool_name = {},
                                  bool force = false);
  struct CallCatalog;
  errs::Result<CallCatalog> remoteCatalogForCall(const ctx::Context& c, const domain::ToolIntegration& integration,
                                                 std::string_view tool_name, bool force);
  errs::Result<ToolResult> callRemote(const ctx::Context& c, const domain::ToolIntegration& integration,
                                      std::string_view tool_name, std::string_view arguments);
  void runProbe(Probe probe);
  ProbeOutcome probeIntegration(const ctx::Context& c, const domain::ToolIntegration& integration);
  void finishProbe(const std::string& key, const std::shared_ptr<DiscoveryEntry>& entry, ProbeOutcome outcome);

  // Per-token sign-ins.
  struct OAuthRefresh;
  // The headers that authenticate a remote request: the caller's access
  // token for per-token integrations, else the shared secret headers.
  errs::Result<std::map<std::string, std::string>> remoteHeaders(const ctx::Context& c,
                                                                 const domain::ToolIntegration& integration);
  errs::Result<tooloauth::Token> accountOAuthToken(const ctx::Context& c, const domain::ToolTokenSignIn& expected);
  errs::Result<OAuthCredential> readCurrentOAuthCredential(const ctx::Context& c,
                                                           const domain::ToolTokenSignIn& expected);
  void refreshOAuthCredential(const ctx::Context& task_ctx, domain::ToolTokenSignIn expected, OAuthCredential before,
                              std::shared_ptr<OAuthRefresh> refresh);
  void cleanupOAuthCredential(const std::string& ref);

  // Local servers.
  errs::Result<std::shared_ptr<mcpwire::Client>> connectLocal(const ctx::Context& connect_ctx,
                                                              const ctx::Context& process_ctx,
                                                              const domain::ToolIntegration& integration);
  errs::Result<SecretConfig> resolveSecret(const ctx::Context& c, std::string_view ref);
  errs::Result<ToolResult> callLocal(const ctx::Context& c, const domain::ToolIntegration& integration,
                                     std::string_view tool_name, std::string_view arguments);
  errs::Result<std::shared_ptr<LocalSession>> acquireLocalSession(const ctx::Context& c,
                                                                  const domain::ToolIntegration& integration);
  void releaseLocalSession(const std::shared_ptr<LocalSession>& session);
  void retireLocked(const std::shared_ptr<LocalSession>& session);
  // Retires the pooled sessions of an integration, of a token, or (both
  // absent) all of them.
  void retireSessions(const std::optional<std::string>& integration_id, const std::optional<std::string>& token_id);
  void runLocalSession(const ctx::Context& task_ctx, std::shared_ptr<LocalSession> session);
  void idleSweep(const ctx::Context& c);

  std::shared_ptr<toolstore::ToolGatewayStore> store_;
  std::shared_ptr<credentials::Vault> vault_;
  ManagerOptions options_;
  std::shared_ptr<httpclient::Doer> http_;

  ctx::Context lifecycle_;
  ctx::CancelFunc lifecycle_cancel_;

  std::mutex local_mu_;
  std::condition_variable local_cv_;
  std::set<std::shared_ptr<LocalRun>> local_runs_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LocalSession>> local_sessions_;
  int local_session_count_ = 0;

  std::mutex discovery_mu_;
  std::map<std::string, std::shared_ptr<DiscoveryEntry>> discovery_;
  bool closed_ = false;
  // Serialises credential reads, saves, removals and the start and end of
  // refreshes; one refresh per credential reference.
  std::mutex oauth_mu_;
  std::map<std::string, std::shared_ptr<OAuthRefresh>> oauth_refreshes_;
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  int slots_used_ = 0;

  // Probes, local session tasks and the idle sweeper; declared last so they
  // end before the members they use.
  taskgroup::Group tasks_;
};

}  // namespace halyx::toolgateway

namespace halyx::toolgateway {
// The JSON of a gateway tool (the keys of its record).
rawjson::Value gatewayToolValue(const domain::GatewayTool& tool);
// The length of the compact JSON list of the tools.
size_t gatewayToolsJSONSize(const std::vector<domain::GatewayTool>& tools);
}  // namespace halyx::toolgateway
