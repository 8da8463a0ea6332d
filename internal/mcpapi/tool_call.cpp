// "tools/call": resolution, access, inputs, the tool's own listing, the
// rule's policy, the call limits, the call, and one execution record.
#include <re2/re2.h>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/logging/logging.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/mcpapi/replies.h"
#include "internal/mcpwire/mcpwire.h"
#include "internal/requestid/requestid.h"

namespace halyx::mcpapi {

namespace {

domain::ToolExecution newToolExecution(const http::Request& r, const httpapi::auditActor& actor,
                                       const domain::ToolIntegration& integration, const std::string& tool_id,
                                       const std::string& tool_name, std::string_view policy, size_t input_bytes) {
  domain::ToolExecution e;
  auto uuid = actionjobs::new_uuid();
  std::erase(uuid, '-');
  e.ID = "tex_" + uuid;
  e.RequestID = requestid::FromContext(r.context);
  e.IntegrationID = integration.ID;
  e.IntegrationName = integration.Name;
  e.ToolID = tool_id;
  e.ToolName = tool_name;
  e.TokenID = actor.ID;
  e.TokenName = actor.Name;
  e.Policy = std::string(policy);
  e.Status = std::string(domain::ToolExecutionRunning);
  e.InputBytes = static_cast<int64_t>(input_bytes);
  e.CreatedAt = timex::now();
  return e;
}

void completeToolExecution(domain::ToolExecution& e, std::string_view status, std::string_view code) {
  e.Status = std::string(status);
  e.ErrorCode = std::string(code);
  e.CompletedAt = timex::now();
}

// The final write of a record: a failure is logged, the answer stands.
void recordToolExecutionCompletion(toolstore::ToolGatewayStore& store, const domain::ToolExecution& e) {
  auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(5));
  ctx::CancelGuard guard(cancel);
  if (auto st = store.PutToolExecution(c, e); !st) {
    logging::warn("tool execution completion was not persisted", {{"executionId", e.ID}, {"error", st.error()}});
  }
}

std::string toolExecutionErrorCode(const errs::Error& err) {
  if (errs::is(err, toolgateway::ErrLocalSessionLimit)) return "TOOL_GATEWAY_BUSY";
  if (errs::is(err, toolgateway::ErrToolNotFound)) return "TOOL_NOT_FOUND";
  if (errs::is(err, toolgateway::ErrLocalCommandBlocked)) return "TEAM_LOCAL_COMMAND_BLOCKED";
  if (errs::is(err, toolgateway::ErrAuthenticationRequired)) return "TOOL_AUTHENTICATION_REQUIRED";
  if (errs::is(err, ctx::ErrCanceled)) return "TOOL_CALL_CANCELLED";
  if (errs::is(err, ctx::ErrDeadlineExceeded)) return "TOOL_CALL_TIMEOUT";
  return "TOOL_INTEGRATION_UNAVAILABLE";
}

int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string MCPAPI::resolveMCPToolID(const ctx::Context& c, const std::string& name, const std::string& token_id) {
  if (name.find('.') != std::string::npos) return name;
  if (auto plain = domain::MCPToolID(name)) return *plain;
  auto integrations = deps_.Store->ListToolIntegrations(c);
  if (!integrations) return "";
  std::string found;
  for (auto i : *integrations) {
    if (!i.Enabled || !domain::MCPToolNameForIntegration(name, i.ID)) continue;
    i.CallerTokenID = token_id;
    if (auto id = deps_.Manager->ResolveCachedToolName(i, name)) {
      if (!found.empty() && found != *id) return "";
      found = *id;
    }
  }
  return found;
}

bool MCPAPI::hourlyLimitReached(const ctx::Context& c, const domain::ToolExecution& e, int64_t limit,
                                errs::Error& err) {
  domain::ToolExecutionFilter f;
  f.TokenID = e.TokenID;
  f.ToolID = e.ToolID;
  f.CreatedAfter = timex::now().add(-std::chrono::hours(1));
  auto summary = deps_.Store->ToolExecutionSummary(c, f);
  if (!summary) {
    err = summary.error();
    return false;
  }
  return summary->Ran >= limit;
}

void MCPAPI::handleToolCall(http::ResponseWriter& w, http::Request& r, const RPC& rpc) {
  static const re2::RE2 name_pattern("^[A-Za-z0-9_.-]{1,128}$");
  rawjson::Value id = rawMCPID(rpc.id);
  auto store = deps_.Store;
  // Resolution.
  std::string name;
  std::string arguments = "{}";
  {
    auto params = rpc.params ? rawjson::parse(*rpc.params) : errs::Result<rawjson::Value>(rawjson::Value());
    const rawjson::Value* n = (params && params->is_object()) ? params->find("name") : nullptr;
    if (n == nullptr || !n->is_string() || rawjson::trim_space(n->text()).empty()) {
      writeMCPError(w, id, 200, -32602, "Invalid tool call parameters");
      return;
    }
    name = n->text();
    if (!re2::RE2::FullMatch(name, name_pattern)) {
      writeMCPError(w, id, 200, -32602, "Unknown tool");
      return;
    }
    if (const rawjson::Value* a = params->find("arguments"); a != nullptr) {
      if (!a->is_object()) {
        writeMCPError(w, id, 200, -32602, "Tool arguments must be a JSON object");
        return;
      }
      arguments = rawjson::write(*a, {.escape_html = false});
    }
  }
  auto actor = httpapi::auditActorFromContext(r.context);
  std::string tool_id = resolveMCPToolID(r.context, name, actor.ID);
  auto dot = tool_id.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == tool_id.size()) {
    writeMCPError(w, id, 200, -32602, "Unknown tool");
    return;
  }
  std::string integration_id = tool_id.substr(0, dot);
  std::string tool_name = tool_id.substr(dot + 1);
  auto found = store->FindToolIntegration(r.context, integration_id);
  if (!found) {
    writeMCPError(w, id, 200, -32603, "Unable to resolve tool integration");
    return;
  }
  if (!*found || !(*found)->Enabled) {
    writeMCPError(w, id, 200, -32602, "Unknown tool");
    return;
  }
  domain::ToolIntegration integration = **found;
  integration.CallerTokenID = actor.ID;

  // Access.
  auto layers = toolAccessLayers(r.context, actor.ToolAccess, actor.ToolProfileID);
  if (!layers) {
    writeMCPError(w, id, 200, -32603, "Unable to resolve tool access");
    return;
  }
  auto rule = layeredToolRule(*layers, tool_id);
  errs::Status local_ok;
  if (deps_.CheckLocalCommand && integration.Transport == domain::ToolTransportStdio) {
    local_ok = deps_.CheckLocalCommand(integration);
  }
  if (!rule || rule->Policy == domain::ToolPolicyBlock || !local_ok) {
    auto e = newToolExecution(r, actor, integration, tool_id, tool_name, domain::ToolPolicyBlock, arguments.size());
    completeToolExecution(e, domain::ToolExecutionBlocked,
                          local_ok ? "TOOL_ACCESS_BLOCKED" : "TEAM_LOCAL_COMMAND_BLOCKED");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool policy decision");
    } else if (!local_ok) {
      writeMCPError(w, id, 200, -32003, "This local tool command is blocked by your team",
                    codeData("TEAM_LOCAL_COMMAND_BLOCKED"));
    } else if (actor.ID == "bootstrap") {
      writeMCPError(w, id, 200, -32003,
                    "Environment tokens cannot be granted tool access. Create a client API key on the Connections "
                    "page to use tools.");
    } else {
      writeMCPError(w, id, 200, -32003, "This client API key cannot use this tool");
    }
    return;
  }

  // Inputs.
  auto applied = applyToolInputs(arguments, rule->Inputs);
  if (!applied) {
    auto e = newToolExecution(r, actor, integration, tool_id, tool_name, rule->Policy, arguments.size());
    completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_INPUT_BLOCKED");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool input decision");
    } else {
      writeMCPError(w, id, 200, -32003, "This client API key cannot use these tool inputs",
                    codeData("TOOL_INPUT_BLOCKED"));
    }
    return;
  }

  // The tool must be one its integration lists for this caller.
  auto listed = deps_.Manager->ListIntegrationTools(r.context, integration);
  if (!listed) {
    writeMCPResult(w, r, id, errorResult("The tool integration is unavailable."));
    return;
  }
  if (std::none_of(listed->begin(), listed->end(), [&](const domain::GatewayTool& t) { return t.ID == tool_id; })) {
    writeMCPError(w, id, 200, -32602, "Unknown tool");
    return;
  }

  // Calls that need someone's approval are not run: this service offers no
  // approval requests yet, so they are refused as a client without them.
  if (rule->Policy != domain::ToolPolicyAllow) {
    auto e = newToolExecution(r, actor, integration, tool_id, tool_name, rule->Policy, arguments.size());
    e.ApprovalRequired = true;
    completeToolExecution(e, domain::ToolExecutionDenied, "CLIENT_APPROVAL_UNSUPPORTED");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record approval decision");
    } else {
      writeMCPResult(w, r, id, errorResult("This tool requires approval, but the client does not support approval "
                                           "requests."));
    }
    return;
  }

  // Admission: a slot first, then the hourly limit with the start recorded
  // under one lock.
  auto e = newToolExecution(r, actor, integration, tool_id, tool_name, rule->Policy, arguments.size());
  if (!slots_.tryAcquire(actor.ID, actor.Limits.MaxConcurrentRequests)) {
    completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_GATEWAY_BUSY");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool admission decision");
    } else {
      writeMCPResult(w, r, id, errorResult("The tools gateway is busy. Try this call again."));
    }
    return;
  }
  struct SlotGuard {
    ToolCallSlots& slots;
    std::string token;
    ~SlotGuard() { slots.release(token); }
  } slot{slots_, actor.ID};
  {
    std::unique_lock<std::mutex> limit_lock;
    if (rule->MaxCallsPerHour > 0) {
      limit_lock = std::unique_lock(limit_mu_);
      errs::Error err;
      bool reached = hourlyLimitReached(r.context, e, rule->MaxCallsPerHour, err);
      if (err) {
        writeMCPError(w, id, 200, -32603, "Unable to check the tool call limit");
        return;
      }
      if (reached) {
        completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_RATE_LIMITED");
        if (auto st = store->PutToolExecution(r.context, e); !st) {
          writeMCPError(w, id, 200, -32603, "Unable to record tool limit decision");
        } else {
          writeMCPResult(w, r, id,
                         errorResult("This client API key reached its hourly limit for this tool. Try again later."));
        }
        return;
      }
    }
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool execution");
      return;
    }
  }

  // Running the tool.
  auto started = std::chrono::steady_clock::now();
  auto result = deps_.Manager->Call(r.context, integration, tool_name, *applied);
  if (!result) {
    completeToolExecution(e, domain::ToolExecutionFailed, toolExecutionErrorCode(result.error()));
    e.DurationMS = millis_since(started);
    recordToolExecutionCompletion(*store, e);
    if (errs::is(result.error(), toolgateway::ErrLocalSessionLimit)) {
      writeMCPResult(w, r, id, errorResult("The tools gateway is busy. Try this call again."));
    } else if (errs::is(result.error(), toolgateway::ErrToolNotFound)) {
      writeMCPError(w, id, 200, -32602, "Unknown tool");
    } else {
      writeMCPResult(w, r, id, errorResult("The tool integration could not complete the call."));
    }
    return;
  }
  // The result as the tool gave it, within the bound.
  rawjson::Value out = std::move(*result);
  out.erase("resultType");
  std::string encoded = rawjson::write(out, {.escape_html = true, .sort_keys = true});
  e.DurationMS = millis_since(started);
  if (!out.is_object() || encoded.size() > maxMCPToolResultBytes) {
    completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_RESULT_INVALID");
    recordToolExecutionCompletion(*store, e);
    writeMCPResult(w, r, id, errorResult("The tool returned an invalid or oversized result."));
    return;
  }
  const rawjson::Value* is_error = out.find("isError");
  bool failed = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
  completeToolExecution(e, failed ? domain::ToolExecutionFailed : domain::ToolExecutionSucceeded,
                        failed ? "TOOL_EXECUTION_ERROR" : "");
  e.OutputBytes = static_cast<int64_t>(encoded.size());
  recordToolExecutionCompletion(*store, e);
  out.set("resultType", text("complete"));
  writeMCPResult(w, r, id, out);
}

}  // namespace halyx::mcpapi
