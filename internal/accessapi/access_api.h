// The access routes: client tokens and their chat and image sessions, node
// access tokens, pairing requests of native clients on this machine, and the
// subscription accounts signed in inside the CLI-proxy runtime. AccessAPI
// holds what these handlers need beyond the frame, each seam a narrow
// interface that may be absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accessapi/chat_sessions.h"
#include "internal/accessapi/connected_apps.h"
#include "internal/accessapi/pairing_broker.h"
#include "internal/actionjobs/queue.h"
#include "internal/controlapi/control_api.h"
#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/domain/telemetry_records.h"
#include "internal/domain/usage.h"
#include "internal/fleetgrant/fleetgrant.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/httpclient/client.h"
#include "internal/lanaddr/lanaddr.h"
#include "internal/store/feature_interfaces.h"
#include "internal/store/interfaces.h"

namespace halyx::accessapi {

// The tool gateway as the token routes use it.
class ToolGateway {
 public:
  virtual ~ToolGateway() = default;
  // Whether tool sign-ins are stored at all.
  virtual bool HasSignInStore() const = 0;
  // The integration ids of the token's tool sign-ins, in the store's order.
  virtual errs::Result<std::vector<std::string>> ListTokenSignIns(const ctx::Context& c,
                                                                  std::string_view token_id) = 0;
  // One sign-in: its secret in the vault (one already gone is no error), then its record.
  virtual errs::Status DeleteTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                         std::string_view token_id) = 0;
  // Cancels and forgets every pending tool sign-in flow of the token.
  virtual void CancelSignInFlows(std::string_view token_id) = 0;
  // Drops the cached discovery of an integration and closes its local sessions.
  virtual void ForgetIntegration(std::string_view integration_id) = 0;
  // Closes the local MCP sessions opened on behalf of the token.
  virtual void ForgetToken(std::string_view token_id) = 0;
  // Signals every open MCP tool-list subscription, without blocking.
  virtual void NotifyToolListChanged() = 0;
  // Ends the MCP tool-list subscriptions the actor (a token id) holds.
  virtual void CloseToolListSubscribersForActor(std::string_view actor_id) = 0;
  // Whether a tool profile with this id exists; an error when it cannot be read.
  virtual errs::Result<bool> ToolProfileExists(const ctx::Context& c, std::string_view profile_id) = 0;
};

// The usage reads of connected apps; each may be absent (the store keeps no
// usage of that kind).
struct AppUsageReads {
  // Requests, tokens and cost of admitted requests.
  std::function<errs::Result<domain::UsageCostTotals>(const ctx::Context&, const domain::UsageEventFilter&)> Cost;
  // Grouped rows: "endUser", "model" or "providerModel".
  std::function<errs::Result<std::vector<domain::UsageBreakdownRow>>(
      const ctx::Context&, const domain::UsageEventFilter&, std::string_view group_by)>
      Breakdown;
  // One request's attempts made with one of the tokens.
  std::function<errs::Result<std::optional<domain::UsageRequestCost>>(
      const ctx::Context&, std::string_view request_id, const std::vector<std::string>& token_ids)>
      ForRequest;
};

struct AccessDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // Absent: no tool gateway (no sign-ins to remove, no tool profiles).
  std::shared_ptr<ToolGateway> Tools;

  // This machine's interface addresses; default the system's list.
  lanaddr::InterfaceAddrSource InterfaceAddrs;

  // Posts pairing grants and refusals to native clients' loopback listeners.
  // Default: 5 s for the whole exchange, redirects not followed (a redirect
  // is the answer, and a failed delivery).
  std::shared_ptr<httpclient::Doer> PairingCallbackClient;

  // The default port of the runtime catalogue entry with this id when that
  // runtime manages accounts; nullopt otherwise.
  std::function<std::optional<int64_t>(std::string_view id)> AccountsRuntimePort;
  // The service record as the services routes show it; absent: the stored one.
  std::function<errs::Result<std::optional<domain::Service>>(const ctx::Context&, std::string_view)> ServiceByID;
  // Absent: the record as stored or shown.
  std::shared_ptr<controlapi::ServiceStatusProber> Status;
  // Absent: no model sync job is queued.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Starts the "sync" model action of a queued job on a task of its own;
  // absent: no model sync job is queued.
  std::function<void(const domain::Job& job, const domain::Service& service)> StartModelSync;
  // The management API's HTTP client; default one without a time limit of its
  // own (calls end with the request).
  std::shared_ptr<httpclient::Doer> ManagementHTTP;

  // Connected apps and their credentials; default the store when it keeps
  // them. Absent: the connected-app routes answer 501.
  std::shared_ptr<store::ConnectedAppStore> Apps;
  // Default: the store's usage events when it keeps them.
  AppUsageReads Usage;
  // This machine's fleet identity; absent when it belongs to no fleet.
  fleetgrant::CloudIdentityProvider Identity;
  // The file that keeps spent account grants until they expire, so a grant
  // works once also across restarts; empty: kept in memory only.
  std::string SpentAccountGrantsPath;
};

inline constexpr size_t maxPairingRequestBodyBytes = 8192;
inline constexpr size_t maxServiceAccountCallbackBodyBytes = 8192;
inline constexpr size_t maxServiceAccountRedirectBytes = 4096;
inline constexpr size_t serviceAccountLoginMemory = 256;
inline constexpr std::chrono::seconds pairingCallbackTimeout{5};
inline constexpr size_t pairingCallbackReplyBytes = 1024;

// The login ids of the last 256 sign-ins seen complete.
class serviceAccountLoginTracker {
 public:
  // True the first time an id is marked (among the last 256 marked).
  bool markCompleted(const std::string& login_id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> completed_;
  std::deque<std::string> order_;
};

class AccessAPI {
 public:
  // server provides authentication and the audit helpers; it must outlive this object.
  AccessAPI(httpapi::Server& server, AccessDeps deps);

  // Client tokens
  void listTokens(http::ResponseWriter& w, http::Request& r);
  void createToken(http::ResponseWriter& w, http::Request& r);
  void getToken(http::ResponseWriter& w, http::Request& r);
  void updateToken(http::ResponseWriter& w, http::Request& r);
  void deleteToken(http::ResponseWriter& w, http::Request& r);
  void rotateToken(http::ResponseWriter& w, http::Request& r);
  // Chat and image sessions
  void createChatSession(http::ResponseWriter& w, http::Request& r);
  void createImageSession(http::ResponseWriter& w, http::Request& r);
  // The parent of a session secret (by its hash) for the frame's authentication.
  std::optional<httpapi::chatSessionParent> resolveChatSession(const http::Request& r,
                                                               std::string_view secret_hash) const;
  // Node access
  void mintNodeAccess(http::ResponseWriter& w, http::Request& r);
  // Pairing requests
  void createPairingRequest(http::ResponseWriter& w, http::Request& r);
  void listPairingRequests(http::ResponseWriter& w, http::Request& r);
  void approvePairingRequest(http::ResponseWriter& w, http::Request& r);
  void denyPairingRequest(http::ResponseWriter& w, http::Request& r);
  // Service accounts
  void listServiceAccounts(http::ResponseWriter& w, http::Request& r);
  void updateServiceAccount(http::ResponseWriter& w, http::Request& r);
  void deleteServiceAccount(http::ResponseWriter& w, http::Request& r);
  void startServiceAccountLogin(http::ResponseWriter& w, http::Request& r);
  void getServiceAccountLogin(http::ResponseWriter& w, http::Request& r);
  void completeServiceAccountLogin(http::ResponseWriter& w, http::Request& r);

  // Connected apps: pairing
  void createAppPairing(http::ResponseWriter& w, http::Request& r);
  void pollAppPairing(http::ResponseWriter& w, http::Request& r);
  void approveConnectedApp(http::ResponseWriter& w, http::Request& r);
  void denyConnectedApp(http::ResponseWriter& w, http::Request& r);
  // Connected apps: management by administrators
  void listConnectedApps(http::ResponseWriter& w, http::Request& r);
  void getConnectedApp(http::ResponseWriter& w, http::Request& r);
  void deleteConnectedApp(http::ResponseWriter& w, http::Request& r);
  void revokeConnectedApp(http::ResponseWriter& w, http::Request& r);
  void createAppInvite(http::ResponseWriter& w, http::Request& r);
  // Connected apps: the app's own routes
  void getConnectedAppSelf(http::ResponseWriter& w, http::Request& r);
  void disconnectConnectedAppSelf(http::ResponseWriter& w, http::Request& r);
  void connectedAppHeartbeat(http::ResponseWriter& w, http::Request& r);
  void rotateConnectedAppCredential(http::ResponseWriter& w, http::Request& r);
  void getConnectedAppUsage(http::ResponseWriter& w, http::Request& r);
  void getConnectedAppRequestUsage(http::ResponseWriter& w, http::Request& r);
  // Why a secret no stored token has failed: the token of a revoked app,
  // an ended app credential, or unknown.
  errs::Error unknownCredentialError(const ctx::Context& c, std::string_view token_hash);
  // Narrows a usage analytics filter to the app named by the query's
  // "appId" (absent: unchanged); false after answering 400 or 500.
  bool applyAppUsageFilter(http::ResponseWriter& w, const http::Request& r, domain::UsageEventFilter& filter);

  const AccessDeps& deps() const { return deps_; }
  const PairingBroker& pairing() const { return pairing_; }

 private:
  void createPreviewSession(http::ResponseWriter& w, http::Request& r, std::string_view endpoint);
  // Loads a client token for a route: false when it answered (500, or 404
  // for a missing or non-client token).
  bool loadClientToken(http::ResponseWriter& w, const http::Request& r, const std::string& id, domain::Token& out);
  // 400 "Tool profile was not found." or 500, or true for an empty or known id.
  bool requireKnownToolProfile(http::ResponseWriter& w, const http::Request& r, std::string_view profile_id);

  errs::Status deliverPairingCallback(const ctx::Context& c, const std::string& callback_url,
                                      const std::string& payload);
  // Removes a token whose grant could not be delivered, with its audit event;
  // tried twice.
  errs::Status rollBackPairingToken(const http::Request& r, const pendingPairingRequest& request,
                                    const domain::Token& token, const boost::json::object& metadata);

  struct accountsTarget;
  std::optional<accountsTarget> serviceAccountsTarget(http::ResponseWriter& w, http::Request& r);
  std::optional<controlapi::providerModelDependencies> serviceAccountDependencyCheck(
      http::ResponseWriter& w, const http::Request& r, const accountsTarget& target, const std::string& account_id,
      std::string_view refusal);
  std::string queueServiceAccountModelSync(const http::Request& r, const domain::Service& service);

  // ---- connected apps
  struct appCredentialIssue;
  struct credentialView;
  struct approveAppRequest;
  bool requireAppStore(http::ResponseWriter& w, const http::Request& r);
  // The app of the path's "id"; false after answering.
  bool connectedAppForPath(http::ResponseWriter& w, const http::Request& r, domain::ConnectedApp& out);
  // The approved app of the calling credential and the view of that
  // credential when it is among the app's; false after answering.
  bool connectedAppForActor(http::ResponseWriter& w, const http::Request& r, std::optional<boost::json::object>& cred,
                            domain::ConnectedApp& out);
  errs::Result<boost::json::object> connectedAppView(const ctx::Context& c, timex::Time now,
                                                     const domain::ConnectedApp& app);
  void writeConnectedAppView(http::ResponseWriter& w, const http::Request& r, timex::Time now,
                             const domain::ConnectedApp& app);
  boost::json::object connectedAppSelf(const ctx::Context& c, const std::optional<boost::json::object>& cred,
                                       const domain::ConnectedApp& app);
  std::optional<boost::json::object> appInstanceIdentity(const ctx::Context& c);
  errs::Status writeConnectedApp(const http::Request& r, std::string_view action, const store::ConnectedAppWriteFunc& extra,
                                 std::optional<boost::json::object> metadata, const domain::ConnectedApp& app);
  errs::Result<bool> appCredentialUsed(const ctx::Context& c, const domain::ConnectedApp& app);
  errs::Result<std::vector<std::string>> appTokenIDs(const ctx::Context& c, std::string_view app_id);
  // Mints a credential for the app, retires the earlier ones and writes it
  // all with one audit event; the reply and the new credential's view.
  errs::Result<appCredentialIssue> issueAppCredential(const http::Request& r, domain::ConnectedApp& app,
                                                      std::string_view action, timex::Time now);
  std::optional<appGrant> validateAppGrant(http::ResponseWriter& w, const http::Request& r,
                                           const std::vector<std::string>& access,
                                           const std::vector<std::string>& allowed_models,
                                           const std::optional<std::vector<domain::ToolAccessRule>>& tool_access,
                                           std::string_view tool_profile_id);
  bool claimAccountPairingGrant(const ctx::Context& c, std::string_view grant, timex::Time now);
  errs::Status revokeApp(const http::Request& r, domain::ConnectedApp& app, std::string_view revoker,
                         timex::Time now);
  void loadSpentAccountGrants();
  errs::Status saveSpentAccountGrants();

  httpapi::Server& server_;
  AccessDeps deps_;
  // Every change of a connected app's state, from before the app is loaded
  // until the reply is written; the invite broker's lock and store
  // transactions are taken inside it, never the other way round.
  std::mutex appMu_;
  appInviteBroker appInvites_;
  // Spent account grants: token id to the grant's expiry. Guarded by appMu_.
  std::map<std::string, timex::Time, std::less<>> accountGrantsUsed_;
  // Every change of a client token: create, change, delete, rotate.
  std::mutex tokenMu_;
  ChatSessions chatSessions_;
  PairingBroker pairing_;
  serviceAccountLoginTracker serviceAccountLogins_;
  // Every account update and removal, of all services.
  std::mutex serviceAccountMutations_;
};

// The access routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AccessAPI> api);
// Lets the server's authentication resolve the api's session secrets and
// explain the ended credentials of connected apps.
void installChatSessions(httpapi::Server& server, std::shared_ptr<AccessAPI> api);

// ---- helpers shared with other families

// The base URL of a service's management API: its base URL trimmed, else
// http://127.0.0.1:<default port> (when above 0); trailing "/" removed, then
// one final "/v1".
std::string serviceManagementBaseURL(const domain::Service& service, int64_t default_port);

// The reason a pasted sign-in address cannot finish a sign-in ("" when it
// can), with the state, code and error it carries.
struct serviceAccountRedirect {
  std::string State;
  std::string Code;
  std::string Error;
  std::string Reason;
};
serviceAccountRedirect parseServiceAccountRedirect(std::string_view pasted, std::string_view login_id);

// A pairing callback address: the URL as serialised again, its host (a
// loopback IP literal, IPv6 without brackets) and its port.
struct pairingCallbackURL {
  std::string URL;
  std::string Host;
  int Port = 0;
};
// http, an IP literal host on the loopback interface, an explicit port of 1
// to 65535, no user information and no fragment; nullopt otherwise.
std::optional<pairingCallbackURL> parsePairingCallbackURL(std::string_view raw);
// White-space runs joined by single spaces; 1 to 80 bytes without control
// characters, else nullopt.
std::optional<std::string> cleanPairingDisplayName(std::string_view name);
// A pairing create body checked and normalised; nullopt when invalid.
std::optional<pairingRequestInput> normalizePairingRequest(std::string_view client_name, std::string_view client_id,
                                                           std::string_view callback_url, std::string_view state,
                                                           std::string_view scope);
// Whether a connection's peer ("host:port", or a bare host) is a loopback IP.
bool isLoopbackRemote(std::string_view remote_addr);

// The usage filter of a usage query: "providerId", "modelId", "presetSlug",
// "routePackSlug", "tokenId", "endUser" and "locality" ("", "local" or
// "online"), and the local calendar days "from" and "to" (default today and
// 364 days before it); the error text is meant for the caller.
errs::Result<domain::UsageEventFilter> usageFilterFromQuery(const http::Request& r, timex::Time now);
// "limit": fallback when blank, else a whole number from 1 to 500.
errs::Result<int64_t> usageLimitFromQuery(const http::Request& r, int64_t fallback);

// The label of a node access token: "Cluster controller access" or
// "Inference controller access", with the controller's name (trimmed, at
// most 64 bytes) in parentheses when there is one.
std::string nodeAccessTokenName(std::string_view purpose, std::string_view controller_name);

}  // namespace halyx::accessapi
