#include "testing/fakemcpremote/fakemcpremote.h"

#include "internal/http/body.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::testing {

namespace {

rawjson::Value text(std::string s) { return rawjson::Value::string(std::move(s)); }

rawjson::Value tool(const std::string& name, rawjson::Value props) {
  rawjson::Value schema = rawjson::Value::object();
  schema.set("type", text("object"));
  schema.set("properties", std::move(props));
  rawjson::Value t = rawjson::Value::object();
  t.set("name", text(name));
  t.set("inputSchema", std::move(schema));
  return t;
}

}  // namespace

FakeMCPRemote::FakeMCPRemote(Options options) : options_(std::move(options)) {
  server_.emplace([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
}

std::vector<http::Header> FakeMCPRemote::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeMCPRemote::serve(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard lock(mu_);
    seen_.push_back(r.header);
  }
  if (!options_.redirect.empty()) {
    w.header().set("Location", options_.redirect);
    w.write_header(302);
    return;
  }
  if (options_.status != 0) {
    w.write_header(options_.status);
    return;
  }
  if (r.method == "DELETE") {
    w.write_header(200);
    return;
  }
  auto body = http::read_all(*r.body, 1 << 20);
  auto msg = body ? rawjson::parse(*body) : errs::Result<rawjson::Value>(rawjson::Value());
  if (!msg || !msg->is_object()) {
    w.write_header(400);
    return;
  }
  const rawjson::Value* method = msg->find("method");
  const rawjson::Value* id = msg->find("id");
  std::string m = method && method->is_string() ? method->text() : "";
  if (id == nullptr) {  // a notification
    w.write_header(202);
    return;
  }
  rawjson::Value result = rawjson::Value::object();
  if (m == "server/discover") {
    if (!options_.modern) {
      w.write_header(404);
      return;
    }
    rawjson::Value versions = rawjson::Value::array();
    versions.items().push_back(text("2026-07-28"));
    result.set("supportedVersions", std::move(versions));
  } else if (m == "initialize") {
    result.set("protocolVersion", text("2025-06-18"));
    result.set("capabilities", rawjson::Value::object());
    w.header().set("Mcp-Session-Id", "session-1");
  } else if (m == "tools/list") {
    if (!options_.modern && r.header.get("Mcp-Session-Id") != "session-1") {
      w.write_header(400);
      return;
    }
    rawjson::Value region = rawjson::Value::object();
    region.set("type", text("string"));
    region.set("x-mcp-header", text("Region"));
    rawjson::Value props = rawjson::Value::object();
    props.set("region", std::move(region));
    rawjson::Value tools = rawjson::Value::array();
    tools.items().push_back(tool("lookup", std::move(props)));
    result.set("tools", std::move(tools));
  } else if (m == "tools/call") {
    const rawjson::Value* params = msg->find("params");
    const rawjson::Value* name = params ? params->find("name") : nullptr;
    if (name == nullptr || name->text() != "lookup") {
      rawjson::Value error = rawjson::Value::object();
      error.set("code", rawjson::Value::number(int64_t{-32602}));
      error.set("message", text("no such tool"));
      rawjson::Value env = rawjson::Value::object();
      env.set("jsonrpc", text("2.0"));
      env.set("id", *id);
      env.set("error", std::move(error));
      w.header().set("Content-Type", "application/json");
      (void)w.write(rawjson::write(env));
      return;
    }
    rawjson::Value item = rawjson::Value::object();
    item.set("type", text("text"));
    item.set("text", text("region " + r.header.get("Mcp-Param-Region")));
    rawjson::Value content = rawjson::Value::array();
    content.items().push_back(std::move(item));
    result.set("content", std::move(content));
  } else {
    w.write_header(404);
    return;
  }
  rawjson::Value env = rawjson::Value::object();
  env.set("jsonrpc", text("2.0"));
  env.set("id", *id);
  env.set("result", std::move(result));
  if (options_.sse) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n");
    (void)w.write("data: " + rawjson::write(env) + "\n\n");
    return;
  }
  w.header().set("Content-Type", "application/json");
  (void)w.write(rawjson::write(env));
}

}  // namespace halyx::testing
