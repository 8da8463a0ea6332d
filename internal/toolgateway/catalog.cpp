// What the gateway makes of an upstream tool list: the gateway tools, their
// JSON for size limits, and the identity of the integration they came from.
#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/toolgateway/remote.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

namespace {

const re2::RE2& tool_name_pattern() {
  static const re2::RE2 re("^[A-Za-z0-9_.-]{1,128}$");
  return re;
}

// The value as a JSON object text; nullopt when absent or not an object.
std::optional<std::string> object_text(const rawjson::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return rawjson::write(*v, {.escape_html = false});
}

void put_text(rawjson::Value& o, std::string_view key, const std::string& text) {
  o.set(key, rawjson::Value::string(text));
}

}  // namespace

std::string IntegrationCredentialRef(std::string_view integration_id) {
  return fmt::format("credential://tool-integration/{}/config", integration_id);
}

std::string integrationCacheKey(const domain::ToolIntegration& integration) {
  if (integration.AuthMode == domain::ToolAuthModePerToken) {
    return integration.ID + std::string(1, '\0') + integration.CallerTokenID;
  }
  return integration.ID;
}

std::string integrationFingerprint(const domain::ToolIntegration& i) {
  std::string auth = i.AuthMode.empty() ? std::string(domain::ToolAuthModeShared) : i.AuthMode;
  std::string token = auth == domain::ToolAuthModePerToken ? i.CallerTokenID : std::string();
  std::string args;
  if (i.Args) {
    for (size_t n = 0; n < i.Args->size(); ++n) {
      if (n > 0) args.push_back('\0');
      args += (*i.Args)[n];
    }
  }
  int64_t nanos = i.UpdatedAt.unix_nano();
  const char z = '\0';
  return fmt::format("{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}{}", i.ID, z, i.Transport, z, auth, z, token, z, i.URL, z,
                     i.Command, z, args, z, i.CredentialRef, z, nanos);
}

std::optional<domain::GatewayTool> gatewayTool(std::string_view integration_id, const rawjson::Value& upstream) {
  if (!upstream.is_object()) return std::nullopt;
  const rawjson::Value* name = upstream.find("name");
  if (name == nullptr || !name->is_string() || !re2::RE2::FullMatch(name->text(), tool_name_pattern())) {
    return std::nullopt;
  }
  std::string id = fmt::format("{}.{}", integration_id, name->text());
  if (id.size() > 128 || !re2::RE2::FullMatch(id, tool_name_pattern())) return std::nullopt;
  const rawjson::Value* schema = upstream.find("inputSchema");
  if (schema == nullptr || !schema->is_object()) return std::nullopt;
  // Header annotations the gateway could not send make the tool unusable.
  if (!toolParameterHeaders(*schema, "")) return std::nullopt;
  // Header annotations on properties are for the upstream request only;
  // clients see the schema without them.
  rawjson::Value input = *schema;
  if (rawjson::Value* props = input.find("properties"); props != nullptr && props->is_object()) {
    for (auto& m : props->members()) {
      if (m.value.is_object()) m.value.erase("x-mcp-header");
    }
  }
  domain::GatewayTool tool;
  tool.ID = std::move(id);
  tool.IntegrationID = std::string(integration_id);
  tool.Name = name->text();
  if (const auto* t = upstream.find("title"); t != nullptr && t->is_string()) tool.Title = t->text();
  if (const auto* d = upstream.find("description"); d != nullptr && d->is_string()) tool.Description = d->text();
  tool.InputSchema = rawjson::write(input, {.escape_html = false});
  tool.OutputSchema = object_text(upstream.find("outputSchema")).value_or("");
  tool.Annotations = object_text(upstream.find("annotations")).value_or("");
  return tool;
}

rawjson::Value gatewayToolValue(const domain::GatewayTool& tool) {
  rawjson::Value o = rawjson::Value::object();
  put_text(o, "id", tool.ID);
  put_text(o, "integrationId", tool.IntegrationID);
  put_text(o, "name", tool.Name);
  if (!tool.Title.empty()) put_text(o, "title", tool.Title);
  if (!tool.Description.empty()) put_text(o, "description", tool.Description);
  auto put_object = [&](std::string_view key, const std::string& text) {
    if (text.empty()) return;
    if (auto v = rawjson::parse(text)) o.set(key, std::move(*v));
  };
  put_object("inputSchema", tool.InputSchema);
  put_object("outputSchema", tool.OutputSchema);
  put_object("annotations", tool.Annotations);
  return o;
}

size_t gatewayToolsJSONSize(const std::vector<domain::GatewayTool>& tools) {
  rawjson::Value list = rawjson::Value::array();
  for (const auto& t : tools) list.items().push_back(gatewayToolValue(t));
  return rawjson::write(list, {.escape_html = false}).size();
}

}  // namespace halyx::toolgateway
