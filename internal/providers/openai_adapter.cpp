#include <boost/url/parse.hpp>

#include "internal/modelcaps/rules.h"
#include "internal/providers/adapters.h"
#include "internal/providers/prompt_cache.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

void bearer(httpclient::Request& out, const credentials::Secret& secret) {
  out.header.set("Authorization", "Bearer " + secret.Value());
}

}  // namespace

// ---- OpenAI

std::shared_ptr<OpenAIAdapter> NewOpenAIAdapter(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<OpenAIAdapter>(providerHTTPDoer(std::move(client)));
}

bool OpenAIAdapter::SupportsEndpoint(std::string_view family) const {
  for (auto f : {domain::EndpointOpenAIChatCompletions, domain::EndpointOpenAIEmbeddings,
                 domain::EndpointOpenAIResponses, domain::EndpointOpenAIImages, domain::EndpointOpenAIAudioSpeech,
                 domain::EndpointOpenAIAudioTranscriptions})
    if (family == f) return true;
  return false;
}

bool openAICacheKeyApplies(const Request& request) {
  if (request.CacheKey.empty() || !request.UpstreamPath.empty()) return false;
  if (request.Endpoint != domain::EndpointOpenAIChatCompletions && request.Endpoint != domain::EndpointOpenAIResponses)
    return false;
  std::string base = request.Provider.BaseURL.empty() ? std::string(kOpenAIDefaultBaseURL) : request.Provider.BaseURL;
  return textfmt::trim_right(textfmt::trim_space(base), '/') == textfmt::trim_right(kOpenAIDefaultBaseURL, '/');
}

std::pair<Request, BodyMutator> openAICacheKeyRequest(const Request& request) {
  if (!openAICacheKeyApplies(request)) return {request, nullptr};
  if (request.BodyObject) {
    const BodyObject& object = *request.BodyObject;
    auto it = object.find("prompt_cache_key");
    bool keep = false;
    if (it != object.end()) {
      auto v = decode_provider_json_value(it->second);
      if (v && (v->is_string() || v->is_null())) keep = !textfmt::is_blank(v->is_string() ? v->text() : "");
    }
    if (keep) return {request, nullptr};
    // The caller's split body is shared; the key goes into a new map.
    auto copy = std::make_shared<BodyObject>(object);
    (*copy)["prompt_cache_key"] = rawjson::write(JSON::string(request.CacheKey));
    Request out = request;
    out.BodyObject = std::move(copy);
    return {out, nullptr};
  }
  return {request, openAICacheKeyMutator};
}

void openAICacheKeyMutator(const Request& request, JSON& body) {
  const JSON* existing = body.find("prompt_cache_key");
  if (existing && existing->is_string() && !textfmt::is_blank(existing->text())) return;
  body.set("prompt_cache_key", JSON::string(request.CacheKey));
}

errs::Result<Response> OpenAIAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                             const Request& request) {
  auto family_path = openAIPath(request.Endpoint);
  if (!family_path) return errs::fail(family_path.error());
  auto [req, mutate] = openAICacheKeyRequest(request);
  bool catalog = usesImageCatalogRoute(req);
  std::string base = req.Provider.BaseURL.empty() ? std::string(kOpenAIDefaultBaseURL) : req.Provider.BaseURL;
  std::string path = catalog ? "/images" : (req.UpstreamPath.empty() ? *family_path : req.UpstreamPath);
  if (catalog) mutate = stripImageCatalogResponseFormat;
  AuthStep auth = [&](httpclient::Request& out) {
    forwardProviderHeaders(out.header, req.Headers, req.Provider.Kind);
    bearer(out, secret);
  };
  return invokeJSON(c, client_, req, base, path, auth, mutate);
}

// ---- OpenRouter

std::shared_ptr<OpenRouterAdapter> NewOpenRouterAdapter(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<OpenRouterAdapter>(providerHTTPDoer(std::move(client)));
}

bool OpenRouterAdapter::SupportsEndpoint(std::string_view family) const {
  if (family == domain::EndpointAnthropicMessages || family == domain::EndpointEvaluationSystemOne) return true;
  for (auto f : {domain::EndpointOpenAIChatCompletions, domain::EndpointOpenAIEmbeddings,
                 domain::EndpointOpenAIResponses, domain::EndpointOpenAIImages, domain::EndpointOpenAIAudioSpeech,
                 domain::EndpointOpenAIAudioTranscriptions})
    if (family == f) return true;
  return false;
}

errs::Result<std::optional<std::string>> NormalizeGatewayRequest(std::string_view kind, std::string_view endpoint,
                                                                 std::string_view body) {
  if (kind != domain::ProviderKindOpenRouter || endpoint != domain::EndpointOpenAIImages) return std::nullopt;
  auto members = rawjson::object_members(body);
  if (!members) return errs::fail(members.error());
  std::optional<rawjson::MemberSpan> format;
  for (const auto& m : *members)
    if (m.key == "response_format") format = m;
  if (!format) return std::nullopt;
  std::string_view value = textfmt::trim_space(format->value.of(body));
  bool allowed = value == "null";
  if (!allowed) {
    auto decoded = decode_provider_json_value(value);
    allowed = decoded && decoded->is_string() && decoded->text() == "b64_json";
  }
  if (!allowed)
    return errs::fail(errs::typed(RequestParameterError{"response_format", "b64_json",
                                                        "OpenRouter image generation supports only base64 response data."}));
  BodyObject object;
  for (const auto& m : *members)
    if (m.key != "response_format") object[m.key] = std::string(m.value.of(body));
  return encode_body_object(object);
}

BodyMutator openRouterBodyMutator(const Request& request) {
  if (!request.PromptCache || !request.PromptCache->Enabled) return nullptr;
  if (!modelcaps::PromptCacheSupportedForModel("openrouter", upstreamModelID(request.Model))) return nullptr;
  if (request.Endpoint == domain::EndpointAnthropicMessages)
    return [](const Request& r, JSON& body) { applyAnthropicPromptCache(r.prompt_cache(), body); };
  if (request.Endpoint == domain::EndpointOpenAIChatCompletions)
    return [](const Request& r, JSON& body) { applyOpenAIChatPromptCache(r.prompt_cache(), body); };
  return nullptr;
}

errs::Result<Response> OpenRouterAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                                 const Request& request) {
  std::string base =
      request.Provider.BaseURL.empty() ? std::string(kOpenRouterDefaultBaseURL) : request.Provider.BaseURL;
  bool decision = request.Endpoint == domain::EndpointEvaluationSystemOne ||
                  (request.Endpoint == domain::EndpointOpenAIChatCompletions && request.Decision);
  if (decision) {
    SystemOneUpstream upstream;
    upstream.baseURL = base;
    upstream.path = "/systemone";
    upstream.auth = [&](httpclient::Request& out) {
      setQuavHalyxOpenRouterAttribution(out.header);
      bearer(out, secret);
    };
    return invokeSystemOne(c, client_, request, upstream);
  }
  Request req = request;
  auto normalized = NormalizeGatewayRequest(req.Provider.Kind, req.Endpoint, req.Body.view());
  if (!normalized) return errs::fail(normalized.error());
  if (*normalized) {
    req.Body = std::move(**normalized);
    req.BodyObject.reset();
  }
  auto family_path = openRouterPath(req.Endpoint);
  if (!family_path) return errs::fail(family_path.error());
  std::string path = req.UpstreamPath.empty() ? *family_path : req.UpstreamPath;
  AuthStep auth = [&](httpclient::Request& out) {
    forwardProviderHeaders(out.header, req.Headers, req.Provider.Kind);
    setQuavHalyxOpenRouterAttribution(out.header);
    bearer(out, secret);
  };
  return invokeJSON(c, client_, req, base, path, auth, openRouterBodyMutator(req));
}

}  // namespace halyx::providers
