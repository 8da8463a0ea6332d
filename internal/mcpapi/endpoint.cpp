#include <cctype>

#include <re2/re2.h>

#include "internal/httpapi/auth.h"
#include "internal/entropy/entropy.h"
#include "internal/httpapi/envelope.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/toolreview/toolreview.h"
#include "internal/mcpapi/replies.h"
#include "internal/requestid/requestid.h"
#include "internal/version/version.h"

namespace halyx::mcpapi {

namespace {

constexpr std::string_view supportedVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18"};
constexpr std::string_view environmentTokenNotice =
    "Environment tokens cannot be granted tool access. Create a client API key on the Connections page to use tools.";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// params._meta when params is an object holding an object there.
rawjson::Value metaOf(const std::optional<std::string>& params) {
  if (!params) return rawjson::Value::object();
  auto p = rawjson::parse(*params);
  if (!p || !p->is_object()) return rawjson::Value::object();
  const rawjson::Value* meta = p->find("_meta");
  if (meta == nullptr || !meta->is_object()) return rawjson::Value::object();
  return *meta;
}

std::string metaText(const rawjson::Value& meta, std::string_view key) {
  const rawjson::Value* v = meta.find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

std::string validateMCPRequestHeaders(const http::Request& r, const std::string& method,
                                      const std::optional<std::string>& params) {
  rawjson::Value meta = metaOf(params);
  std::string header = r.header.get("Mcp-Protocol-Version");
  std::string meta_version = metaText(meta, "io.modelcontextprotocol/protocolVersion");
  if (!meta_version.empty()) {
    if (header.empty()) return "protocol version header is required";
    if (header != meta_version) return "protocol version mismatch";
  }
  if (header < modernProtocolVersion) return "";
  if (header != modernProtocolVersion) return "unsupported protocol version";
  if (meta_version != modernProtocolVersion) return "protocol version metadata is required";
  if (meta.find("io.modelcontextprotocol/clientCapabilities") == nullptr) {
    return "client capabilities metadata is required";
  }
  if (r.header.get("Mcp-Method") != method) return "method mismatch";
  if (method == "tools/call") {
    auto p = params ? rawjson::parse(*params) : errs::Result<rawjson::Value>(rawjson::Value());
    const rawjson::Value* name = (p && p->is_object()) ? p->find("name") : nullptr;
    if (name == nullptr || !name->is_string() || r.header.get("Mcp-Name") != name->text()) return "name mismatch";
  }
  return "";
}

}  // namespace

bool mcpSupportsApproval(const http::Request& r, const rawjson::Value& meta) {
  if (r.header.get("Mcp-Protocol-Version") < modernProtocolVersion) return false;
  const rawjson::Value* caps = meta.find("io.modelcontextprotocol/clientCapabilities");
  return caps != nullptr && caps->is_object() && caps->find("elicitation") != nullptr;
}

rawjson::Value text(std::string_view s) { return rawjson::Value::string(std::string(s)); }

rawjson::Value codeData(std::string_view code) {
  rawjson::Value o = rawjson::Value::object();
  o.set("code", text(code));
  return o;
}

rawjson::Value serverInfo() {
  rawjson::Value info = rawjson::Value::object();
  info.set("name", text("quav-halyx"));
  info.set("version", text(version::Version()));
  return info;
}

rawjson::Value mcpResultEnvelope(const http::Request* r, const rawjson::Value& id, const rawjson::Value& result) {
  rawjson::Value copy = result;
  if (r != nullptr && r->header.get("Mcp-Protocol-Version") == modernProtocolVersion) {
    rawjson::Value meta = rawjson::Value::object();
    if (const auto* m = copy.find("_meta"); m != nullptr && m->is_object()) meta = *m;
    meta.set("io.modelcontextprotocol/serverInfo", serverInfo());
    copy.set("_meta", std::move(meta));
  }
  rawjson::Value env = rawjson::Value::object();
  env.set("jsonrpc", text("2.0"));
  env.set("id", id);
  env.set("result", std::move(copy));
  return env;
}

namespace {
void writeEnvelope(http::ResponseWriter& w, int status, const rawjson::Value& env) {
  std::string body = rawjson::write(env, {.escape_html = true, .sort_keys = true});
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  if (status != 200) w.write_header(status);
  (void)w.write(body);
}
}  // namespace

void writeMCPResult(http::ResponseWriter& w, const http::Request& r, const rawjson::Value& id,
                    const rawjson::Value& result) {
  writeEnvelope(w, 200, mcpResultEnvelope(&r, id, result));
}

void writeMCPError(http::ResponseWriter& w, const rawjson::Value& id, int status, int64_t code,
                   std::string_view message, std::optional<rawjson::Value> data) {
  rawjson::Value error = rawjson::Value::object();
  error.set("code", rawjson::Value::number(code));
  error.set("message", text(message));
  if (data) error.set("data", std::move(*data));
  rawjson::Value env = rawjson::Value::object();
  env.set("jsonrpc", text("2.0"));
  env.set("id", id);
  env.set("error", std::move(error));
  writeEnvelope(w, status, env);
}

rawjson::Value errorResult(std::string_view message) {
  rawjson::Value item = rawjson::Value::object();
  item.set("type", text("text"));
  item.set("text", text(message));
  rawjson::Value content = rawjson::Value::array();
  content.items().push_back(std::move(item));
  rawjson::Value result = rawjson::Value::object();
  result.set("resultType", text("complete"));
  result.set("content", std::move(content));
  result.set("isError", rawjson::Value::boolean(true));
  return result;
}

MCPAPI::MCPAPI(Deps deps, std::string approval_key) : deps_(std::move(deps)), signer_(std::move(approval_key)) {}

errs::Result<std::shared_ptr<MCPAPI>> MCPAPI::New(Deps deps) {
  std::string key(32, '\0');
  if (!entropy::read(reinterpret_cast<unsigned char*>(key.data()), key.size())) {
    return errs::fail("generate tool approval signing key: random source unavailable");
  }
  return std::make_shared<MCPAPI>(std::move(deps), std::move(key));
}

void MCPAPI::listenMCPUnsupported(http::ResponseWriter& w, http::Request&) {
  w.header().set("Allow", "POST, DELETE");
  w.write_header(405);
}

void MCPAPI::handleMCP(http::ResponseWriter& w, http::Request& r) {
  const rawjson::Value null_id;
  if (!deps_.Store || !deps_.Manager) {
    writeMCPError(w, null_id, 503, -32603, "The tools gateway is unavailable");
    return;
  }
  auto body = httpapi::detail::read_typed_body(r, maxMCPRequestBytes);
  if (!body) {
    writeMCPError(w, null_id, 400, -32700, "Parse error");
    return;
  }
  auto first = rawjson::parse_prefix(*body);
  if (!first || !first->value.is_object()) {
    writeMCPError(w, null_id, 400, -32700, "Parse error");
    return;
  }
  // The four members only, each of its type; names match exactly or, failing
  // that, without regard to case.
  RPC rpc;
  bool jsonrpc_ok = false;
  static constexpr std::string_view keys[] = {"jsonrpc", "id", "method", "params"};
  for (const auto& m : first->value.members()) {
    std::string_view key;
    for (auto k : keys) {
      if (m.key == k) key = k;
    }
    if (key.empty()) {
      for (auto k : keys) {
        if (iequals(m.key, k)) key = k;
      }
    }
    if (key.empty() ||
        ((key == "jsonrpc" || key == "method") && !m.value.is_string() && !m.value.is_null())) {
      writeMCPError(w, null_id, 400, -32700, "Parse error");
      return;
    }
    if (key == "jsonrpc") {
      jsonrpc_ok = m.value.is_string() && m.value.text() == "2.0";
    } else if (key == "method") {
      rpc.method = m.value.is_string() ? m.value.text() : "";
    } else if (key == "id") {
      rpc.id = rawjson::write(m.value, {.escape_html = false});
    } else if (!m.value.is_null()) {
      rpc.params = rawjson::write(m.value, {.escape_html = false});
    }
  }
  rawjson::Value id = rawMCPID(rpc.id);
  if (!rawjson::trim_space(std::string_view(*body).substr(first->end)).empty()) {
    writeMCPError(w, id, 400, -32600, "Invalid Request");
    return;
  }
  if (!jsonrpc_ok || rawjson::trim_space(rpc.method).empty()) {
    writeMCPError(w, id, 400, -32600, "Invalid Request");
    return;
  }
  if (std::string reason = validateMCPRequestHeaders(r, rpc.method, rpc.params); !reason.empty()) {
    rawjson::Value data = rawjson::Value::object();
    data.set("reason", text(reason));
    writeMCPError(w, id, 400, -32020, "MCP request headers do not match the request body", std::move(data));
    return;
  }
  dispatch(w, r, rpc);
}

void MCPAPI::dispatch(http::ResponseWriter& w, http::Request& r, const RPC& rpc) {
  rawjson::Value id = rawMCPID(rpc.id);
  const std::string& method = rpc.method;
  if (method == "ping") {
    writeMCPResult(w, r, id, rawjson::Value::object());
  } else if (method == "initialize") {
    std::string requested;
    if (rpc.params) {
      if (auto p = rawjson::parse(*rpc.params); p && p->is_object()) {
        if (const auto* v = p->find("protocolVersion"); v != nullptr && v->is_string()) requested = v->text();
      }
    }
    std::string revision =
        (!requested.empty() && requested < modernProtocolVersion) ? requested : std::string(fallbackProtocolVersion);
    w.header().set("Mcp-Session-Id", requestid::New());
    rawjson::Value tools = rawjson::Value::object();
    tools.set("listChanged", rawjson::Value::boolean(false));
    rawjson::Value caps = rawjson::Value::object();
    caps.set("tools", std::move(tools));
    rawjson::Value result = rawjson::Value::object();
    result.set("protocolVersion", text(revision));
    result.set("capabilities", std::move(caps));
    result.set("serverInfo", serverInfo());
    writeMCPResult(w, r, id, result);
  } else if (method == "server/discover") {
    rawjson::Value versions = rawjson::Value::array();
    for (auto v : supportedVersions) versions.items().push_back(text(v));
    rawjson::Value tools = rawjson::Value::object();
    tools.set("listChanged", rawjson::Value::boolean(true));
    rawjson::Value caps = rawjson::Value::object();
    caps.set("tools", std::move(tools));
    rawjson::Value result = rawjson::Value::object();
    result.set("resultType", text("complete"));
    result.set("supportedVersions", std::move(versions));
    result.set("capabilities", std::move(caps));
    result.set("ttlMs", rawjson::Value::number(int64_t{300000}));
    result.set("cacheScope", text("public"));
    if (r.header.get("Mcp-Protocol-Version") != modernProtocolVersion) result.set("serverInfo", serverInfo());
    writeMCPResult(w, r, id, result);
  } else if (method == "tools/list") {
    handleToolsList(w, r, rpc);
  } else if (method == "tools/call") {
    handleToolCall(w, r, rpc);
  } else if (method == "subscriptions/listen") {
    handleMCPSubscriptionsListen(w, r, rpc);
  } else if (method == "notifications/initialized") {
    w.write_header(202);
  } else {
    writeMCPError(w, id, 200, -32601, "Method not found");
  }
}

errs::Result<toolRuleLayers> MCPAPI::toolAccessLayers(const ctx::Context& c,
                                                      const std::vector<domain::ToolAccessRule>& own,
                                                      const std::string& profile_id) {
  toolRuleLayers layers;
  layers.managed = isManagedToolProfileID(profile_id);
  layers.local.push_back(own);
  if (profile_id.empty()) return layers;
  std::optional<domain::ToolProfile> profile;
  if (layers.managed) {
    // Managed profiles come only from the policy in force, never the store.
    if (deps_.ManagedProfiles) {
      for (auto& p : deps_.ManagedProfiles()) {
        if (p.ID == profile_id) {
          profile = std::move(p);
          break;
        }
      }
    }
  } else {
    auto found = deps_.Store->FindToolProfile(c, profile_id);
    if (!found) return errs::fail(found.error());
    profile = std::move(*found);
  }
  if (profile) {
    layers.profile = profile->ToolAccess.value_or(std::vector<domain::ToolAccessRule>{});
    layers.local.push_back(layers.profile);
  }
  return layers;
}

void MCPAPI::handleToolsList(http::ResponseWriter& w, http::Request& r, const RPC& rpc) {
  rawjson::Value id = rawMCPID(rpc.id);
  rawjson::Value meta = metaOf(rpc.params);
  bool approval_supported = mcpSupportsApproval(r, meta);
  auto actor = httpapi::auditActorFromContext(r.context);
  auto layers = toolAccessLayers(r.context, actor.ToolAccess, actor.ToolProfileID);
  if (!layers) {
    writeMCPError(w, id, 200, -32603, "Unable to list configured tools");
    return;
  }
  auto integrations = deps_.Store->ListToolIntegrations(r.context);
  if (!integrations) {
    writeMCPError(w, id, 200, -32603, "Unable to list configured tools");
    return;
  }
  std::vector<domain::ToolIntegration> offered;
  bool any_enabled = false;
  for (auto i : *integrations) {
    if (!i.Enabled) continue;
    any_enabled = true;
    bool may = false;
    for (const auto& list : layers->local) may = may || tokenMayDiscoverIntegration(list, i.ID);
    if (!may) continue;
    i.CallerTokenID = actor.ID;
    offered.push_back(std::move(i));
  }
  auto listing = deps_.Manager->ListConfiguredTools(r.context, offered);
  // Only reviewed tool versions are offered; integrations seen complete for
  // the first time are settled here as the catalogue would.
  std::vector<std::string> settled;
  for (const auto& i : offered) {
    if (std::find(listing.Unavailable.begin(), listing.Unavailable.end(), i.ID) == listing.Unavailable.end()) {
      settled.push_back(i.ID);
    }
  }
  auto reviews = toolreview::reviewTools(r.context, *deps_.Store, "", listing.Tools, settled, timex::now());
  if (!reviews) {
    writeMCPError(w, id, 200, -32603, "Unable to list configured tools");
    return;
  }
  // The service's own integration is offered beside the stored ones; its
  // tools need no review.
  bool builtin_listed = false;
  if (deps_.Builtin && std::none_of(integrations->begin(), integrations->end(), [&](const auto& i) {
        return i.ID == deps_.Builtin->Integration.ID;
      })) {
    bool may = false;
    for (const auto& list : layers->local) may = may || tokenMayDiscoverIntegration(list, deps_.Builtin->Integration.ID);
    if (may) {
      listing.Tools.insert(listing.Tools.end(), deps_.Builtin->Tools.begin(), deps_.Builtin->Tools.end());
      builtin_listed = true;
    }
  }
  rawjson::Value tools = rawjson::Value::array();
  rawjson::Value input_errors = rawjson::Value::array();
  std::map<std::string, std::string> names;
  for (const auto& tool : listing.Tools) {
    auto rule = layeredToolRule(*layers, tool.ID);
    if (!rule || rule->Policy == domain::ToolPolicyBlock) continue;
    if (rule->Policy == domain::ToolPolicyAsk && !approval_supported) continue;
    bool own = builtin_listed && tool.IntegrationID == deps_.Builtin->Integration.ID;
    if (auto review = reviews->find(tool.ID);
        !own && (review == reviews->end() || review->second.state != toolreview::ReviewAccepted)) {
      continue;
    }
    auto parsed = rawjson::parse(tool.InputSchema);
    rawjson::Value original = parsed ? std::move(*parsed) : rawjson::Value::object();
    // A schema that cannot carry the input rules is left out and reported
    // rather than offered with a schema that lies.
    auto schema = toolInputSchema(original, rule->Inputs);
    if (!schema) {
      rawjson::Value e = codeData("TOOL_INPUT_SCHEMA_UNSUPPORTED");
      e.set("toolId", text(tool.ID));
      input_errors.items().push_back(std::move(e));
      continue;
    }
    std::string name = domain::MCPToolName(tool.ID);
    auto [it, inserted] = names.emplace(name, tool.ID);
    if (name.empty() || (!inserted && it->second != tool.ID)) {
      writeMCPError(w, id, 200, -32603, "Unable to assign unique tool names");
      return;
    }
    rawjson::Value entry = rawjson::Value::object();
    entry.set("name", text(name));
    entry.set("inputSchema", std::move(*schema));
    if (!tool.Title.empty()) entry.set("title", text(tool.Title));
    if (!tool.Description.empty()) entry.set("description", text(tool.Description));
    if (auto v = rawjson::parse(tool.OutputSchema); !tool.OutputSchema.empty() && v) entry.set("outputSchema", *v);
    if (auto v = rawjson::parse(tool.Annotations); !tool.Annotations.empty() && v) entry.set("annotations", *v);
    tools.items().push_back(std::move(entry));
  }
  rawjson::Value result = rawjson::Value::object();
  if (!input_errors.items().empty()) {
    if (tools.items().empty()) {
      rawjson::Value data = codeData("TOOL_INPUT_SCHEMA_UNSUPPORTED");
      data.set("errors", std::move(input_errors));
      writeMCPError(w, id, 200, -32603,
                    "Input limits cannot be represented for this tool. Update its schema or remove the limits.",
                    std::move(data));
      return;
    }
    rawjson::Value m = rawjson::Value::object();
    m.set("quav.halyx/toolInputErrors", std::move(input_errors));
    result.set("_meta", std::move(m));
  }
  bool none_listed = tools.items().empty();
  result.set("resultType", text("complete"));
  result.set("tools", std::move(tools));
  result.set("ttlMs", rawjson::Value::number(int64_t{0}));
  result.set("cacheScope", text("private"));
  auto auth = deps_.Manager->AuthenticationRequiredIntegrationsForToken(r.context, actor.ID);
  rawjson::Value auth_ids = rawjson::Value::array();
  for (const auto& a : auth) {
    if (std::find(listing.Unavailable.begin(), listing.Unavailable.end(), a) != listing.Unavailable.end()) {
      auth_ids.items().push_back(text(a));
    }
  }
  if (!auth_ids.items().empty()) result.set("authenticationRequiredIntegrationIds", std::move(auth_ids));
  if (none_listed && any_enabled && actor.ID == "bootstrap") result.set("notice", text(environmentTokenNotice));
  writeMCPResult(w, r, id, result);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<MCPAPI> api) {
  auto h = [&api](void (MCPAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"POST", "/mcp", "tools", h(&MCPAPI::handleMCP)},
      {"GET", "/mcp", "tools", h(&MCPAPI::listenMCPUnsupported)},
      {"POST", "/v1/tool-executions/{id}/approval", "", h(&MCPAPI::decideConsoleToolApproval)},
  };
}

}  // namespace halyx::mcpapi
