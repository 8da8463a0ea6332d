#include <boost/json.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/rawjson/rawjson.h"
#include "internal/toolintegrationapi/toolintegration_api.h"
#include "internal/toolreview/toolreview.h"

namespace halyx::toolintegrationapi {

namespace {

namespace json = boost::json;

struct acceptEntry {
  std::string ID;
  std::string Fingerprint;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &acceptEntry::ID), field("fingerprint", &acceptEntry::Fingerprint));
  }
};
struct acceptToolsRequest {
  std::vector<acceptEntry> Tools;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("tools", &acceptToolsRequest::Tools)); }
};

// A listed tool: the gateway tool's members, then its review.
rawjson::Value tool_value(const domain::GatewayTool& tool, const toolreview::toolReview& review) {
  rawjson::Value v = toolgateway::gatewayToolValue(tool);
  if (!v.is_object()) v = rawjson::Value::object();
  if (v.find("inputSchema") == nullptr) v.set("inputSchema", rawjson::Value::object());
  v.set("reviewState", rawjson::Value::string(review.state));
  v.set("fingerprint", rawjson::Value::string(review.fingerprint));
  return v;
}

rawjson::Value tools_array(const std::vector<domain::GatewayTool>& tools,
                           const std::map<std::string, toolreview::toolReview>& reviews) {
  rawjson::Value data = rawjson::Value::array();
  for (const auto& t : tools) {
    auto it = reviews.find(t.ID);
    data.items().push_back(tool_value(t, it == reviews.end() ? toolreview::toolReview{} : it->second));
  }
  return data;
}

void write_value(http::ResponseWriter& w, int status, const rawjson::Value& v) {
  httpapi::writeJSONText(w, status, rawjson::write(v));
}

rawjson::Value string_array(const std::vector<std::string>& items) {
  rawjson::Value out = rawjson::Value::array();
  for (const auto& s : items) out.items().push_back(rawjson::Value::string(s));
  return out;
}

}  // namespace

void ToolIntegrationAPI::listGatewayTools(http::ResponseWriter& w, http::Request& r) {
  if (!requireGateway(w, r)) return;
  auto integrations = deps_.Store->ListToolIntegrations(r.context);
  if (!integrations) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tool integrations.");
    return;
  }
  auto actor = httpapi::auditActorFromContext(r.context);
  for (auto& i : *integrations) i.CallerTokenID = actor.ID;
  auto listing = deps_.Manager->ListConfiguredTools(r.context, *integrations);
  std::vector<std::string> settled;
  for (const auto& i : *integrations) {
    if (i.Enabled && std::find(listing.Unavailable.begin(), listing.Unavailable.end(), i.ID) ==
                         listing.Unavailable.end()) {
      settled.push_back(i.ID);
    }
  }
  auto reviews = toolreview::reviewTools(r.context, *deps_.Store, "", listing.Tools, settled, timex::now());
  if (!reviews) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load tool reviews.");
    return;
  }
  std::vector<std::string> auth_required;
  for (const auto& id : deps_.Manager->AuthenticationRequiredIntegrationsForToken(r.context, actor.ID)) {
    if (std::find(listing.Unavailable.begin(), listing.Unavailable.end(), id) != listing.Unavailable.end()) {
      auth_required.push_back(id);
    }
  }
  rawjson::Value skipped = rawjson::Value::object();
  for (const auto& [id, n] : listing.Skipped) {
    if (n > 0) skipped.set(id, rawjson::Value::number(n));
  }
  // The built-in web tools need no review: accepted, with no fingerprint.
  if (deps_.BuiltinWebTools &&
      std::none_of(integrations->begin(), integrations->end(), [](const auto& i) { return i.ID == "web"; })) {
    for (auto& tool : deps_.BuiltinWebTools()) {
      (*reviews)[tool.ID] = toolreview::toolReview{std::string(toolreview::ReviewAccepted), ""};
      listing.Tools.push_back(std::move(tool));
    }
  }
  rawjson::Value out = rawjson::Value::object();
  out.set("data", tools_array(listing.Tools, *reviews));
  out.set("unavailableIntegrationIds", string_array(listing.Unavailable));
  out.set("skippedToolCounts", std::move(skipped));
  out.set("authenticationRequiredIntegrationIds", string_array(auth_required));
  write_value(w, 200, out);
}

void ToolIntegrationAPI::listIntegrationTools(http::ResponseWriter& w, http::Request& r) {
  auto found = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!found) return;
  found->CallerTokenID = httpapi::auditActorFromContext(r.context).ID;
  listIntegrationToolsForCaller(w, r, std::move(*found));
}

void ToolIntegrationAPI::listIntegrationToolsForCaller(http::ResponseWriter& w, http::Request& r,
                                                       domain::ToolIntegration integration) {
  auto tools = deps_.Manager->ListIntegrationTools(r.context, integration);
  if (!tools) {
    httpapi::writeAPIError(w, &r, 502, "TOOL_INTEGRATION_UNAVAILABLE", "Unable to discover tools from this integration.",
                           json::object{{"integrationId", integration.ID}});
    return;
  }
  std::vector<std::string> settled;
  if (integration.Enabled) settled.push_back(integration.ID);
  auto reviews = toolreview::reviewTools(r.context, *deps_.Store, integration.ID, *tools, settled, timex::now());
  if (!reviews) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load tool reviews.");
    return;
  }
  rawjson::Value out = rawjson::Value::object();
  out.set("data", tools_array(*tools, *reviews));
  write_value(w, 200, out);
}

void ToolIntegrationAPI::acceptIntegrationTools(http::ResponseWriter& w, http::Request& r) {
  auto found = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!found) return;
  found->CallerTokenID = httpapi::auditActorFromContext(r.context).ID;
  acceptIntegrationToolsForCaller(w, r, *found);
}

void ToolIntegrationAPI::acceptIntegrationToolsForCaller(http::ResponseWriter& w, http::Request& r,
                                                         const domain::ToolIntegration& integration) {
  acceptToolsRequest in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must list tools to accept.");
    return;
  }
  if (in.Tools.empty() || in.Tools.size() > maxAcceptedToolsPerRequest) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Accept between 1 and 256 tools at a time.",
                           json::object{{"field", "tools"}});
    return;
  }
  auto tools = deps_.Manager->ListIntegrationTools(r.context, integration);
  if (!tools) {
    httpapi::writeAPIError(w, &r, 502, "TOOL_INTEGRATION_UNAVAILABLE", "Unable to discover tools from this integration.",
                           json::object{{"integrationId", integration.ID}});
    return;
  }
  std::map<std::string, std::string> current;
  for (const auto& t : *tools) current[t.ID] = toolreview::toolFingerprint(t);
  auto now = timex::now();
  std::vector<domain::AcceptedTool> accepted;
  json::array tool_ids;
  for (const auto& entry : in.Tools) {
    auto it = current.find(entry.ID);
    if (it == current.end()) {
      httpapi::writeAPIError(w, &r, 404, "TOOL_NOT_FOUND", "This integration does not offer this tool now.",
                             json::object{{"toolId", entry.ID}});
      return;
    }
    if (it->second.empty() || it->second != entry.Fingerprint) {
      httpapi::writeAPIError(w, &r, 409, "TOOL_CHANGED",
                             "This tool changed after you reviewed it. Review the current version.",
                             json::object{{"toolId", entry.ID}});
      return;
    }
    accepted.push_back({.IntegrationID = integration.ID, .ToolID = entry.ID, .Fingerprint = it->second,
                        .AcceptedAt = now});
    tool_ids.push_back(json::value(entry.ID));
  }
  auto actor = httpapi::auditActorFromContext(r.context);
  json::object metadata{{"transport", integration.Transport},
                        {"enabled", integration.Enabled},
                        {"dataProtection", integration.DataProtection},
                        {"recordInputs", integration.RecordInputs},
                        {"headerCount", integration.HeaderNames ? integration.HeaderNames->size() : 0},
                        {"environmentCount", integration.EnvironmentNames ? integration.EnvironmentNames->size() : 0},
                        {"toolIds", std::move(tool_ids)},
                        {"catalogTokenId", integration.CallerTokenID}};
  auto event = actionjobs::NewAuditEvent(r.context, actionjobs::AuditEventOptions{
                                                        .Action = "tool_integration.tools_accepted",
                                                        .ResourceType = "tool_integration",
                                                        .ResourceID = integration.ID,
                                                        .ActorType = actor.Type,
                                                        .ActorID = actor.ID,
                                                        .Metadata = std::move(metadata),
                                                    });
  auto written = deps_.AuditWriter->WithToolIntegrationAuditEvent(
      r.context, event,
      [&accepted](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) {
        return tx.PutAcceptedTools(c, accepted);
      });
  if (!written) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to accept the tools.");
    return;
  }
  auto reviews = toolreview::reviewTools(r.context, *deps_.Store, integration.ID, *tools, {integration.ID}, now);
  if (!reviews) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load tool reviews.");
    return;
  }
  rawjson::Value out = rawjson::Value::object();
  out.set("data", tools_array(*tools, *reviews));
  write_value(w, 200, out);
  notify();
}

}  // namespace halyx::toolintegrationapi
