// The MCP endpoint /mcp (DELETE, which has no session to close, is the
// frame's): one JSON-RPC message per POST, answered from the
// caller's credential alone (no MCP session is kept). It lists the tools of
// the configured integrations that the caller's access rules grant and runs
// one tool per "tools/call", leaving one execution record per admitted call.
// Every refusal is a JSON-RPC error or an MCP result with the error flag;
// internal error texts never reach the caller.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/tool_access.h"
#include "internal/httpapi/auth.h"
#include "internal/mcpapi/approval.h"
#include "internal/mcpapi/subscriptions.h"
#include "internal/mcpapi/tool_protection.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/rawjson/rawjson.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::mcpapi {

inline constexpr size_t maxMCPRequestBytes = 4194304;
inline constexpr size_t maxMCPToolResultBytes = 8388608;
inline constexpr std::string_view modernProtocolVersion = "2026-07-28";
inline constexpr std::string_view fallbackProtocolVersion = "2025-11-25";
inline constexpr int maxToolCallsInFlight = 64;
inline constexpr int defaultTokenToolCalls = 16;
inline constexpr int64_t defaultPendingApprovals = 64;
inline const errs::Error& errLimitCheck = errs::sentinel("check the tool call limit");

// The client can answer approval requests: a modern revision header and
// the elicitation capability in the request metadata.
bool mcpSupportsApproval(const http::Request& r, const rawjson::Value& meta);

// ---- access rules

// A rule list grants anything only when every rule is valid and no tool id
// repeats.
bool storedToolAccessIsValid(const std::vector<domain::ToolAccessRule>& rules);
// The rule of the tool: its own, else its integration's, else "*".
std::optional<domain::ToolAccessRule> toolRuleFor(const std::vector<domain::ToolAccessRule>& rules,
                                                  std::string_view tool_id);
bool tokenMayDiscoverIntegration(const std::vector<domain::ToolAccessRule>& rules, std::string_view integration_id);

// The access layers of one caller: its own rules, then its profile's.
struct toolRuleLayers {
  std::vector<std::vector<domain::ToolAccessRule>> local;
  // The caller's profile id has the managed form (found or not).
  bool managed = false;
  // The rules of the caller's profile when it was found.
  std::vector<domain::ToolAccessRule> profile;
};
// The first local list's rule for the tool, narrowed by a managed profile's
// rule (the ceiling) when the profile is managed; none when a list is
// invalid or the ceiling grants nothing.
std::optional<domain::ToolAccessRule> layeredToolRule(const toolRuleLayers& layers, std::string_view tool_id);
// "tpm_" and 32 lower-case hex digits.
bool isManagedToolProfileID(std::string_view id);

// The arguments with the rules applied: fixed values set, other ruled
// arguments present and allowed; the object encoded again.
errs::Result<std::string> applyToolInputs(std::string_view arguments, const domain::ToolInputRules& rules);

// ---- input schemas

// An object schema flattened: its own properties, those of local references
// and allOf branches, and the required names in order.
struct toolObjectSignature {
  rawjson::Value properties;
  std::vector<rawjson::Value> required;
};
errs::Result<toolObjectSignature> toolSchemaSignature(const rawjson::Value& root);
// A "#" JSON-Pointer reference inside root; null unless it names an object.
const rawjson::Value* localToolSchema(const rawjson::Value& root, std::string_view ref);
// The schema a caller with these input rules sees; the error text stays
// inside the service.
errs::Result<rawjson::Value> toolInputSchema(const rawjson::Value& schema, const domain::ToolInputRules& inputs);

// The id of a request written back: null when absent or undecodable,
// numbers through a double in shortest form, strings unchanged.
rawjson::Value rawMCPID(const std::optional<std::string>& id);

// Calls in flight: 64 in the service, the token's own limit (16 when unset,
// at most 64).
class ToolCallSlots {
 public:
  bool tryAcquire(const std::string& token_id, int64_t token_limit);
  void release(const std::string& token_id);

 private:
  std::mutex mu_;
  int total_ = 0;
  std::map<std::string, int> per_token_;
};

// An integration of the service's own (the web tools), offered beside the
// stored ones while no stored integration takes its id. Its tools need no
// review; access rules, approvals, limits and execution records apply.
struct BuiltinIntegration {
  // Its Transport is builtinTransport, which no stored integration has.
  domain::ToolIntegration Integration;
  std::vector<domain::GatewayTool> Tools;
  // A CallToolResult; an error when the call could not be completed.
  std::function<errs::Result<rawjson::Value>(const ctx::Context&, std::string_view tool_name,
                                             std::string_view arguments)>
      Call;
};
inline constexpr std::string_view builtinTransport = "builtin";

// The waits of the service; tests shorten them.
struct Timers {
  std::chrono::milliseconds SubscriptionKeepalive{30000};
  std::chrono::milliseconds ApprovalPoll{500};
  std::chrono::milliseconds ApprovalKeepalive{15000};
  // A console approval's life from the record's creation; also the age at
  // which the expiry sweep denies open approvals.
  std::chrono::milliseconds ApprovalTTL{std::chrono::minutes(10)};
};

// The console approval error result, written onto a reply whose headers may
// already be out.
void writeConsoleApprovalError(http::ResponseWriter& w, const http::Request& r, const rawjson::Value& id,
                               std::string_view code, std::string_view message);

struct Deps {
  std::shared_ptr<toolstore::ToolGatewayStore> Store;
  // Absent: only stored integrations.
  std::optional<BuiltinIntegration> Builtin;
  std::shared_ptr<toolgateway::Manager> Manager;
  // The team policy's verdict on a local command; may be empty.
  std::function<errs::Status(const domain::ToolIntegration&)> CheckLocalCommand;
  // The scanner of protected integrations' calls; absent: they are refused.
  std::shared_ptr<dataprotection::Processor> Processor;
  // The machine's effective data-protection policy; a failure refuses
  // protected calls as unavailable.
  std::function<errs::Result<dataprotection::Policy>(const ctx::Context&)> Policy;
  // Where protected calls are counted; may be absent.
  std::shared_ptr<dataprotection::StatsRecorder> Stats;
  // Takes the arguments a call of an integration that records its inputs
  // ran with; never waits. May be absent.
  std::function<void(std::string_view execution_id, std::string_view arguments)> RecordInputs;
  // The open tool-list streams; absent: listen requests complete at once.
  std::shared_ptr<ToolListSubscribers> Subscribers;
  // The profiles of the managed-settings policy in force now; may be empty.
  std::function<std::vector<domain::ToolProfile>()> ManagedProfiles;
  // The caller of the request authenticated again (after a console
  // approval); absent: the caller in the request's context stands.
  std::function<errs::Result<httpapi::auditActor>(http::Request&)> Reauthorize;
  // Records an audit event of the request's caller; may be absent.
  std::function<void(const http::Request&, std::string_view action, std::string_view resource_type,
                     std::string_view resource_id, boost::json::object metadata)>
      RecordAudit;
  mcpapi::Timers Timers;
};

class MCPAPI {
 public:
  // approval_key: 32 bytes that sign approval states; New draws them from
  // the system's random source.
  MCPAPI(Deps deps, std::string approval_key);
  static errs::Result<std::shared_ptr<MCPAPI>> New(Deps deps);

  void handleMCP(http::ResponseWriter& w, http::Request& r);
  void listenMCPUnsupported(http::ResponseWriter& w, http::Request& r);
  // POST /v1/tool-executions/{id}/approval
  void decideConsoleToolApproval(http::ResponseWriter& w, http::Request& r);

 private:
  struct RPC {
    std::optional<std::string> id;  // raw JSON text
    std::string method;
    std::optional<std::string> params;  // raw JSON text
  };
  void dispatch(http::ResponseWriter& w, http::Request& r, const RPC& rpc);
  void handleToolsList(http::ResponseWriter& w, http::Request& r, const RPC& rpc);
  void handleToolCall(http::ResponseWriter& w, http::Request& r, const RPC& rpc);
  void handleMCPSubscriptionsListen(http::ResponseWriter& w, http::Request& r, const RPC& rpc);
  errs::Result<toolRuleLayers> toolAccessLayers(const ctx::Context& c, const std::vector<domain::ToolAccessRule>& own,
                                                const std::string& profile_id);
  // The gateway tool id of an MCP tool name; empty when no tool has it.
  // Errors are store errors.
  errs::Result<std::string> resolveMCPToolID(const ctx::Context& c, const std::string& name,
                                             const std::string& token_id);
  // Queues the call for a console decision and waits for it, keeping the
  // reply alive with line feeds. Returns the record as it last stood and
  // whether it was approved; when not, the reply is written.
  std::pair<domain::ToolExecution, bool> awaitConsoleToolApproval(http::ResponseWriter& w, http::Request& r,
                                                                  const rawjson::Value& id, domain::ToolExecution e);
  // Denies a pending or approved record with the code; failures are logged.
  void closeConsoleToolApproval(const domain::ToolExecution& execution, std::string_view code);
  // Runs an approved console call after checking that access still holds.
  void runApprovedConsoleCall(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                              const domain::ToolIntegration& integration, const std::string& tool_name,
                              const std::string& arguments, domain::ToolExecution e,
                              std::optional<toolCallProtection>& protection);
  void runTool(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
               const domain::ToolIntegration& integration, const std::string& tool_name, const std::string& arguments,
               domain::ToolExecution& e, std::optional<toolCallProtection>& protection);
  void newApprovalRequest(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                          const httpapi::auditActor& actor, const domain::ToolIntegration& integration,
                          const std::string& tool_id, const std::string& tool_name, const domain::ToolAccessRule& rule,
                          const std::string& arguments);
  // Protects the arguments of a protected integration's call; the record
  // comes back with the input evidence also on failure.
  std::pair<toolCallProtection, errs::Error> protectToolInput(const http::Request& r,
                                                              const httpapi::auditActor& actor,
                                                              const std::string& arguments,
                                                              const domain::ToolInputRules& inputs);
  // Completes, stores and counts a refused protected call and answers it.
  void refuseProtectedToolCall(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                               domain::ToolExecution& e, std::string_view stage);
  // The final write of a record (a failure is logged) and its statistics.
  void recordCompletion(const domain::ToolExecution& e);
  // Approvals older than their life are denied as expired.
  errs::Status expireApprovals(const ctx::Context& c);
  bool toolApprovalPending(const ctx::Context& c, const std::string& token_id, const std::string& tool_id);
  // The hourly check and the start action under one lock; true when the
  // limit is reached (start not run). err: the check's failure (wrapping
  // errLimitCheck) or the start action's.
  bool startUnderLimit(const ctx::Context& c, const domain::ToolExecution& e, int64_t limit, errs::Error& err,
                       const std::function<errs::Status()>& start);
  bool hourlyLimitReached(const ctx::Context& c, const domain::ToolExecution& e, int64_t limit,
                          errs::Error& err);

  Deps deps_;
  ApprovalSigner signer_;
  ToolCallSlots slots_;
  // Held across the hourly check and the write of the admitted call.
  std::mutex limit_mu_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<MCPAPI> api);

}  // namespace halyx::mcpapi
