#include "internal/app/web_search.h"

namespace halyx::app {

decltype(inferenceapi::InferenceConfig::PresetWebSearch) presetWebSearchHook(
    std::shared_ptr<presetWebSearchSlot> slot) {
  return [slot](http::ResponseWriter& w, const http::Request& r, const gateway::Resolution& resolution,
                std::string_view endpoint, std::string_view upstreamPath, bool stream, const providers::Bytes& body,
                std::function<errs::Result<providers::Response>(const ctx::Context&, providers::Bytes)> invoke)
             -> std::function<errs::Result<providers::Response>(const ctx::Context&)> {
    auto loop = slot->loop.lock();
    if (!loop || !resolution.Preset) return {};
    webtools::PresetCall call;
    call.Preset = &*resolution.Preset;
    call.Model = &resolution.Model;
    call.Endpoint = endpoint;
    call.UpstreamPath = upstreamPath;
    call.Stream = stream;
    call.Body = body;
    call.Invoke = std::move(invoke);
    // The log entry names the request by its context and declared length: a
    // streamed answer's tools run after the handler has handed off the body.
    call.Record = [search = slot->search, rc = r.context, length = r.content_length](
                      std::string_view tool, timex::Time started, int64_t bytes, std::string_view code) {
      if (auto api = search.lock()) {
        api->recordWebToolExecution(rc, length, {std::string(tool), started, bytes, std::string(code)});
      }
    };
    // Called only on the handler's own task, before the answer is written.
    return loop->invokerFor(std::move(call), [&w](bool on) {
      if (on) {
        w.header().set("X-Halyx-Web-Search", "tools");
      } else {
        w.header().del("X-Halyx-Web-Search");
      }
    });
  };
}

mcpapi::BuiltinIntegration webToolsIntegration(std::shared_ptr<searchgateway::Manager> gateway) {
  mcpapi::BuiltinIntegration b;
  b.Integration.ID = std::string(webtools::integrationID);
  b.Integration.Name = "Web";
  b.Integration.Transport = std::string(mcpapi::builtinTransport);
  b.Integration.Enabled = true;
  b.Tools = webtools::webGatewayTools();
  b.Call = [gateway](const ctx::Context& c, std::string_view tool,
                     std::string_view arguments) -> errs::Result<rawjson::Value> {
    auto text = webtools::callWebTool(*gateway, c, tool, arguments);
    if (!text) return errs::fail(text.error());
    rawjson::Value item = rawjson::Value::object();
    item.set("type", rawjson::Value::string("text"));
    item.set("text", rawjson::Value::string(std::move(text->Text)));
    rawjson::Value content = rawjson::Value::array();
    content.items().push_back(std::move(item));
    rawjson::Value result = rawjson::Value::object();
    result.set("content", std::move(content));
    if (text->IsError) result.set("isError", rawjson::Value::boolean(true));
    return result;
  };
  return b;
}

}  // namespace halyx::app
