// "tools/call": resolution, access, inputs, the tool's own listing, the
// rule's policy, the call limits, the call, and one execution record.
#include <re2/re2.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/logging/logging.h"
#include "internal/mcpapi/approval.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/mcpapi/replies.h"
#include "internal/mcpwire/mcpwire.h"
#include "internal/toolreview/toolreview.h"
#include "internal/requestid/requestid.h"

namespace halyx::mcpapi {

namespace {

constexpr std::string_view hourlyLimitText =
    "This client API key reached its hourly limit for this tool. Try again later.";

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
  e.DurationMS = std::max<int64_t>(0, (*e.CompletedAt - e.CreatedAt).count() / 1'000'000);
}

bool acceptsApproval(const rawjson::Value* responses) {
  if (responses == nullptr || !responses->is_object()) return false;
  const rawjson::Value* approval = responses->find("approval");
  if (approval == nullptr || !approval->is_object()) return false;
  const rawjson::Value* action = approval->find("action");
  const rawjson::Value* content = approval->find("content");
  if (action == nullptr || !action->is_string() || action->text() != "accept") return false;
  if (content == nullptr || !content->is_object()) return false;
  const rawjson::Value* confirm = content->find("confirm");
  return confirm != nullptr && confirm->is_bool() && confirm->get_bool();
}

rawjson::Value approvalRequest(const std::string& message, const std::string& state) {
  auto obj = [] { return rawjson::Value::object(); };
  rawjson::Value confirm = obj();
  confirm.set("type", text("boolean"));
  confirm.set("title", text("Allow this call"));
  rawjson::Value props = obj();
  props.set("confirm", std::move(confirm));
  rawjson::Value required = rawjson::Value::array();
  required.items().push_back(text("confirm"));
  rawjson::Value schema = obj();
  schema.set("type", text("object"));
  schema.set("properties", std::move(props));
  schema.set("required", std::move(required));
  rawjson::Value params = obj();
  params.set("mode", text("form"));
  params.set("message", text(message));
  params.set("requestedSchema", std::move(schema));
  rawjson::Value approval = obj();
  approval.set("method", text("elicitation/create"));
  approval.set("params", std::move(params));
  rawjson::Value requests = obj();
  requests.set("approval", std::move(approval));
  rawjson::Value result = obj();
  result.set("resultType", text("input_required"));
  result.set("inputRequests", std::move(requests));
  result.set("requestState", text(state));
  return result;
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

struct SlotGuard {
  SlotGuard(ToolCallSlots& s, std::string t) : slots(s), token(std::move(t)) {}
  ~SlotGuard() { slots.release(token); }
  ToolCallSlots& slots;
  std::string token;
};

// The answer to a call that needs the caller's own sign-in first.
void writeMCPToolSignInRequired(http::ResponseWriter& w, const http::Request& r, const rawjson::Value& id,
                                const domain::ToolIntegration& integration) {
  rawjson::Value result = errorResult("Sign in to " + integration.Name + " first. The tool call did not run.");
  rawjson::Value meta = rawjson::Value::object();
  meta.set("quav.halyx/authenticationRequired", rawjson::Value::boolean(true));
  meta.set("quav.halyx/integrationId", text(integration.ID));
  meta.set("quav.halyx/signInPath",
           text("/v1/tool-integrations/" + boost::urls::encode(integration.ID, boost::urls::pchars) + "/sign-ins"));
  result.set("_meta", std::move(meta));
  writeMCPResult(w, r, id, result);
}

// Hands a call's inputs to the recorder when the call ends without running.
struct RecordingCapture {
  RecordingCapture(std::function<void(std::string_view, std::string_view)> record, std::string raw_args)
      : record_fn(std::move(record)), raw(std::move(raw_args)) {}
  ~RecordingCapture() {
    if (record_fn && !id.empty()) record_fn(id, raw);
  }
  RecordingCapture(const RecordingCapture&) = delete;
  RecordingCapture& operator=(const RecordingCapture&) = delete;
  std::function<void(std::string_view, std::string_view)> record_fn;
  std::string id;
  std::string raw;
};

int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

errs::Result<std::string> MCPAPI::resolveMCPToolID(const ctx::Context& c, const std::string& name,
                                                   const std::string& token_id) {
  if (name.find('.') != std::string::npos) return name;
  if (auto plain = domain::MCPToolID(name)) return *plain;
  if (!name.starts_with("hlx_h_") || name.size() > static_cast<size_t>(domain::MaxMCPToolNameLength)) {
    return std::string();
  }
  auto integrations = deps_.Store->ListToolIntegrations(c);
  if (!integrations) return errs::fail(integrations.error());
  std::optional<domain::ToolIntegration> owner;
  for (const auto& i : *integrations) {
    if (!domain::MCPToolNameForIntegration(name, i.ID)) continue;
    // A name whose integration hash is not unique names no tool.
    if (owner) return std::string();
    owner = i;
  }
  if (!owner || !owner->Enabled) return std::string();
  owner->CallerTokenID = token_id;
  if (auto id = deps_.Manager->ResolveCachedToolName(*owner, name)) return *id;
  auto accepted = deps_.Store->ListAcceptedTools(c, owner->ID);
  if (!accepted) return errs::fail(accepted.error());
  std::string found;
  for (const auto& a : *accepted) {
    if (a.ToolID == "*" || domain::MCPToolName(a.ToolID) != name) continue;
    if (!found.empty() && found != a.ToolID) return std::string();
    found = a.ToolID;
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
  auto params = rpc.params ? rawjson::parse(*rpc.params) : errs::Result<rawjson::Value>(rawjson::Value());
  const rawjson::Value* name_value = (params && params->is_object()) ? params->find("name") : nullptr;
  const rawjson::Value* state_value = (params && params->is_object()) ? params->find("requestState") : nullptr;
  const rawjson::Value* responses = (params && params->is_object()) ? params->find("inputResponses") : nullptr;
  if (name_value == nullptr || !name_value->is_string() || rawjson::trim_space(name_value->text()).empty() ||
      (state_value != nullptr && !state_value->is_string() && !state_value->is_null()) ||
      (responses != nullptr && !responses->is_object() && !responses->is_null())) {
    writeMCPError(w, id, 200, -32602, "Invalid tool call parameters");
    return;
  }
  std::string name = name_value->text();
  std::string request_state = state_value != nullptr && state_value->is_string() ? state_value->text() : "";
  rawjson::Value meta = rawjson::Value::object();
  if (const rawjson::Value* m = params->find("_meta"); m != nullptr && m->is_object()) meta = *m;
  if (!re2::RE2::FullMatch(name, name_pattern)) {
    writeMCPError(w, id, 200, -32602, "Unknown tool");
    return;
  }
  std::string arguments = "{}";
  if (const rawjson::Value* a = params->find("arguments"); a != nullptr) {
    if (!a->is_object()) {
      writeMCPError(w, id, 200, -32602, "Tool arguments must be a JSON object");
      return;
    }
    arguments = rawjson::write(*a, {.escape_html = false});
  }
  auto actor = httpapi::auditActorFromContext(r.context);
  auto resolved = resolveMCPToolID(r.context, name, actor.ID);
  if (!resolved) {
    writeMCPError(w, id, 200, -32603, "Unable to resolve tool integration");
    return;
  }
  std::string tool_id = std::move(*resolved);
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
  // A stored integration with the built-in id takes the built-in one's place.
  if (!*found && deps_.Builtin && integration_id == deps_.Builtin->Integration.ID) *found = deps_.Builtin->Integration;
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
  // The inputs of a recording integration's call go to the activity service
  // however the call ends; refused calls are kept as unavailable there.
  RecordingCapture capture(integration.RecordInputs ? deps_.RecordInputs : nullptr, arguments);
  auto fresh = [&](std::string_view policy, size_t bytes) {
    auto e = newToolExecution(r, actor, integration, tool_id, tool_name, policy, bytes);
    capture.id = e.ID;
    return e;
  };
  // A call that needs an approval nobody can give here is denied unrun.
  auto refuseUnanswerableApproval = [&](size_t input_bytes) {
    auto e = fresh(rule->Policy, input_bytes);
    e.ApprovalRequired = true;
    completeToolExecution(e, domain::ToolExecutionDenied, "CLIENT_APPROVAL_UNSUPPORTED");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record approval decision");
    } else {
      writeMCPResult(w, r, id,
                     errorResult("This tool requires approval, but the client does not support approval requests."));
    }
  };
  if (!rule || rule->Policy == domain::ToolPolicyBlock || !local_ok) {
    auto e = fresh(domain::ToolPolicyBlock, arguments.size());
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
  if (applied) capture.raw = *applied;
  if (!applied) {
    auto e = fresh(rule->Policy, arguments.size());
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
  auto listed = integration.Transport == builtinTransport
                    ? errs::Result<std::vector<domain::GatewayTool>>(deps_.Builtin->Tools)
                    : deps_.Manager->ListIntegrationToolsForCall(r.context, integration, tool_name);
  if (!listed) {
    if (errs::is(listed.error(), toolgateway::ErrAuthenticationRequired)) {
      writeMCPToolSignInRequired(w, r, id, integration);
    } else {
      writeMCPResult(w, r, id, errorResult("The tool integration is unavailable."));
    }
    return;
  }
  if (std::none_of(listed->begin(), listed->end(), [&](const domain::GatewayTool& t) { return t.ID == tool_id; })) {
    writeMCPError(w, id, 200, -32602, "Unknown tool");
    return;
  }
  // Only a reviewed version of the tool runs; the first call to a new
  // integration settles it. The service's own tools need no review.
  bool own = integration.Transport == builtinTransport;
  auto reviews = own ? errs::Result<std::map<std::string, toolreview::toolReview>>()
                     : toolreview::reviewTools(r.context, *store, integration.ID, *listed, {integration.ID}, timex::now());
  if (!reviews) {
    writeMCPError(w, id, 200, -32603, "Unable to check the tool review");
    return;
  }
  if (auto it = reviews->find(tool_id);
      !own && (it == reviews->end() || it->second.state != toolreview::ReviewAccepted)) {
    auto e = fresh(rule->Policy, arguments.size());
    completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_REVIEW_REQUIRED");
    if (auto st = store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool review decision");
    } else {
      writeMCPError(w, id, 200, -32003, "This tool is new or changed and waits for an admin to review it");
    }
    return;
  }

  // Input protection of a protected integration, unless this call answers
  // an approval request (the answer's acceptance protects then).
  bool answering = rule->Policy == domain::ToolPolicyAsk && !request_state.empty() && responses != nullptr &&
                   responses->is_object() && !responses->members().empty();
  std::optional<toolCallProtection> protection;
  if (integration.DataProtection && !answering) {
    auto [p, err] = protectToolInput(r, actor, *applied, rule->Inputs);
    if (err) {
      auto e = fresh(rule->Policy, applied->size());
      e.DataProtection = p.evidence;
      refuseProtectedToolCall(w, r, id, e, "input");
      return;
    }
    protection = std::move(p);
  }

  auto limited = [&](domain::ToolExecution& e, const std::function<errs::Status()>& record) {
    completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_RATE_LIMITED");
    if (auto st = record(); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool limit decision");
    } else {
      writeMCPResult(w, r, id, errorResult(hourlyLimitText));
    }
  };
  auto busy_text = "The tools gateway is busy. Try this call again.";
  std::optional<domain::ToolExecution> admitted;
  std::optional<SlotGuard> slot;

  if (rule->Policy == domain::ToolPolicyAsk) {
    if (!mcpSupportsApproval(r, meta)) {
      if (toolApprovalPending(r.context, actor.ID, tool_id)) {
        writeMCPResult(w, r, id,
                       errorResult("An approval request for this tool is already pending for this client API key. "
                                   "Answer it in the session that started the call, or wait for it to expire."));
        return;
      }
      refuseUnanswerableApproval(applied->size());
      return;
    }
    if (!answering) {
      newApprovalRequest(w, r, id, actor, integration, tool_id, tool_name, *rule, *applied);
      return;
    }
    // An answer to an approval request.
    int64_t now_unix = timex::now().unix_nano() / 1'000'000'000;
    auto state = signer_.verify(request_state, actor.ID, tool_id, *applied, now_unix);
    if (!state) {
      if (errs::is(state.error(), errToolApprovalExpired)) (void)expireApprovals(r.context);
      writeMCPError(w, id, 200, -32602, "Approval state is invalid or expired");
      return;
    }
    auto pending = store->FindToolExecution(r.context, state->ExecutionID);
    if (!pending || !*pending || (*pending)->Status != domain::ToolExecutionAwaitingApproval) {
      writeMCPError(w, id, 200, -32602, "Approval request is no longer available");
      return;
    }
    domain::ToolExecution e = **pending;
    capture.id = e.ID;
    if (!acceptsApproval(responses)) {
      completeToolExecution(e, domain::ToolExecutionDenied, "TOOL_APPROVAL_DENIED");
      e.Approved = false;
      auto claimed = store->ClaimToolExecution(r.context, e, domain::ToolExecutionAwaitingApproval);
      if (!claimed) {
        writeMCPError(w, id, 200, -32603, "Unable to record approval decision");
      } else if (*claimed) {
        writeMCPResult(w, r, id, errorResult("The tool call was declined."));
      } else {
        writeMCPError(w, id, 200, -32602, "Approval request is no longer available");
      }
      return;
    }
    e.Approved = true;
    if (integration.DataProtection) {
      auto [p, perr] = protectToolInput(r, actor, *applied, rule->Inputs);
      if (perr) {
        e.DataProtection = p.evidence;
        refuseProtectedToolCall(w, r, id, e, "input");
        return;
      }
      protection = std::move(p);
    }
    e.Status = std::string(domain::ToolExecutionRunning);
    e.RequestID = requestid::FromContext(r.context);
    bool claimed = false;
    errs::Error err;
    bool reached = startUnderLimit(r.context, e, rule->MaxCallsPerHour, err, [&]() -> errs::Status {
      auto c = store->ClaimToolExecution(r.context, e, domain::ToolExecutionAwaitingApproval);
      if (!c) return errs::fail(c.error());
      claimed = *c;
      return {};
    });
    if (err) {
      writeMCPError(w, id, 200, -32603, "Unable to claim approval request");
      return;
    }
    if (reached) {
      limited(e, [&]() -> errs::Status {
        auto c = store->ClaimToolExecution(r.context, e, domain::ToolExecutionAwaitingApproval);
        if (!c) return errs::fail(c.error());
        if (!*c) return errs::fail("approval request is no longer available");
        return {};
      });
      return;
    }
    if (!claimed) {
      writeMCPError(w, id, 200, -32602, "Approval request is no longer available");
      return;
    }
    if (!slots_.tryAcquire(actor.ID, actor.Limits.MaxConcurrentRequests)) {
      completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_GATEWAY_BUSY");
      recordCompletion(e);
      writeMCPResult(w, r, id, errorResult(busy_text));
      return;
    }
    slot.emplace(slots_, actor.ID);
    admitted = std::move(e);
  } else if (rule->Policy == domain::ToolPolicyAllow) {
    auto e = fresh(rule->Policy, applied->size());
    if (!slots_.tryAcquire(actor.ID, actor.Limits.MaxConcurrentRequests)) {
      completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_GATEWAY_BUSY");
      if (auto st = store->PutToolExecution(r.context, e); !st) {
        writeMCPError(w, id, 200, -32603, "Unable to record tool admission decision");
      } else {
        writeMCPResult(w, r, id, errorResult(busy_text));
      }
      return;
    }
    slot.emplace(slots_, actor.ID);
    e.Status = std::string(domain::ToolExecutionRunning);
    errs::Error err;
    bool reached = startUnderLimit(r.context, e, rule->MaxCallsPerHour, err,
                                   [&] { return store->PutToolExecution(r.context, e); });
    if (err) {
      writeMCPError(w, id, 200, -32603,
                    errs::is(err, errLimitCheck) ? "Unable to check the tool call limit"
                                                 : "Unable to record tool execution");
      return;
    }
    if (reached) {
      limited(e, [&] { return store->PutToolExecution(r.context, e); });
      return;
    }
    admitted = std::move(e);
  } else {
    // An administrator decides in the console while the call waits.
    auto [decided, approved] = awaitConsoleToolApproval(w, r, id, fresh(rule->Policy, applied->size()));
    if (approved) runApprovedConsoleCall(w, r, id, integration, tool_name, *applied, std::move(decided), protection);
    return;
  }
  // The call hands over the arguments it actually sends.
  capture.id.clear();
  runTool(w, r, id, integration, tool_name, *applied, *admitted, protection);
}

void MCPAPI::runApprovedConsoleCall(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                                    const domain::ToolIntegration& integration, const std::string& tool_name,
                                    const std::string& arguments, domain::ToolExecution e,
                                    std::optional<toolCallProtection>& protection) {
  auto store = deps_.Store;
  auto access_changed = [&] {
    closeConsoleToolApproval(e, "TOOL_ACCESS_BLOCKED");
    writeConsoleApprovalError(w, r, id, "TOOL_ACCESS_BLOCKED",
                              "Access changed while approval was pending. The tool did not run.");
  };
  auto unavailable = [&] {
    closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
    writeConsoleApprovalError(w, r, id, "TOOL_APPROVAL_CANCELLED",
                              "The approval is no longer available. The tool did not run.");
  };
  if (r.context.done()) {
    closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
    return;
  }
  // The approval covered the caller, integration and rule as they were: any
  // of them may have changed during the wait.
  auto actor = httpapi::auditActorFromContext(r.context);
  if (deps_.Reauthorize) {
    auto again = deps_.Reauthorize(r);
    if (!again || again->ID != actor.ID || !httpapi::tokenRoleAllowed(again->Role, "tools")) {
      access_changed();
      return;
    }
    actor = std::move(*again);
  }
  auto current = store->FindToolIntegration(r.context, integration.ID);
  if (!current || !*current || !(*current)->Enabled) {
    access_changed();
    return;
  }
  domain::ToolIntegration now_integration = **current;
  now_integration.CallerTokenID = integration.CallerTokenID;
  if (now_integration != integration || timex::now() >= e.CreatedAt.add(deps_.Timers.ApprovalTTL)) {
    access_changed();
    return;
  }
  auto layers = toolAccessLayers(r.context, actor.ToolAccess, actor.ToolProfileID);
  auto rule = layers ? layeredToolRule(*layers, e.ToolID) : std::nullopt;
  if (!rule || (rule->Policy != domain::ToolPolicyAdminApproves && rule->Policy != domain::ToolPolicyAllow)) {
    access_changed();
    return;
  }
  auto ruled = applyToolInputs(arguments, rule->Inputs);
  if (!ruled || *ruled != arguments) {
    domain::ToolExecution b = e;
    completeToolExecution(b, domain::ToolExecutionBlocked, "TOOL_INPUT_BLOCKED");
    b.OutputBytes = 0;
    b.Approved = false;
    auto claimed = store->ClaimToolExecution(r.context, b, domain::ToolExecutionApproved);
    if (!claimed) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool input decision");
    } else if (!*claimed) {
      unavailable();
    } else {
      writeMCPError(w, id, 200, -32003, "This client API key cannot use these tool inputs",
                    codeData("TOOL_INPUT_BLOCKED"));
    }
    return;
  }
  e.Status = std::string(domain::ToolExecutionRunning);
  e.RequestID = requestid::FromContext(r.context);
  bool claimed = false;
  errs::Error err;
  bool reached = startUnderLimit(r.context, e, rule->MaxCallsPerHour, err, [&]() -> errs::Status {
    auto c = store->ClaimToolExecution(r.context, e, domain::ToolExecutionApproved);
    if (!c) return errs::fail(c.error());
    claimed = *c;
    return {};
  });
  if (err) {
    closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
    writeMCPError(w, id, 200, -32603, "Unable to claim approval request");
    return;
  }
  if (reached) {
    completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_RATE_LIMITED");
    auto c = store->ClaimToolExecution(r.context, e, domain::ToolExecutionApproved);
    if (!c) {
      writeMCPError(w, id, 200, -32603, "Unable to record tool limit decision");
    } else if (!*c) {
      unavailable();
    } else {
      writeMCPResult(w, r, id, errorResult(hourlyLimitText));
    }
    return;
  }
  if (!claimed) {
    unavailable();
    return;
  }
  if (!slots_.tryAcquire(actor.ID, actor.Limits.MaxConcurrentRequests)) {
    completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_GATEWAY_BUSY");
    recordCompletion(e);
    writeMCPResult(w, r, id, errorResult("The tools gateway is busy. Try this call again."));
    return;
  }
  SlotGuard slot(slots_, actor.ID);
  runTool(w, r, id, integration, tool_name, arguments, e, protection);
}

void MCPAPI::runTool(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                     const domain::ToolIntegration& integration, const std::string& tool_name,
                     const std::string& arguments, domain::ToolExecution& e,
                     std::optional<toolCallProtection>& protection) {
  auto started = std::chrono::steady_clock::now();
  if (protection) e.DataProtection = protection->evidence;
  if (integration.RecordInputs && deps_.RecordInputs) {
    deps_.RecordInputs(e.ID, protection ? protection->arguments : arguments);
  }
  auto result = integration.Transport == builtinTransport && deps_.Builtin
                    ? deps_.Builtin->Call(r.context, tool_name, arguments)
                    : deps_.Manager->Call(r.context, integration, tool_name,
                                          protection ? protection->arguments : arguments);
  if (!result) {
    completeToolExecution(e, domain::ToolExecutionFailed, toolExecutionErrorCode(result.error()));
    e.DurationMS = millis_since(started);
    recordCompletion(e);
    if (errs::is(result.error(), toolgateway::ErrAuthenticationRequired)) {
      writeMCPToolSignInRequired(w, r, id, integration);
    } else if (errs::is(result.error(), toolgateway::ErrLocalSessionLimit)) {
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
  if (!out.is_object() || encoded.size() > maxMCPToolResultBytes) {
    completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_RESULT_INVALID");
    e.DurationMS = millis_since(started);
    recordCompletion(e);
    writeMCPResult(w, r, id, errorResult("The tool returned an invalid or oversized result."));
    return;
  }
  if (protection) {
    auto protected_out = protectToolOutput(r.context, deps_.Processor.get(), *protection, out, encoded);
    e.DataProtection = protection->evidence;
    if (!protected_out) {
      e.DurationMS = millis_since(started);
      refuseProtectedToolCall(w, r, id, e, "output");
      return;
    }
    if (protected_out->size() > maxMCPToolResultBytes) {
      completeToolExecution(e, domain::ToolExecutionFailed, "TOOL_RESULT_INVALID");
      e.DurationMS = millis_since(started);
      recordCompletion(e);
      writeMCPError(w, id, 200, -32603, "The tool already ran, but its protected result is too large to return");
      return;
    }
    encoded = std::move(*protected_out);
  }
  auto decoded = rawjson::parse(encoded);
  const rawjson::Value* is_error = decoded ? decoded->find("isError") : nullptr;
  bool failed = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
  completeToolExecution(e, failed ? domain::ToolExecutionFailed : domain::ToolExecutionSucceeded,
                        failed ? "TOOL_EXECUTION_ERROR" : "");
  e.DurationMS = millis_since(started);
  e.OutputBytes = static_cast<int64_t>(encoded.size());
  recordCompletion(e);
  if (!decoded || !decoded->is_object()) {
    writeMCPError(w, id, 200, -32603, "Unable to encode tool result");
    return;
  }
  decoded->set("resultType", text("complete"));
  writeMCPResult(w, r, id, *decoded);
}

std::pair<toolCallProtection, errs::Error> MCPAPI::protectToolInput(const http::Request& r,
                                                                    const httpapi::auditActor& actor,
                                                                    const std::string& arguments,
                                                                    const domain::ToolInputRules& inputs) {
  toolCallProtection p;
  p.evidence.Input = domain::ToolProtectionCheck{.Status = "unavailable"};
  if (!slots_.tryAcquire(actor.ID, actor.Limits.MaxConcurrentRequests)) {
    p.evidence.Input->Status = "busy";
    return {std::move(p), errToolProtectionBusy};
  }
  SlotGuard slot(slots_, actor.ID);
  if (!deps_.Policy) return {std::move(p), dataprotection::ErrUnavailable};
  auto policy = deps_.Policy(r.context);
  if (!policy) return {std::move(p), dataprotection::ErrUnavailable};
  p.policy = std::move(*policy);
  auto out = dataprotection::ProtectJSON(r.context, deps_.Processor.get(), p.policy, arguments);
  p.arguments = out.value;
  p.evidence.Input = toolProtectionCheck(out.err, out.summary);
  if (out.summary.Blocked) return {std::move(p), errToolProtectionBlocked};
  if (!out.err && !inputs.empty()) {
    // Protection must not change a value an input rule fixes or restricts.
    auto ruled = applyToolInputs(p.arguments, inputs);
    if (!ruled || toolArgumentsDigest(*ruled) != toolArgumentsDigest(p.arguments)) {
      p.evidence.Input->Status = "blocked";
      return {std::move(p), errToolProtectionBlocked};
    }
  }
  return {std::move(p), out.err};
}

void MCPAPI::refuseProtectedToolCall(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                                     domain::ToolExecution& e, std::string_view stage) {
  domain::ToolProtectionCheck check;
  if (e.DataProtection) {
    const auto& c = stage == "output" ? e.DataProtection->Output : e.DataProtection->Input;
    if (c) check = *c;
  }
  auto refusal = toolProtectionRefusalFor(check, stage);
  std::string before = e.Status;
  int64_t duration = e.DurationMS;
  completeToolExecution(e, refusal.status, refusal.code);
  e.OutputBytes = 0;
  if (stage == "input") {
    if (before == domain::ToolExecutionAwaitingApproval || before == domain::ToolExecutionApproved) {
      auto claimed = deps_.Store->ClaimToolExecution(r.context, e, before);
      if (!claimed) {
        writeMCPError(w, id, 200, -32603, "Unable to record the Data Protection decision");
        return;
      }
      if (!*claimed) {
        writeMCPError(w, id, 200, -32602, "Approval request is no longer available");
        return;
      }
    } else if (auto st = deps_.Store->PutToolExecution(r.context, e); !st) {
      writeMCPError(w, id, 200, -32603, "Unable to record the Data Protection decision");
      return;
    }
    if (deps_.Stats) {
      if (auto event = toolProtectionStatEvent(e)) deps_.Stats->Record(std::move(*event));
    }
  } else {
    e.DurationMS = duration;
    recordCompletion(e);
  }
  if (refusal.asResult) {
    writeMCPResult(w, r, id, errorResult(refusal.message));
    return;
  }
  rawjson::Value data = codeData(refusal.code);
  data.set("stage", text(stage));
  if (check.Categories.empty()) {
    data.set("categories", rawjson::Value::null());
  } else {
    rawjson::Value list = rawjson::Value::array();
    for (const auto& c : check.Categories) list.items().push_back(text(c));
    data.set("categories", std::move(list));
  }
  writeMCPError(w, id, 200, -32003, refusal.message, std::move(data));
}

void MCPAPI::recordCompletion(const domain::ToolExecution& e) {
  if (deps_.Stats) {
    if (auto event = toolProtectionStatEvent(e)) deps_.Stats->Record(std::move(*event));
  }
  auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(5));
  ctx::CancelGuard guard(cancel);
  if (auto st = deps_.Store->PutToolExecution(c, e); !st) {
    logging::warn("tool execution completion was not persisted",
                  {{"executionId", e.ID}, {"toolId", e.ToolID}, {"status", e.Status}, {"error", st.error()}});
  }
}

void MCPAPI::newApprovalRequest(http::ResponseWriter& w, http::Request& r, const rawjson::Value& id,
                                const httpapi::auditActor& actor, const domain::ToolIntegration& integration,
                                const std::string& tool_id, const std::string& tool_name,
                                const domain::ToolAccessRule& rule, const std::string& arguments) {
  auto store = deps_.Store;
  auto e = newToolExecution(r, actor, integration, tool_id, tool_name, rule.Policy, arguments.size());
  errs::Error err;
  if (rule.MaxCallsPerHour > 0) {
    bool reached = hourlyLimitReached(r.context, e, rule.MaxCallsPerHour, err);
    if (err) {
      writeMCPError(w, id, 200, -32603, "Unable to check the tool call limit");
      return;
    }
    if (reached) {
      completeToolExecution(e, domain::ToolExecutionBlocked, "TOOL_RATE_LIMITED");
      if (auto st = store->PutToolExecution(r.context, e); !st) {
        writeMCPError(w, id, 200, -32603, "Unable to record tool limit decision");
      } else {
        writeMCPResult(w, r, id, errorResult(hourlyLimitText));
      }
      return;
    }
  }
  e.Status = std::string(domain::ToolExecutionAwaitingApproval);
  e.ApprovalRequired = true;
  if (auto st = expireApprovals(r.context); !st) {
    writeMCPError(w, id, 200, -32603, "Unable to expire old approval requests");
    return;
  }
  int64_t limit = actor.Limits.MaxPendingRequests <= 0 ? defaultPendingApprovals
                                                        : std::min<int64_t>(actor.Limits.MaxPendingRequests, 4096);
  auto stored = store->PutToolApprovalIfBelowLimit(r.context, e, limit);
  if (!stored) {
    writeMCPError(w, id, 200, -32603, "Unable to record approval request");
    return;
  }
  if (!*stored) {
    writeMCPResult(w, r, id, errorResult("This client API key already has too many tool calls waiting for approval."));
    return;
  }
  toolApprovalState state;
  state.ExecutionID = e.ID;
  state.ActorID = actor.ID;
  state.ToolID = tool_id;
  state.ArgumentsSHA = toolArgumentsDigest(arguments);
  state.InputPolicySHA = signer_.toolInputPolicyDigest(rule.Inputs);
  state.ExpiresAt = timex::now().unix_nano() / 1'000'000'000 + toolApprovalTTLSeconds;
  auto signed_state = signer_.sign(state);
  if (!signed_state) {
    writeMCPError(w, id, 200, -32603, "Unable to create approval request");
    return;
  }
  writeMCPResult(w, r, id,
                 approvalRequest("Allow " + integration.Name + " to run " + tool_name + " for this call?",
                                 *signed_state));
}

errs::Status MCPAPI::expireApprovals(const ctx::Context& c) {
  auto now = timex::now();
  auto expired = deps_.Store->ExpireToolApprovals(c, now.add(-deps_.Timers.ApprovalTTL), now);
  if (!expired) return errs::fail(expired.error());
  return {};
}

bool MCPAPI::toolApprovalPending(const ctx::Context& c, const std::string& token_id, const std::string& tool_id) {
  if (!expireApprovals(c)) return false;
  domain::ToolExecutionFilter f;
  f.TokenID = token_id;
  f.ToolID = tool_id;
  f.Status = std::string(domain::ToolExecutionAwaitingApproval);
  f.Limit = 1;
  auto list = deps_.Store->ListToolExecutions(c, f);
  return list && !list->empty();
}

bool MCPAPI::startUnderLimit(const ctx::Context& c, const domain::ToolExecution& e, int64_t limit, errs::Error& err,
                             const std::function<errs::Status()>& start) {
  std::unique_lock<std::mutex> lock;
  if (limit > 0) {
    lock = std::unique_lock(limit_mu_);
    bool reached = hourlyLimitReached(c, e, limit, err);
    if (err) {
      err = errs::join(errLimitCheck, err);
      return false;
    }
    if (reached) return true;
  }
  if (auto st = start(); !st) err = st.error();
  return false;
}

}  // namespace halyx::mcpapi
