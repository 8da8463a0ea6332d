#include <gtest/gtest.h>

#include "internal/providers/adapters.h"

namespace halyx::providers {
namespace {

Request chat(std::string kind, std::string endpoint, std::string body, std::string base = "") {
  Request r;
  r.Provider.Kind = std::move(kind);
  r.Provider.BaseURL = std::move(base);
  r.Endpoint = std::move(endpoint);
  r.Body = std::move(body);
  r.Model.ID = "m";
  return r;
}

std::string mutated(const Request& r, const BodyMutator& m) {
  auto body = decodeProviderJSONObject(r.Body.view());
  if (m) m(r, *body);
  return encodeProviderJSON(*body);
}

TEST(OpenAIRules, CacheKey) {
  auto r = chat("openai", "openai.chat_completions", R"({"prompt_cache_key":"  "})");
  r.CacheKey = "ck";
  auto [same, m] = openAICacheKeyRequest(r);
  EXPECT_EQ(mutated(same, m), R"({"prompt_cache_key":"ck"})");
  r.Body = R"({"prompt_cache_key":7})";
  EXPECT_EQ(mutated(r, openAICacheKeyRequest(r).second), R"({"prompt_cache_key":"ck"})");
  r.Body = R"({"prompt_cache_key":"mine"})";
  EXPECT_EQ(mutated(r, openAICacheKeyRequest(r).second), R"({"prompt_cache_key":"mine"})");
  for (const char* base : {"https://api.openai.com/v2", "https://API.openai.com/v1", "https://api.openai.com:443/v1"}) {
    auto other = r;
    other.Provider.BaseURL = base;
    EXPECT_FALSE(openAICacheKeyApplies(other)) << base;
  }
  auto with_path = r;
  with_path.UpstreamPath = "/responses/x";
  EXPECT_FALSE(openAICacheKeyApplies(with_path));
  // The caller's split body is never changed.
  auto split = std::make_shared<BodyObject>(BodyObject{{"messages", "[]"}});
  r.BodyObject = split;
  auto [copy, none] = openAICacheKeyRequest(r);
  EXPECT_FALSE(none);
  EXPECT_EQ(copy.BodyObject->at("prompt_cache_key"), "\"ck\"");
  EXPECT_FALSE(split->contains("prompt_cache_key"));
}

TEST(OpenAIRules, OfficialEndpointAndImageFormat) {
  domain::Provider p;
  p.Kind = "openai";
  struct Case {
    std::string base;
    bool want;
  } cases[] = {{"", true},
               {"https://api.openai.com:443/v1/", true},
               {"https://api.openai.com:8443/v1", false},
               {"https://api.openai.com/v1?x", false},
               {"https://api.openai.com/v1#f", false},
               {"http://api.openai.com/v1", false},
               {"https://api.openai.com/V1", false}};
  for (const auto& c : cases) {
    p.BaseURL = c.base;
    EXPECT_EQ(IsOfficialOpenAIEndpoint(p), c.want) << c.base;
  }
  std::string untouched = R"({ "prompt": "x" })";
  // A body the provider takes as it is comes back as nothing: no copy.
  EXPECT_EQ(*NormalizeGatewayRequest("openrouter", "openai.images", untouched), std::nullopt);
  EXPECT_EQ(*NormalizeGatewayRequest("openrouter", "openai.images", R"({"response_format": null, "b": {"z":1,"a":2}})"),
            R"({"b":{"z":1,"a":2}})");
  EXPECT_EQ(*NormalizeGatewayRequest("openrouter", "openai.images", R"({"response_format":"b64_json","a":1})"),
            R"({"a":1})");
  auto refused = NormalizeGatewayRequest("openrouter", "openai.images", R"({"response_format":"url"})");
  ASSERT_FALSE(refused);
  auto* detail = errs::as<RequestParameterError>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Field, "response_format");
  EXPECT_EQ(detail->Allowed, "b64_json");
  EXPECT_EQ(refused.error().message(), "OpenRouter image generation supports only base64 response data.");
  EXPECT_FALSE(NormalizeGatewayRequest("openrouter", "openai.images", "[1]"));
  EXPECT_EQ(*NormalizeGatewayRequest("openai", "openai.images", "[1]"), std::nullopt);
}

TEST(OpenAIRules, OpenRouterCacheMarkersByModel) {
  auto r = chat("openrouter", "anthropic.messages", R"({"messages":[{"role":"user","content":"q"}]})");
  r.PromptCache = domain::PresetPromptCache{true, ""};
  r.Model.ID = " Anthropic/claude-x";
  EXPECT_EQ(mutated(r, openRouterBodyMutator(r)),
            R"({"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"q","type":"text"}],"role":"user"}]})");
  r.Model.ID = "openai/gpt-x";
  EXPECT_FALSE(openRouterBodyMutator(r));
}

TEST(LocalRules, ReasoningAndFallback) {
  struct Case {
    std::string endpoint, body;
    bool suppress;
    std::string want;
  } cases[] = {
      {"openai.chat_completions", "{}", true, R"({"reasoning_effort":"none"})"},
      {"openai.chat_completions", "{}", false, "{}"},
      {"openai.responses", R"({"reasoning_effort":"low"})", true, R"({"reasoning":{"effort":"low"},"reasoning_effort":"low"})"},
      {"openai.responses", "{}", true, R"({"reasoning":{"effort":"none"}})"},
      {"openai.responses", R"({"reasoning_effort":" "})", true, R"({"reasoning_effort":" "})"},
  };
  for (const auto& c : cases) {
    auto r = chat("ollama", c.endpoint, c.body);
    r.SuppressReasoning = c.suppress;
    EXPECT_EQ(mutated(r, applyOllamaReasoningDefaults), c.want) << c.body;
  }
  auto cluster = chat("cluster", "openai.chat_completions",
                      R"({"reasoning_effort":"none","chat_template_kwargs":{"enable_thinking":true,"x":1}})");
  EXPECT_EQ(mutated(cluster, applyClusterReasoningNone),
            R"({"chat_template_kwargs":{"enable_thinking":true,"x":1},"reasoning_effort":"none"})");
  cluster.Body = R"({"reasoning_effort":"low"})";
  EXPECT_EQ(mutated(cluster, applyClusterReasoningNone), R"({"reasoning_effort":"low"})");
  EXPECT_EQ(clusterHeaderTimeout(chat("cluster", "x", R"({"stream":true})")), defaultClusterStreamHeaderTimeout);
  EXPECT_EQ(clusterHeaderTimeout(chat("cluster", "x", R"({"stream":"true"})")), defaultClusterBufferedHeaderTimeout);

  EXPECT_EQ(OpenAICompatibleV1FallbackBaseURL("http://gpu-box:8000/").first, "http://gpu-box:8000/v1");
  EXPECT_FALSE(OpenAICompatibleV1FallbackBaseURL("http://gpu-box:8000/v1/").second);
  EXPECT_FALSE(OpenAICompatibleV1FallbackBaseURL("http://gpu-box:8000/?x=1").second);
}

}  // namespace
}  // namespace halyx::providers
