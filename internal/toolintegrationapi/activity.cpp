#include <boost/json.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/toolintegrationapi/toolintegration_api.h"

namespace halyx::toolintegrationapi {

namespace {

constexpr std::string_view unavailableText = "Tool activity settings are unavailable. Try again.";

// What the log routes show: never the token or its vault reference.
struct toolActivityLogSettings {
  std::string Endpoint;
  bool CredentialConfigured = false;
  int64_t Pending = 0;
  int64_t Dropped = 0;
  std::optional<timex::Time> LastDeliveredAt;
  std::string LastErrorCode;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = toolActivityLogSettings;
    return std::make_tuple(field("endpoint", &T::Endpoint), field("credentialConfigured", &T::CredentialConfigured),
                           field("pending", &T::Pending), field("dropped", &T::Dropped),
                           field("lastDeliveredAt", &T::LastDeliveredAt, omitempty),
                           field("lastErrorCode", &T::LastErrorCode, omitempty));
  }
};

struct toolActivityLogInput {
  std::string Endpoint;
  std::optional<std::string> BearerToken;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = toolActivityLogInput;
    return std::make_tuple(field("endpoint", &T::Endpoint), field("bearerToken", &T::BearerToken));
  }
};

}  // namespace

bool ToolIntegrationAPI::requireActivity(http::ResponseWriter& w, const http::Request& r) {
  if (!deps_.Store || !deps_.Manager) {
    httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
    return false;
  }
  if (!deps_.Activity) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return false;
  }
  return true;
}

void ToolIntegrationAPI::getRecordedToolInputs(http::ResponseWriter& w, http::Request& r) {
  if (!requireActivity(w, r)) return;
  std::string id = r.path_value("id");
  auto found = deps_.Store->FindToolExecution(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "TOOL_EXECUTION_NOT_FOUND", "Tool activity was not found.");
    return;
  }
  auto inputs = deps_.Activity->GetRecordedToolInputs(r.context, id, timex::now());
  if (!inputs) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  httpapi::writeJSON(w, 200, *inputs);
}

void ToolIntegrationAPI::writeActivityLog(http::ResponseWriter& w, http::Request& r, int status) {
  auto destination = deps_.Activity->GetToolActivityLogDestination(r.context);
  auto pending = deps_.Activity->ToolActivityLogPending(r.context);
  if (!destination || !pending) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  toolActivityLogSettings out;
  out.Pending = *pending;
  if (*destination) {
    const auto& d = **destination;
    out.Endpoint = d.Endpoint;
    out.CredentialConfigured = !d.CredentialRef.empty();
    out.Dropped = d.Dropped;
    out.LastDeliveredAt = d.LastDeliveredAt;
    out.LastErrorCode = d.LastErrorCode;
  }
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSON(w, status, out);
}

void ToolIntegrationAPI::getToolActivityLog(http::ResponseWriter& w, http::Request& r) {
  if (!requireActivity(w, r)) return;
  writeActivityLog(w, r, 200);
}

void ToolIntegrationAPI::putToolActivityLog(http::ResponseWriter& w, http::Request& r) {
  if (!requireActivity(w, r)) return;
  if (!deps_.ActivityService) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  toolActivityLogInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Provide a valid company log destination.");
    return;
  }
  if (in.Endpoint.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Provide an HTTPS endpoint, or remove the setting.");
    return;
  }
  auto st = deps_.ActivityService->Configure(r.context, in.Endpoint, in.BearerToken);
  if (!st && errs::is(st.error(), toolactivity::ErrDestinationInvalid)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Use an HTTPS endpoint without URL credentials or query parameters. Re-enter the token "
                           "when changing the endpoint.");
    return;
  }
  bool cleanup_failed = !st && errs::is(st.error(), toolactivity::ErrCredentialCleanup);
  if (!st && !cleanup_failed) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  server_.recordAuditEvent(r, "settings.updated", "settings", "tool-activity-log",
                           boost::json::object{{"section", "toolActivityLog"}, {"enabled", true}});
  if (cleanup_failed) {
    httpapi::writeAPIError(w, &r, 503, "CREDENTIAL_STORE_ERROR",
                           "The log destination was saved, but old credential cleanup failed. Check credential store "
                           "access and save again.");
    return;
  }
  writeActivityLog(w, r, 200);
}

void ToolIntegrationAPI::deleteToolActivityLog(http::ResponseWriter& w, http::Request& r) {
  if (!requireActivity(w, r)) return;
  if (!deps_.ActivityService) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  auto st = deps_.ActivityService->Configure(r.context, "", std::nullopt);
  bool cleanup_failed = !st && errs::is(st.error(), toolactivity::ErrCredentialCleanup);
  if (!st && !cleanup_failed) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", unavailableText);
    return;
  }
  server_.recordAuditEvent(r, "settings.updated", "settings", "tool-activity-log",
                           boost::json::object{{"section", "toolActivityLog"}, {"enabled", false}});
  if (cleanup_failed) {
    httpapi::writeAPIError(w, &r, 503, "CREDENTIAL_STORE_ERROR",
                           "The log destination was removed, but credential cleanup failed. Check credential store "
                           "access and retry removal.");
    return;
  }
  w.write_header(204);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolIntegrationAPI> api) {
  auto h = [&api](void (ToolIntegrationAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  using A = ToolIntegrationAPI;
  return {
      {"GET", "/v1/tool-integrations", "", h(&A::listToolIntegrations)},
      {"POST", "/v1/tool-integrations", "", h(&A::createToolIntegration)},
      {"GET", "/v1/tool-integrations/tools", "", h(&A::listGatewayTools)},
      {"GET", "/v1/tool-integrations/{id}", "", h(&A::getToolIntegration)},
      {"PATCH", "/v1/tool-integrations/{id}", "", h(&A::updateToolIntegration)},
      {"DELETE", "/v1/tool-integrations/{id}", "", h(&A::deleteToolIntegration)},
      {"GET", "/v1/tool-integrations/{id}/tools", "", h(&A::listIntegrationTools)},
      {"POST", "/v1/tool-integrations/{id}/tools/accept", "", h(&A::acceptIntegrationTools)},
      {"GET", "/v1/tool-executions", "", h(&A::listToolExecutions)},
      {"GET", "/v1/tool-executions/summary", "", h(&A::getToolExecutionSummary)},
      {"GET", "/v1/tool-executions/{id}/inputs", "", h(&A::getRecordedToolInputs)},
      {"GET", "/v1/tool-activity-log", "", h(&A::getToolActivityLog)},
      {"PUT", "/v1/tool-activity-log", "", h(&A::putToolActivityLog)},
      {"DELETE", "/v1/tool-activity-log", "", h(&A::deleteToolActivityLog)},
  };
}

}  // namespace halyx::toolintegrationapi
