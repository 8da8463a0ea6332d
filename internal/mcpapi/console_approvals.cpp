// Calls that an administrator approves in the console: the waiting
// "tools/call" and the decision route meet only in the stored execution
// record, and every change of it is a claim on its current status, so of two
// competing changes exactly one takes effect.
#include <algorithm>

#include <boost/json.hpp>

#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/mcpapi/replies.h"

namespace halyx::mcpapi {

namespace {

struct consoleDecision {
  std::string Decision;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("decision", &consoleDecision::Decision)); }
};

void denyExecution(domain::ToolExecution& e, std::string_view code) {
  e.Status = std::string(domain::ToolExecutionDenied);
  e.ErrorCode = std::string(code);
  e.OutputBytes = 0;
  e.Approved = false;
  e.CompletedAt = timex::now();
  e.DurationMS = std::max<int64_t>(0, (*e.CompletedAt - e.CreatedAt).count() / 1'000'000);
}

}  // namespace

void writeConsoleApprovalError(http::ResponseWriter& w, const http::Request& r, const rawjson::Value& id,
                               std::string_view code, std::string_view message) {
  rawjson::Value result = errorResult(message);
  rawjson::Value meta = rawjson::Value::object();
  meta.set("quav.halyx/errorCode", text(code));
  result.set("_meta", std::move(meta));
  // The headers may be out already: the reply goes straight onto the body.
  std::string body = rawjson::write(mcpResultEnvelope(&r, id, result), {.escape_html = true, .sort_keys = true});
  body.push_back('\n');
  (void)w.write(body);
  (void)w.flush();
}

void MCPAPI::closeConsoleToolApproval(const domain::ToolExecution& execution, std::string_view code) {
  domain::ToolExecution e = execution;
  denyExecution(e, code);
  // Its own context: a client that went away must not keep the record open.
  auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(5));
  ctx::CancelGuard guard(cancel);
  auto claimed = deps_.Store->ClaimToolExecution(c, e, domain::ToolExecutionAwaitingApproval);
  if (claimed && !*claimed) claimed = deps_.Store->ClaimToolExecution(c, e, domain::ToolExecutionApproved);
  if (!claimed) {
    logging::warn("unable to close Console approval", {{"executionId", e.ID}, {"error", claimed.error()}});
  }
}

std::pair<domain::ToolExecution, bool> MCPAPI::awaitConsoleToolApproval(http::ResponseWriter& w, http::Request& r,
                                                                        const rawjson::Value& id,
                                                                        domain::ToolExecution e) {
  e.Status = std::string(domain::ToolExecutionAwaitingApproval);
  e.ApprovalRequired = true;
  if (!expireApprovals(r.context)) {
    writeMCPError(w, id, 200, -32603, "Unable to expire tool approvals");
    return {e, false};
  }
  auto actor = httpapi::auditActorFromContext(r.context);
  int64_t limit = actor.Limits.MaxPendingRequests <= 0
                      ? defaultPendingApprovals
                      : std::min<int64_t>(actor.Limits.MaxPendingRequests, domain::MaxTokenPendingRequests);
  auto stored = deps_.Store->PutToolApprovalIfBelowLimit(r.context, e, limit);
  if (!stored || !*stored) {
    writeMCPError(w, id, 200, -32003, "Unable to queue this approval; check the pending request limit");
    return {e, false};
  }
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  if (!w.write("\n") || !w.flush()) {
    closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
    return {e, false};
  }
  using steady = std::chrono::steady_clock;
  const auto& timers = deps_.Timers;
  auto start = steady::now();
  auto left = std::chrono::duration_cast<steady::duration>(
      std::chrono::nanoseconds((e.CreatedAt.add(timers.ApprovalTTL) - timex::now()).count()));
  auto deadline = start + left;
  auto next_poll = start + timers.ApprovalPoll;
  auto next_keepalive = start + timers.ApprovalKeepalive;
  for (;;) {
    if (r.context.wait_until(std::min({next_poll, next_keepalive, deadline}))) {
      closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
      return {e, false};
    }
    auto now = steady::now();
    if (now >= deadline) {
      closeConsoleToolApproval(e, "TOOL_APPROVAL_EXPIRED");
      writeConsoleApprovalError(w, r, id, "TOOL_APPROVAL_EXPIRED", "The Console approval expired. The tool did not run.");
      return {e, false};
    }
    if (now >= next_poll) {
      auto current = deps_.Store->FindToolExecution(r.context, e.ID);
      if (!current || !*current) {
        closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
        writeConsoleApprovalError(w, r, id, "TOOL_APPROVAL_CANCELLED",
                                  "The approval is no longer available. The tool did not run.");
        return {e, false};
      }
      if ((*current)->Status == domain::ToolExecutionApproved) return {**current, true};
      if ((*current)->Status != domain::ToolExecutionAwaitingApproval) {
        writeConsoleApprovalError(w, r, id, (*current)->ErrorCode,
                                  "The tool call was declined or expired. The tool did not run.");
        return {**current, false};
      }
      next_poll = now + timers.ApprovalPoll;
    }
    if (now >= next_keepalive) {
      if (!w.write("\n") || !w.flush()) {
        closeConsoleToolApproval(e, "TOOL_APPROVAL_CANCELLED");
        return {e, false};
      }
      next_keepalive = now + timers.ApprovalKeepalive;
    }
  }
}

void MCPAPI::decideConsoleToolApproval(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Store || !deps_.Manager) {
    httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
    return;
  }
  consoleDecision body;
  if (!httpapi::decodeJSONRequestBody(r, body, true) || (body.Decision != "approve" && body.Decision != "decline")) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose approve or decline.");
    return;
  }
  if (!expireApprovals(r.context)) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to expire tool approvals.");
    return;
  }
  auto found = deps_.Store->FindToolExecution(r.context, r.path_value("id"));
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the tool call.");
    return;
  }
  if (!*found || (*found)->Policy != domain::ToolPolicyAdminApproves) {
    httpapi::writeAPIError(w, &r, 404, "ROUTE_NOT_FOUND", "Console approval not found.");
    return;
  }
  domain::ToolExecution e = **found;
  if (httpapi::auditActorFromContext(r.context).ID == e.TokenID) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "A different administrator must approve this call.");
    return;
  }
  if (body.Decision == "approve") {
    e.Status = std::string(domain::ToolExecutionApproved);
    e.Approved = true;
  } else {
    denyExecution(e, "TOOL_APPROVAL_DENIED");
  }
  auto claimed = deps_.Store->ClaimToolExecution(r.context, e, domain::ToolExecutionAwaitingApproval);
  if (!claimed) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the approval decision.");
    return;
  }
  if (!*claimed) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "This approval was already answered or expired.");
    return;
  }
  if (deps_.RecordAudit) {
    deps_.RecordAudit(r, "tool_integration.approval_decided", "tool_integration", e.IntegrationID,
                      boost::json::object{{"executionId", e.ID}, {"decision", body.Decision}});
  }
  httpapi::writeJSON(w, 200, e);
}

}  // namespace halyx::mcpapi
