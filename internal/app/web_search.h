// The gateway's hook for presets with web search on: the web tool loop over
// the web search gateway, whose searches and page reads are logged by the web
// search routes' log.
#pragma once

#include <memory>

#include "internal/inferenceapi/inference_api.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/searchapi/search_api.h"
#include "internal/webtools/webtools.h"

namespace halyx::app {

// Filled once the web search routes are built (after the inference routes).
struct presetWebSearchSlot {
  std::weak_ptr<webtools::PresetWebSearch> loop;
  std::weak_ptr<searchapi::SearchAPI> search;
};

decltype(inferenceapi::InferenceConfig::PresetWebSearch) presetWebSearchHook(
    std::shared_ptr<presetWebSearchSlot> slot);

// The built-in "web" integration of /mcp: web search and page reading over
// the gateway.
mcpapi::BuiltinIntegration webToolsIntegration(std::shared_ptr<searchgateway::Manager> gateway);

}  // namespace halyx::app
