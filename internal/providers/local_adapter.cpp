#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/providers/adapters.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

using Families = std::set<std::string, std::less<>>;

Families families(std::initializer_list<std::string_view> list) {
  Families out;
  for (auto f : list) out.emplace(f);
  return out;
}

const Families kLlamaFamilies = families({domain::EndpointOpenAIChatCompletions, domain::EndpointOpenAIEmbeddings,
                                          domain::EndpointOpenAIResponses, domain::EndpointAnthropicMessages,
                                          domain::EndpointRerankDocuments, domain::EndpointEvaluationSystemOne});

std::shared_ptr<LocalCompatibilityAdapter> make_local(LocalAdapterSettings s,
                                                      std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<LocalCompatibilityAdapter>(std::move(s), std::move(client));
}

}  // namespace

std::shared_ptr<LocalCompatibilityAdapter> NewOpenAICompatibleLocalAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindOpenAICompatibleLocal),
                     .supportedEndpoints = families({domain::EndpointOpenAIChatCompletions,
                                                     domain::EndpointOpenAIEmbeddings, domain::EndpointOpenAIImages,
                                                     domain::EndpointOpenAIAudioSpeech,
                                                     domain::EndpointOpenAIAudioTranscriptions,
                                                     domain::EndpointRerankDocuments})},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewOllamaAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindOllama),
                     .defaultBaseURL = "http://127.0.0.1:11434/v1",
                     .supportedEndpoints = families({domain::EndpointOpenAIChatCompletions,
                                                     domain::EndpointOpenAIEmbeddings, domain::EndpointOpenAIResponses,
                                                     domain::EndpointAnthropicMessages,
                                                     domain::EndpointEvaluationSystemOne}),
                     .systemOneImages = rawBase64Images},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewLlamaCppAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindLlamaCpp), .supportedEndpoints = kLlamaFamilies},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewMLXAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindMLX),
                     .supportedEndpoints = kLlamaFamilies,
                     .systemOneFields = {{"truncate", JSON::boolean(false)}}},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewCLIProxyAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindCLIProxy),
                     .supportedEndpoints = families({domain::EndpointOpenAIChatCompletions,
                                                     domain::EndpointOpenAIResponses,
                                                     domain::EndpointAnthropicMessages})},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewFoundationModelsAdapter(std::shared_ptr<httpclient::Doer> client) {
  return make_local({.kind = std::string(domain::ProviderKindFoundationModels),
                     .supportedEndpoints =
                         families({domain::EndpointOpenAIChatCompletions, domain::EndpointAnthropicMessages})},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewClusterAdapter(std::shared_ptr<httpclient::Doer> client) {
  if (!client) client = provider_client_with_header_timeout(defaultClusterBufferedHeaderTimeout);
  return make_local({.kind = std::string(domain::ProviderKindCluster),
                     .supportedEndpoints = families({domain::EndpointOpenAIChatCompletions}),
                     .sendBearerSecret = false},
                    providerHTTPDoer(std::move(client)));
}

std::shared_ptr<LocalCompatibilityAdapter> NewHalyxAdapter(std::shared_ptr<httpclient::Doer> client) {
  Families accepted;
  for (auto& f : EndpointFamiliesForKind(domain::ProviderKindHalyx)) accepted.insert(f);
  return make_local({.kind = std::string(domain::ProviderKindHalyx),
                     .supportedEndpoints = std::move(accepted),
                     .requiresCredential = true},
                    halyxProviderHTTPDoer(std::move(client)));
}

std::pair<std::string, bool> OpenAICompatibleV1FallbackBaseURL(std::string_view baseURL) {
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(baseURL));
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || parsed->encoded_host().empty() ||
      parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
    return {{}, false};
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (std::string_view(path).ends_with("/v1")) return {{}, false};
  boost::urls::url u(*parsed);
  u.set_path(path + "/v1");
  return {std::string(u.buffer()), true};
}

namespace {

std::optional<JSON> split_member(const Request& request, std::string_view key) {
  if (request.BodyObject) {
    auto it = request.BodyObject->find(key);
    if (it == request.BodyObject->end()) return std::nullopt;
    auto v = decode_provider_json_value(it->second);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  auto body = decodeProviderJSONObject(request.Body.view());
  if (!body) return std::nullopt;
  if (const JSON* v = body->find(key)) return *v;
  return std::nullopt;
}

}  // namespace

bool clusterStreamRequested(const Request& request) {
  auto v = split_member(request, "stream");
  return v && v->is_bool() && v->get_bool();
}

std::chrono::nanoseconds clusterHeaderTimeout(const Request& request) {
  if (clusterStreamRequested(request)) return defaultClusterStreamHeaderTimeout;
  return defaultClusterBufferedHeaderTimeout;
}

bool clusterReasoningNoneRequested(const Request& request) {
  auto v = split_member(request, "reasoning_effort");
  return v && v->is_string() && v->text() == "none";
}

void applyClusterReasoningNone(const Request& request, JSON& body) {
  if (request.Endpoint != domain::EndpointOpenAIChatCompletions) return;
  const JSON* effort = body.find("reasoning_effort");
  if (!effort || !effort->is_string() || effort->text() != "none") return;
  JSON kwargs = JSON::object();
  if (const JSON* existing = body.find("chat_template_kwargs")) {
    if (!existing->is_object()) return;
    kwargs = *existing;
  }
  if (kwargs.find("enable_thinking")) return;
  kwargs.set("enable_thinking", JSON::boolean(false));
  body.set("chat_template_kwargs", std::move(kwargs));
}

void applyOllamaReasoningDefaults(const Request& request, JSON& body) {
  if (!request.SuppressReasoning) return;
  if (request.Endpoint == domain::EndpointOpenAIResponses) {
    if (body.find("reasoning")) return;
    const JSON* effort = body.find("reasoning_effort");
    if (effort && effort->is_string() && !textfmt::is_blank(effort->text())) {
      body.set("reasoning", json_object({{"effort", *effort}}));
    } else if (!effort) {
      body.set("reasoning", json_object({{"effort", json_string("none")}}));
    }
  } else if (request.Endpoint == domain::EndpointOpenAIChatCompletions) {
    if (body.find("reasoning_effort") || body.find("reasoning")) return;
    body.set("reasoning_effort", json_string("none"));
  }
}

errs::Result<Response> LocalCompatibilityAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                                         const Request& original) {
  Request request = original;
  if (!SupportsEndpoint(request.Endpoint))
    return errs::fail(fmt::format("endpoint {} is not supported by {} adapter", request.Endpoint, s_.kind));
  auto path = localCompatiblePath(request.Endpoint);
  if (!path) return errs::fail(path.error());
  bool catalog = usesImageCatalogRoute(request);
  auto candidate = localCompatibilityBaseURL(s_.defaultBaseURL, request.Provider);
  std::string upstream_path = catalog ? "/images" : (request.UpstreamPath.empty() ? *path : request.UpstreamPath);

  std::string base;
  std::optional<ctx::Context> lost;
  if (routeModel_) {
    auto route = routeModel_(upstreamModelID(request.Model));
    if (!route) {
      if (errs::is(route.error(), ErrClusterWorkerLost)) return errs::fail(ErrClusterWorkerLost);
      return errs::fail(errClusterModelNotServed);
    }
    base = route->BaseURL;
    lost = route->Lost;
  } else {
    if (!candidate) return errs::fail(candidate.error());
    base = *candidate;
  }

  AuthStep auth = [this, &request, &secret](httpclient::Request& out) {
    forwardProviderHeaders(out.header, request.Headers, s_.kind);
    setHalyxSessionHeader(out.header, request.HalyxSessionID, request.Provider);
    if (s_.sendBearerSecret && !secret.Value().empty()) out.header.set("Authorization", "Bearer " + secret.Value());
  };

  if (request.Endpoint == domain::EndpointEvaluationSystemOne ||
      (request.Endpoint == domain::EndpointOpenAIChatCompletions && request.Decision)) {
    SystemOneUpstream upstream{base, "/systemone", auth, s_.systemOneImages, s_.systemOneFields};
    return invokeSystemOne(c, client_, request, upstream);
  }

  bool ollama = s_.kind == domain::ProviderKindOllama;
  BodyMutator mutate;
  if (ollama && request.SuppressReasoning) mutate = applyOllamaReasoningDefaults;
  if (catalog) mutate = stripImageCatalogResponseFormat;
  std::shared_ptr<httpclient::Doer> client = client_;
  if (s_.kind == domain::ProviderKindCluster) {
    client = std::make_shared<headerTimeoutDoer>(client_, clusterStreamRequested(request) ? stream_timeout_
                                                                                          : buffered_timeout_);
    if (clusterReasoningNoneRequested(request)) mutate = applyClusterReasoningNone;
  }

  errs::Result<Response> result;
  if (lost) {
    result = invokeUntilLost(c, *lost, [&](const ctx::Context& call) {
      return invokeJSON(call, client, request, base, upstream_path, auth, mutate);
    });
  } else {
    result = invokeJSON(c, client, request, base, upstream_path, auth, mutate);
  }

  bool resendable = request.ContentType.empty() || !request.RawBodyReader || !request.RawBody.empty();
  if (result && s_.kind == domain::ProviderKindOpenAICompatibleLocal && result->StatusCode == 404 && !catalog &&
      resendable) {
    if (auto [fallback, ok] = OpenAICompatibleV1FallbackBaseURL(base); ok) {
      if (result->Body) (void)result->Body->close();
      Request retry = request;
      retry.BodyObject.reset();
      BodyMutator retry_mutate = ollama && request.SuppressReasoning ? BodyMutator(applyOllamaReasoningDefaults) : nullptr;
      return invokeJSON(c, client, retry, fallback, upstream_path, auth, retry_mutate);
    }
  }
  return result;
}

}  // namespace halyx::providers
