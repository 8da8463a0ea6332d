// The assembled runtime service: every component is built here and handed to
// the others through narrow interfaces; Close ends them in a fixed order.
#pragma once

#include <functional>
#include <memory>

#include "internal/app/root.h"
#include "internal/capabilitychecks/capabilitychecks.h"
#include "internal/config/config.h"
#include "internal/credentials/credentials.h"
#include "internal/dataprotection/stats_recorder.h"
#include "internal/ctx/ctx.h"
#include "internal/decisiontagger/decisiontagger.h"
#include "internal/errs/errs.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/http/response.h"
#include "internal/inprocess/inprocess.h"
#include "internal/httpapi/server.h"
#include "internal/inferenceapi/inference_api.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/metrichistory/metrichistory.h"
#include "internal/protectionmanager/manager.h"
#include "internal/runtimeinsights/runtimeinsights.h"
#include "internal/searchengine/engine.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/toolactivity/toolactivity.h"
#include "internal/mcpapi/subscriptions.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolsigninapi/broker.h"

namespace halyx::webtools {
class PresetWebSearch;
}

namespace halyx::app {

class App {
 public:
  // Builds the service from its start-up configuration. The context is the
  // program's signal context: loops started with it stop at the first signal.
  static errs::Result<std::unique_ptr<App>> New(const ctx::Context& c, const config::Config& cfg);

  // The HTTP handler of the API.
  http::Handler Handler() const { return handler_; }
  // The configuration the HTTP server is built from: the bind host and the
  // models directory as the settings row sets them.
  config::Config ServerConfig() const { return cfg_; }
  // Tells the API that shut-down has begun.
  void BeginShutdown();
  // Closes the components in their shut-down order; called once.
  errs::Status Close();

  // Rewrites every running managed runtime's service record so that the next
  // start brings it back.
  errs::Status persistRuntimeRestartIntent(const ctx::Context& c);

  // For tests: the API server, the inference routes and the store every
  // component reaches.
  const std::shared_ptr<httpapi::Server>& api() const { return api_; }
  const std::shared_ptr<inferenceapi::InferenceAPI>& inference() const { return inference_; }
  const std::shared_ptr<managedsettingsstore::Store>& state() const { return state_; }
  // The views of the feature records over that store.
  const FeatureStores& features() const { return features_; }
  // The hardware collector (stable private device ids), the live host
  // metrics, their history and the runtime process and cache figures.
  const std::shared_ptr<hostinfo::SystemCollector>& hardware() const { return hardware_; }
  const std::shared_ptr<hostmetrics::Sampler>& hostMetrics() const { return hostMetrics_; }
  const std::shared_ptr<metrichistory::Recorder>& metricHistory() const { return metricHistory_; }
  const std::shared_ptr<runtimeinsights::Collector>& runtimeInsights() const { return runtimeInsights_; }

  // The model catalogues: prices, featured and community tables, registry search.
  const ModelKnowledge& knowledge() const { return knowledge_; }

  // Data protection's processor and controller (the detection model's owner).
  const std::shared_ptr<protectionmanager::Manager>& dataProtection() const { return dataProtection_; }

  ~App();

 private:
  App() = default;
  // Shut-down's classifier warm-up step: the keep-warm loop and its warm-ups end.
  void stopClassifierWarmup();
  // Ends the host labelling and the history sampler and waits for them.
  void stopHostTasks();
  http::Handler handler_;
  config::Config cfg_;
  std::shared_ptr<credentials::Vault> vault_;
  RuntimeSupervision runtimes_;
  std::shared_ptr<RuntimeActionRunner> runtimeActions_;
  std::shared_ptr<CrashRestarter> crashRestarter_;
  ModelActions modelActions_;
  std::shared_ptr<httpapi::Server> api_;
  SmartRouteEngine smartRoute_;
  // Runs the router model's keep-warm loop.
  taskgroup::Group classifierWarmup_;
  // Kept for tests; the server's registered handlers keep it alive too.
  std::shared_ptr<inferenceapi::InferenceAPI> inference_;
  std::unique_ptr<usagePruner> usagePruner_;
  std::shared_ptr<hostinfo::SystemCollector> hardware_;
  std::shared_ptr<hostmetrics::Sampler> hostMetrics_;
  std::shared_ptr<metrichistory::Recorder> metricHistory_;
  std::shared_ptr<runtimeinsights::Collector> runtimeInsights_;
  // Declared after the sampler they use, so they end first.
  ctx::CancelFunc cancelHostTasks_;
  hostmetrics::LabelTask hostLabels_;
  std::unique_ptr<hostHistorySampler> hostHistory_;
  std::shared_ptr<protectionmanager::Manager> dataProtection_;
  // Counts the outcomes of protected requests; closed after the API.
  std::shared_ptr<dataprotection::AsyncStatsRecorder> dataProtectionStats_;
  ModelKnowledge knowledge_;
  // The local search engine; Close stops it.
  std::shared_ptr<searchengine::Manager> searchEngine_;
  // Streamed answers of presets with web search on; Close ends them.
  std::shared_ptr<webtools::PresetWebSearch> presetWebSearch_;
  // The MCP tool gateway's client side: discovery and local tool servers.
  std::shared_ptr<toolgateway::Manager> toolGateway_;
  // The clients' open tool-list streams; shut-down completes them.
  std::shared_ptr<mcpapi::ToolListSubscribers> toolListSubscribers_;
  // The OAuth sign-ins of client keys to per-token tool integrations;
  // closed after the API, before the tool gateway.
  std::shared_ptr<toolsigninapi::Broker> toolSignIns_;
  // Exports completed tool calls to the organisation's log receiver.
  std::shared_ptr<toolactivity::Service> toolActivity_;
  // The managed-settings store over the database; also the one closed last.
  std::shared_ptr<managedsettingsstore::Store> state_;
  // Requests the service sends to itself, and the idle-time capability probes
  // of loaded local models that go through it; closed before the API.
  std::unique_ptr<inprocess::Transport> selfTransport_;
  std::unique_ptr<capabilitychecks::Checker> capabilityChecks_;
  std::shared_ptr<decisiontagger::Tagger> decisionTagger_;
  // Start-up chores that need not hold up the start (removing what retired
  // features left behind); Close waits for them.
  taskgroup::Group chores_;
  FeatureStores features_;
};

}  // namespace halyx::app
