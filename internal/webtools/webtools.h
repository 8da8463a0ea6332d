// The service's own web tools over the web search gateway: the texts a model
// or an MCP client reads for a search, a page read and each failure; the
// built-in "web" integration's two MCP tools; and the search tools of presets
// with web search on, with the choice of when a preset's request runs
// through the web tool loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/domain/tool_gateway.h"
#include "internal/presetsearch/presetsearch.h"
#include "internal/searchgateway/manager.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::webtools {

inline constexpr std::string_view integrationID = "web";
inline constexpr int64_t presetSearchResults = 5;
inline constexpr size_t presetSearchQueryLimit = 400;
inline constexpr int64_t presetFetchCharacters = 8000;

// One text for the caller; IsError marks a failure the model should read.
struct ToolText {
  std::string Text;
  bool IsError = false;
};

std::string formatSearchResults(const searchgateway::WebSearchResponse& response);
std::string formatFetchedPage(const searchgateway::WebFetchResponse& page);
// The result for a failed search, or the error itself when the failure is
// not one the model should read (a cancelled call, a store failure).
errs::Result<ToolText> webSearchToolFailure(const errs::Error& err);
std::string webFetchToolMessage(const errs::Error& err);

// ---- the built-in MCP tools

// The search tool, then the page tool.
std::vector<domain::GatewayTool> webGatewayTools();

// Runs "search" or "fetch" with the call's arguments. An error means the call
// could not be completed (a cancelled call, an unexpected search failure).
errs::Result<ToolText> callWebTool(searchgateway::Manager& gateway, const ctx::Context& c,
                                   std::string_view upstreamName, std::string_view arguments);

// ---- presets

// One execution log entry of the request being served: "search" or "fetch",
// when it started, the bytes handed back, and the error code ("" for success).
using WebToolRecorder = std::function<void(std::string_view tool, timex::Time started, int64_t outputBytes,
                                           std::string_view errorCode)>;

class PresetSearchTools : public presetsearch::Tools {
 public:
  PresetSearchTools(std::shared_ptr<searchgateway::Manager> gateway, WebToolRecorder record)
      : gateway_(std::move(gateway)), record_(std::move(record)) {}
  std::pair<std::string, std::optional<presetsearch::Source>> Fetch(const ctx::Context& c,
                                                                    std::string_view url) override;
  std::pair<std::string, std::vector<presetsearch::Source>> Search(const ctx::Context& c, std::string_view query,
                                                                   std::string_view freshness) override;

 private:
  void record(std::string_view tool, timex::Time started, int64_t bytes, std::string_view code) const {
    if (record_) record_(tool, started, bytes, code);
  }
  std::shared_ptr<searchgateway::Manager> gateway_;
  WebToolRecorder record_;
};

// What the gateway knows of a request it is about to send to a provider.
struct PresetCall {
  const domain::Preset* Preset = nullptr;
  const domain::Model* Model = nullptr;
  std::string_view Endpoint;
  std::string_view UpstreamPath;
  bool Stream = false;
  providers::Bytes Body;
  presetsearch::Invoke Invoke;
  WebToolRecorder Record;
};

using Invoker = std::function<errs::Result<providers::Response>(const ctx::Context&)>;

// The web tool loop of presets; owns the tasks that produce streamed answers.
class PresetWebSearch {
 public:
  explicit PresetWebSearch(std::shared_ptr<searchgateway::Manager> gateway) : gateway_(std::move(gateway)) {}
  // An invoker that answers through the loop, or empty when the loop does
  // not apply. setHeader(true) marks the answer as served by the loop;
  // setHeader(false) takes the mark back when the invoker falls back to one
  // plain call.
  Invoker invokerFor(PresetCall call, std::function<void(bool)> setHeader);
  // Stops streamed answers still running and waits for them.
  void Close() { tasks_.close(); }

 private:
  std::shared_ptr<searchgateway::Manager> gateway_;
  taskgroup::Group tasks_;
};

}  // namespace halyx::webtools
