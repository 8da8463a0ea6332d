// The administration of the tool gateway: the configured tool integrations
// (their secret headers and environment values live only in the credential
// vault), the tool catalogue with each tool's review state, the accepting of
// reviewed tool versions, the tool execution log with its summary, the
// recorded inputs of calls and the organisation's activity log destination.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/domain/tool_gateway.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/toolactivity/toolactivity.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolintegrationapi {

inline constexpr size_t maxToolIntegrations = 64;
inline constexpr size_t maxToolIntegrationArgs = 64;
inline constexpr size_t maxToolIntegrationArgBytes = 4096;
inline constexpr size_t maxToolSecretBytes = 65536;
inline constexpr size_t maxAcceptedToolsPerRequest = 256;
inline constexpr int64_t defaultToolExecutionLimit = 100;
inline constexpr int64_t maxToolExecutionLimit = 500;
inline constexpr std::chrono::seconds toolApprovalTTL{600};

// ---- integration rules and secrets

// The first rule the record breaks, as the message callers are shown.
errs::Status validateToolIntegrationInput(const domain::ToolIntegration& integration);

struct toolSecretNames {
  std::vector<std::string> Headers;
  std::vector<std::string> Environment;
};
struct normalizedSecrets {
  toolgateway::SecretConfig Config;
  toolSecretNames Names;
};
// Header names in canonical form, values checked, names sorted; the error
// text is the message callers are shown.
errs::Result<normalizedSecrets> normalizeToolIntegrationSecrets(const std::map<std::string, std::string>& headers,
                                                                const std::map<std::string, std::string>& environment);
bool validToolHeaderName(std::string_view name);
// A slug of the name (at most 32 characters, "tool" when none) and 8 hex
// digits of a random UUID.
std::string generatedToolIntegrationID(std::string_view name);
bool validToolIntegrationID(std::string_view id);

errs::Status storeToolSecret(const ctx::Context& c, credentials::Vault& vault, const std::string& ref,
                             const toolgateway::SecretConfig& config);
// An empty reference is an empty configuration; the vault is not asked.
errs::Result<toolgateway::SecretConfig> resolveToolSecret(const ctx::Context& c, credentials::Vault& vault,
                                                          const std::string& ref);

// ---- the routes

struct Deps {
  std::shared_ptr<toolstore::ToolGatewayStore> Store;
  std::shared_ptr<toolstore::ToolGatewayAuditTransactionWriter> AuditWriter;
  // Absent: the inputs and activity-log routes answer 503.
  std::shared_ptr<toolstore::ToolActivityStore> Activity;
  std::shared_ptr<toolactivity::Service> ActivityService;
  std::shared_ptr<toolgateway::Manager> Manager;
  std::shared_ptr<credentials::Vault> Vault;
  // The team policy's verdict on a local command; may be empty (no policy).
  std::function<errs::Status(const domain::ToolIntegration&)> CheckLocalCommand;
  // Deletes one token's sign-in to an integration (its vault secret, then its
  // row); may be empty, then the row alone goes.
  std::function<errs::Status(const ctx::Context&, std::string_view integration_id, std::string_view token_id)>
      DeleteTokenSignIn;
  // Cancels every pending sign-in session of an integration; may be empty.
  std::function<void(std::string_view integration_id)> CancelSignIns;
  // Wakes the clients that follow the tool list; may be empty.
  std::function<void()> NotifyToolListChanged;
  // The service's own web tools, listed last in the catalogue while no
  // configured integration takes their id; empty without a web search gateway.
  std::function<std::vector<domain::GatewayTool>()> BuiltinWebTools;
};

class ToolIntegrationAPI {
 public:
  ToolIntegrationAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {}

  void listToolIntegrations(http::ResponseWriter& w, http::Request& r);
  void createToolIntegration(http::ResponseWriter& w, http::Request& r);
  void getToolIntegration(http::ResponseWriter& w, http::Request& r);
  void updateToolIntegration(http::ResponseWriter& w, http::Request& r);
  void deleteToolIntegration(http::ResponseWriter& w, http::Request& r);
  void listGatewayTools(http::ResponseWriter& w, http::Request& r);
  void listIntegrationTools(http::ResponseWriter& w, http::Request& r);
  void acceptIntegrationTools(http::ResponseWriter& w, http::Request& r);
  void listToolExecutions(http::ResponseWriter& w, http::Request& r);
  void getToolExecutionSummary(http::ResponseWriter& w, http::Request& r);
  void getRecordedToolInputs(http::ResponseWriter& w, http::Request& r);
  void getToolActivityLog(http::ResponseWriter& w, http::Request& r);
  void putToolActivityLog(http::ResponseWriter& w, http::Request& r);
  void deleteToolActivityLog(http::ResponseWriter& w, http::Request& r);

  // Shared with the sign-in routes: the integration named in the path (the
  // error reply already written when absent).
  std::optional<domain::ToolIntegration> findToolIntegrationByID(http::ResponseWriter& w, const http::Request& r,
                                                                 const std::string& id);
  // The per-integration listing and the accept, as seen by the integration's
  // CallerTokenID.
  void listIntegrationToolsForCaller(http::ResponseWriter& w, http::Request& r,
                                     domain::ToolIntegration integration);
  void acceptIntegrationToolsForCaller(http::ResponseWriter& w, http::Request& r,
                                       const domain::ToolIntegration& integration);
  // Approvals older than their life become denied as expired.
  errs::Status expireToolApprovals(const ctx::Context& c);

 private:
  bool requireGateway(http::ResponseWriter& w, const http::Request& r);
  bool requireLocalToolCommand(http::ResponseWriter& w, const http::Request& r,
                               const domain::ToolIntegration& integration);
  bool blockedByTeam(const domain::ToolIntegration& integration) const;
  errs::Status writeToolIntegrationWithAudit(const http::Request& r, std::string_view action,
                                             const domain::ToolIntegration& integration,
                                             toolstore::ToolIntegrationWriteFunc write);
  errs::Status deleteToolTokenSignInCredentials(const ctx::Context& c, const std::string& integration_id);
  void notify();
  bool requireActivity(http::ResponseWriter& w, const http::Request& r);
  void writeActivityLog(http::ResponseWriter& w, http::Request& r, int status);
  // The execution filter of the query; false when a 400 was written.
  bool toolExecutionFilterFromRequest(http::ResponseWriter& w, const http::Request& r,
                                      domain::ToolExecutionFilter& filter, bool with_cursor);

  httpapi::Server& server_;
  Deps deps_;
};

// The opaque paging cursor after an execution.
std::string encodeToolExecutionCursor(const domain::ToolExecution& execution);

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolIntegrationAPI> api);

}  // namespace halyx::toolintegrationapi
