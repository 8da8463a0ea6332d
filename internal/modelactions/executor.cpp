// The executor record, its two directory roots and the dispatch of one
// model action to the code that carries it out.
#include "internal/modelactions/executor.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/providers/client_bridge.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

ModelHTTPRequestBuilder& newModelHTTPRequest() {
  static ModelHTTPRequestBuilder build = [](std::string method, std::string url,
                                            std::string body) -> errs::Result<httpclient::Request> {
    if (body.empty()) return providers::newProviderHTTPRequest(std::move(method), std::move(url), nullptr, 0, {});
    auto size = static_cast<int64_t>(body.size());
    auto copy = [body]() -> errs::Result<std::shared_ptr<http::Body>> { return http::string_body(body); };
    return providers::newProviderHTTPRequest(std::move(method), std::move(url), http::string_body(body), size,
                                             std::move(copy));
  };
  return build;
}

HostFacts& hostFacts() {
  static HostFacts facts{runtimes::runtimeHostGOOS, runtimes::runtimeHostGOARCH,
                         [] { return runtimes::imagePipeline().HostOSVersion(); }};
  return facts;
}

LocalActionExecutor::LocalActionExecutor(std::shared_ptr<httpclient::Doer> client, LocalActionExecutorOptions options,
                                         std::shared_ptr<credentials::Vault> vault)
    : client_(client ? std::move(client) : providers::default_provider_client()),
      downloadClient_(newModelDownloadClient()),
      vault_(std::move(vault)),
      modelCacheDir_(textfmt::trim_space(options.ModelCacheDir)),
      runtimeDir_(textfmt::trim_space(options.RuntimeDir)) {}

std::shared_ptr<httpclient::Doer> newModelDownloadClient() {
  // Hub files answer with redirects to storage hosts; the client follows
  // them and drops credentials across origins. The transport keeps its own
  // header and idle watchdogs, so the client sets no whole-exchange limit.
  httpclient::Options o;
  o.redirects = httpclient::Redirects::Follow;
  o.max_idle_conns_per_host = internetDownloadRequestLimit;
  return std::make_shared<providers::PlainClient>(std::move(o));
}

void LocalActionExecutor::SetDownloadClient(std::shared_ptr<httpclient::Doer> client) {
  if (client) downloadClient_ = std::move(client);
}

httpclient::Doer& LocalActionExecutor::downloadClient() const { return *downloadClient_; }

std::shared_ptr<LocalActionExecutor> NewLocalActionExecutorWithOptions(std::shared_ptr<httpclient::Doer> client,
                                                                       LocalActionExecutorOptions options,
                                                                       std::shared_ptr<credentials::Vault> vault) {
  return std::make_shared<LocalActionExecutor>(std::move(client), std::move(options), std::move(vault));
}

void LocalActionExecutor::SetModelCacheDir(std::string_view dir) {
  std::unique_lock lock(mu_);
  modelCacheDir_ = std::string(textfmt::trim_space(dir));
}

void LocalActionExecutor::SetRuntimeDir(std::string_view dir) {
  std::unique_lock lock(mu_);
  runtimeDir_ = std::string(textfmt::trim_space(dir));
}

std::string LocalActionExecutor::modelCacheRoot() const {
  std::shared_lock lock(mu_);
  return modelCacheDir_;
}

std::string LocalActionExecutor::runtimeRoot() const {
  std::shared_lock lock(mu_);
  return runtimeDir_;
}

namespace executor_detail {

// The refusal of an action a runtime kind does not offer.
errs::Error action_not_supported(std::string_view action, std::string_view suffix = {}) {
  return unsupportedAction(fmt::format("Model action {} is not supported{}.", textfmt::quote(action), suffix));
}

bool one_of(std::string_view action, std::initializer_list<std::string_view> actions) {
  for (auto a : actions) {
    if (action == a) return true;
  }
  return false;
}

// The kind's answer to an action: nothing when the action may go on.
errs::Error kind_refusal(const domain::Service& service, std::string_view action, const ActionOptions& options) {
  const std::string& kind = service.Kind;
  auto source_is = [&](std::string_view want) { return options.Source.empty() || options.Source == want; };
  if (kind == domain::ProviderKindOllama) {
    if (one_of(action, {ActionLoad, ActionUnload, ActionPull, ActionDelete, ActionSync})) return {};
    return action_not_supported(action);
  }
  if (kind == domain::ProviderKindLlamaCpp) {
    if (action == ActionPull) return source_is(SourceHuggingFace) ? errs::Error() : unsupportedAction("llama.cpp pull requires source huggingface.");
    if (action == ActionImport) return source_is(SourceLocalFile) ? errs::Error() : unsupportedAction("llama.cpp import requires source local_file.");
    if (one_of(action, {ActionLoad, ActionUnload, ActionDelete, ActionSync})) return {};
    return action_not_supported(action);
  }
  if (kind == domain::ProviderKindMLX) {
    if (action == ActionPull) return source_is(SourceHuggingFace) ? errs::Error() : unsupportedAction("MLX pull requires source huggingface.");
    if (action == ActionImport) return unsupportedAction("MLX import is not supported.");
    if (one_of(action, {ActionLoad, ActionUnload, ActionDelete, ActionSync})) return {};
    return action_not_supported(action);
  }
  // The image engine's own code refuses what it does not offer.
  if (kind == domain::ProviderKindImages) return {};
  if (kind == domain::ProviderKindCluster) {
    return action == ActionSync ? errs::Error() : action_not_supported(action, " for a distributed cluster");
  }
  if (kind == domain::ProviderKindCLIProxy) {
    return action == ActionSync ? errs::Error() : action_not_supported(action, " for CLI Proxy API");
  }
  if (kind == domain::ProviderKindFoundationModels) {
    return action == ActionSync ? errs::Error() : action_not_supported(action, " for Apple Foundation Models");
  }
  return unsupportedAction(fmt::format("Runtime kind {} does not support model actions.", textfmt::quote(kind)));
}

}  // namespace executor_detail

namespace exd = executor_detail;

errs::Result<ActionResult> LocalActionExecutor::Execute(const ctx::Context& c, const domain::Service& service,
                                                        std::string_view action, const ActionOptions& options) {
  // A provider sync lists a provider's models wherever the runtime would run.
  if (options.Provider) return syncCloudProvider(c, *options.Provider, action, options);
  const HostFacts& host = hostFacts();
  if (service.Kind == domain::ProviderKindImages &&
      !runtimes::imagePipeline().SupportsHost(host.OS, host.Arch, host.OSVersion ? host.OSVersion() : "")) {
    return errs::fail(unsupportedAction("Local images require macOS 26 or later on Apple Silicon."));
  }
  if (!runtimes::ServiceSupportsGOOS(service, host.OS)) return errs::fail(unsupportedPlatformAction(service, host.OS));
  const bool seeded = !options.Files.empty() || !options.Peers.empty();
  if (options.Source == SourceHalyxCopy) {
    if (action == ActionPull && options.Copy && !seeded) return copyModelFromPeer(c, service, options);
    return errs::fail(unsupportedAction("A model copy is a pull with a copy source."));
  }
  if (seeded && !(action == ActionPull && service.Kind == domain::ProviderKindMLX)) {
    return errs::fail(unsupportedAction("Model action files and peers are only supported for MLX pull."));
  }
  if (auto refused = exd::kind_refusal(service, action, options)) return errs::fail(refused);
  return runtimeKindAction(c, service, action, options);
}

errs::Result<ActionResult> LocalActionExecutor::runtimeKindAction(const ctx::Context& c, const domain::Service& service,
                                                                  std::string_view action, const ActionOptions& options) {
  if (service.Kind == domain::ProviderKindOllama) return executeOllama(c, service, action, options);
  if (service.Kind == domain::ProviderKindLlamaCpp) return executeLlamaCpp(c, service, action, options);
  if (service.Kind == domain::ProviderKindMLX) return executeMLX(c, service, action, options);
  // The kind check let only "sync" through for these three.
  if (service.Kind == domain::ProviderKindCLIProxy) return syncKeyedRuntime(c, service, options, false);
  if (service.Kind == domain::ProviderKindFoundationModels) return syncKeyedRuntime(c, service, options, true);
  if (service.Kind == domain::ProviderKindCluster) return syncCluster(c, service, options);
  if (service.Kind == domain::ProviderKindImages) return executeImagePipeline(c, service, action, options);
  return errs::fail(unsupportedAction(fmt::format("Model action {} on {} runtimes is not available in this build.",
                                                  textfmt::quote(action), textfmt::quote(service.Kind))));
}


}  // namespace halyx::modelactions
