// The built-in adapters of the provider kinds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/providers/adapter.h"
#include "internal/providers/anthropic_convert.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/providers/invoke.h"
#include "internal/providers/lost_route.h"
#include "internal/decision/decision.h"

namespace halyx::providers {

// ---- Anthropic

class AnthropicAdapter : public builtinAdapter {
 public:
  explicit AnthropicAdapter(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return "anthropic"; }
  bool RequiresCredential() const override { return true; }
  bool SupportsEndpoint(std::string_view family) const override;

  errs::Result<Response> invokeMessages(const ctx::Context& c, const credentials::Secret& secret,
                                        const Request& request);
  errs::Result<Response> invokeOpenAIChat(const ctx::Context& c, const credentials::Secret& secret,
                                          const Request& request);

 private:
  std::shared_ptr<httpclient::Doer> client_;
};
std::shared_ptr<AnthropicAdapter> NewAnthropicAdapter(std::shared_ptr<httpclient::Doer> client);

// The chat answer for a bridged request whose upstream status was 2xx.
errs::Result<Response> openAIChatResponseFromAnthropic(Response response, const anthropicOpenAIChatBridge& bridge);
// The converted event stream over an upstream body, converted as it is read.
std::shared_ptr<http::Body> newAnthropicOpenAIChatStreamBody(std::shared_ptr<http::Body> source,
                                                             const anthropicOpenAIChatBridge& bridge);
bool providerResponseIsEventStream(const http::Header& headers);

// The most of a plain Anthropic answer read into memory.
inline constexpr size_t kAnthropicAnswerLimit = 64 * 1024 * 1024;

// ---- OpenAI and OpenRouter

class OpenAIAdapter : public builtinAdapter {
 public:
  explicit OpenAIAdapter(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return "openai"; }
  bool RequiresCredential() const override { return true; }
  bool SupportsEndpoint(std::string_view family) const override;

 private:
  std::shared_ptr<httpclient::Doer> client_;
};
std::shared_ptr<OpenAIAdapter> NewOpenAIAdapter(std::shared_ptr<httpclient::Doer> client);

class OpenRouterAdapter : public builtinAdapter {
 public:
  explicit OpenRouterAdapter(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return "openrouter"; }
  bool RequiresCredential() const override { return true; }
  bool SupportsEndpoint(std::string_view family) const override;

 private:
  std::shared_ptr<httpclient::Doer> client_;
};
std::shared_ptr<OpenRouterAdapter> NewOpenRouterAdapter(std::shared_ptr<httpclient::Doer> client);

// Provider-specific check and rewrite of a raw request body (OpenRouter image generation only).
// Nothing when the body goes as it is.
errs::Result<std::optional<std::string>> NormalizeGatewayRequest(std::string_view kind, std::string_view endpoint,
                                                                 std::string_view body);
bool openAICacheKeyApplies(const Request& request);
std::pair<Request, BodyMutator> openAICacheKeyRequest(const Request& request);
// Sets "prompt_cache_key" to the request's cache key unless the body holds a non-blank text there.
void openAICacheKeyMutator(const Request& request, JSON& body);
BodyMutator openRouterBodyMutator(const Request& request);

// ---- Bedrock and Azure

class CloudCompatibilityAdapter : public builtinAdapter {
 public:
  CloudCompatibilityAdapter(domain::ProviderKind kind, std::shared_ptr<httpclient::Doer> client)
      : kind_(std::move(kind)), client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return kind_; }
  bool RequiresCredential() const override { return true; }
  bool SupportsEndpoint(std::string_view family) const override;

 private:
  domain::ProviderKind kind_;
  std::shared_ptr<httpclient::Doer> client_;
};
std::shared_ptr<CloudCompatibilityAdapter> NewCloudCompatibilityAdapter(domain::ProviderKind kind,
                                                                        std::shared_ptr<httpclient::Doer> client);

// ---- local engines, other nodes and the cluster

inline constexpr std::chrono::seconds defaultClusterStreamHeaderTimeout{45};
inline constexpr std::chrono::seconds defaultClusterBufferedHeaderTimeout{600};
inline const errs::Error& errClusterModelNotServed = errs::sentinel("this model is not running on the cluster");

using RouteFunc = std::function<errs::Result<ModelRoute>(const std::string& upstreamModelID)>;
// How decision images are written into decision bodies (absent: data URLs).
using SystemOneImages = std::function<std::vector<JSON>(const std::vector<decision::Image>& images)>;

struct LocalAdapterSettings {
  domain::ProviderKind kind;
  std::string defaultBaseURL;
  std::set<std::string, std::less<>> supportedEndpoints;
  bool sendBearerSecret = true;
  bool requiresCredential = false;
  SystemOneImages systemOneImages;
  std::map<std::string, JSON> systemOneFields;
};

class LocalCompatibilityAdapter : public builtinAdapter {
 public:
  LocalCompatibilityAdapter(LocalAdapterSettings settings, std::shared_ptr<httpclient::Doer> client)
      : s_(std::move(settings)), client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return s_.kind; }
  bool RequiresCredential() const override { return s_.requiresCredential; }
  bool SupportsEndpoint(std::string_view family) const override { return s_.supportedEndpoints.contains(family); }
  // Installs the per-model route (the cluster adapter only; once, before use).
  void RouteModels(RouteFunc route) { routeModel_ = std::move(route); }
  // Test hook: the response-header deadlines of cluster calls.
  void set_cluster_header_timeouts(std::chrono::nanoseconds stream, std::chrono::nanoseconds buffered) {
    stream_timeout_ = stream;
    buffered_timeout_ = buffered;
  }

 private:
  LocalAdapterSettings s_;
  std::shared_ptr<httpclient::Doer> client_;
  RouteFunc routeModel_;
  std::chrono::nanoseconds stream_timeout_ = defaultClusterStreamHeaderTimeout;
  std::chrono::nanoseconds buffered_timeout_ = defaultClusterBufferedHeaderTimeout;
};

std::shared_ptr<LocalCompatibilityAdapter> NewOpenAICompatibleLocalAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewOllamaAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewLlamaCppAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewMLXAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewCLIProxyAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewFoundationModelsAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewClusterAdapter(std::shared_ptr<httpclient::Doer> client);
std::shared_ptr<LocalCompatibilityAdapter> NewHalyxAdapter(std::shared_ptr<httpclient::Doer> client);

std::pair<std::string, bool> OpenAICompatibleV1FallbackBaseURL(std::string_view baseURL);
bool clusterStreamRequested(const Request& request);
// 45 s for a streamed cluster call, 600 s otherwise.
std::chrono::nanoseconds clusterHeaderTimeout(const Request& request);
bool clusterReasoningNoneRequested(const Request& request);
void applyClusterReasoningNone(const Request& request, JSON& body);
void applyOllamaReasoningDefaults(const Request& request, JSON& body);

// ---- decisions, typesafe and images

// Where and how a decision evaluation is sent by one adapter.
struct SystemOneUpstream {
  std::string baseURL;
  std::string path;
  // Sets the adapter's authorisation and own headers.
  AuthStep auth;
  SystemOneImages images;
  // Extra top-level keys of every evaluation this adapter sends.
  std::map<std::string, JSON> fields;
};
// The one decision call of every adapter that reaches a decision model:
// checks the request against the model's limits, sends the evaluation and
// answers with the checked result (JSON, or a chat completion for a decision
// preset). Refusals the client can correct are responses.
errs::Result<Response> invokeSystemOne(const ctx::Context& c, const std::shared_ptr<httpclient::Doer>& client,
                                       const Request& request, const SystemOneUpstream& upstream);
// The images' base64 texts alone, in order.
std::vector<JSON> rawBase64Images(const std::vector<decision::Image>& images);

class TypeSafeAdapter : public builtinAdapter {
 public:
  explicit TypeSafeAdapter(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return "typesafe"; }
  bool RequiresCredential() const override { return true; }
  bool SupportsEndpoint(std::string_view family) const override;

 private:
  std::shared_ptr<httpclient::Doer> client_;
};
std::shared_ptr<TypeSafeAdapter> NewTypeSafeAdapter(std::shared_ptr<httpclient::Doer> client);

// Image generation and edits with the local image engine on the loopback
// interface: the requested bundle is loaded, one job submitted and waited for
// (or streamed as events with previews).
class stableDiffusionAdapter : public builtinAdapter {
 public:
  explicit stableDiffusionAdapter(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                const Request& request) override;
  domain::ProviderKind Kind() const override { return "images"; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view family) const override { return family == domain::EndpointOpenAIImages; }
  // Test hook: how often a running job is asked for its state.
  void set_poll_interval(std::chrono::nanoseconds interval) { poll_ = interval; }

 private:
  std::shared_ptr<httpclient::Doer> client_;
  std::chrono::nanoseconds poll_ = std::chrono::milliseconds(500);
  // The jobs whose progress is streamed; they end with the adapter.
  taskgroup::Group streams_;
};
std::shared_ptr<stableDiffusionAdapter> NewStableDiffusionAdapter(std::shared_ptr<httpclient::Doer> client);

}  // namespace halyx::providers
