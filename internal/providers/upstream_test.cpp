#include "internal/providers/upstream.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::providers {
namespace upstream_test {

domain::Model model(std::string id, std::string metadata = "{}") {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = "p1";
  m.Metadata = jsonx::parse(metadata)->as_object();
  return m;
}

TEST(Upstream, MethodAndURL) {
  Request r;
  EXPECT_EQ(*upstreamMethod(r), "POST");
  for (const char* m : {"GET", "POST", "DELETE"}) {
    r.Method = m;
    EXPECT_EQ(*upstreamMethod(r), m);
  }
  for (const char* m : {"PATCH", "delete"}) {
    r.Method = m;
    EXPECT_EQ(upstreamMethod(r).error().message(), fmt::format("provider request method {} is not supported", m));
  }
  struct Case {
    std::string base, path, query, want;
  } cases[] = {
      {"http://127.0.0.1:8000/v1/", "/chat/completions", "", "http://127.0.0.1:8000/v1/chat/completions"},
      {"https://api.example.com", "/messages", "beta=true", "https://api.example.com/messages?beta=true"},
      {"http://h/v1", "", "", "http://h/v1/"},
      {"http://h/a%20b", "x", "", "http://h/a%20b/x"},
      {"http://h/v1?x=1", "/x", "", "error: provider base URL must not include username, password, query, or fragment"},
      {"http://u:p@h/v1", "/x", "", "error: provider base URL must not include username, password, query, or fragment"},
      {"http://h/v1#f", "/x", "", "error: provider base URL must not include username, password, query, or fragment"},
      {"h:1234", "/x", "", "error: provider base URL must include scheme and host"},
      {"localhost/v1", "/x", "", "error: provider base URL must include scheme and host"},
  };
  for (const auto& c : cases) {
    auto got = joinEndpoint(c.base, c.path, c.query);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.base;
  }
  auto bad = joinEndpoint("http://[::1/v1", "/x", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse provider base URL: ")) << bad.error().message();
}

TEST(Upstream, Paths) {
  EXPECT_EQ(*openAIPath("openai.images"), "/images/generations");
  EXPECT_EQ(*openRouterPath("openai.images"), "/images");
  EXPECT_EQ(*localCompatiblePath("rerank.documents"), "/rerank");
  EXPECT_EQ(openAIPath("anthropic.messages").error().message(),
            "endpoint anthropic.messages is not supported by openai adapter");
  EXPECT_EQ(openRouterPath("rerank.documents").error().message(),
            "endpoint rerank.documents is not supported by openrouter adapter");
  EXPECT_EQ(localCompatiblePath("x").error().message(), "endpoint x is not supported by local compatibility adapter");
  domain::Provider p;
  p.Kind = "llamacpp";
  EXPECT_EQ(localCompatibilityBaseURL("", p).error().message(),
            "provider base URL is required for local compatibility provider llamacpp");
  EXPECT_EQ(*localCompatibilityBaseURL("http://d", p), "http://d");
  p.BaseURL = " http://b ";
  EXPECT_EQ(*localCompatibilityBaseURL("http://d", p), " http://b ");
}

TEST(Upstream, ModelID) {
  EXPECT_EQ(upstreamModelID(model("p1/llama-3")), "llama-3");
  EXPECT_EQ(upstreamModelID(model("llama-3")), "llama-3");
  EXPECT_EQ(upstreamModelID(model("p1/x", R"({"upstreamModelId":"  ","providerModelId":" prov "})")), " prov ");
  EXPECT_EQ(upstreamModelID(model("p1/x", R"({"upstreamModelId":"qwen3:8b","providerModelId":"prov"})")), "qwen3:8b");
}

TEST(Upstream, BodyWithModel) {
  auto m = model("p1/alias", R"({"upstreamModelId":"qwen3:8b"})");
  std::string raw = "{ \"model\" : \"alias\",\n  \"temperature\": 1.50, \"messages\":[ ] }";
  BodyObject object{{"model", "\"alias\""}, {"temperature", "1.50"}, {"messages", "[ ]"}};
  EXPECT_EQ(bodyWithUpstreamModelRawObject(raw, object, m)->view(),
            "{ \"model\" : \"qwen3:8b\",\n  \"temperature\": 1.50, \"messages\":[ ] }");
  // A member count that does not match the split body is re-encoded whole.
  BodyObject fewer{{"model", "\"alias\""}, {"temperature", "1.50"}};
  EXPECT_EQ(bodyWithUpstreamModelRawObject(raw, fewer, m)->view(), R"({"model":"qwen3:8b","temperature":1.50})");
  // A body that already names the upstream model is sent from its own buffer.
  Bytes named(std::string("{ \"model\" : \"qwen3:8b\", \"messages\":[ ] }"));
  BodyObject namedObject{{"model", "\"qwen3:8b\""}, {"messages", "[ ]"}};
  auto same = bodyWithUpstreamModelRawObject(named, namedObject, m);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same_buffer(named));
  EXPECT_EQ(*bodyWithUpstreamModelObject({{"b", " [1, \"<\"] "}, {"a", "true"}}, m),
            R"({"a":true,"b":[1,"\u003c"],"model":"qwen3:8b"})");
  // The mutator path: keys sorted, number text kept, the mutator cannot change the model.
  auto mutated = bodyWithUpstreamModelAndMutator(
      raw, [](JSON& body) { body.set("model", json_string("other")); body.set("z", JSON::boolean(true)); }, m);
  EXPECT_EQ(*mutated, R"({"messages":[],"model":"qwen3:8b","temperature":1.50,"z":true})");
  EXPECT_EQ(bodyWithUpstreamModelAndMutator("[]", nullptr, m).error().message(),
            "decode upstream request body: decode provider request body: expected JSON object");
}

TEST(Upstream, Headers) {
  http::Header caller;
  caller.add("anthropic-beta", "one");
  caller.add("anthropic-beta", "  ");
  caller.add("Anthropic-Beta", "two");
  caller.add("OpenAI-Organization", "org");
  caller.add("Authorization", "Bearer caller");
  http::Header out;
  forwardProviderHeaders(out, caller, "ollama");
  EXPECT_EQ(out.values("anthropic-beta"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(out.has("OpenAI-Organization"));
  EXPECT_FALSE(out.has("Authorization"));

  http::Header router{{"X-Title", "t"}, {"HTTP-Referer", "r"}, {"X-OpenRouter-Categories", "c"}};
  http::Header sent;
  forwardProviderHeaders(sent, router, "openrouter");
  setQuavHalyxOpenRouterAttribution(sent);
  EXPECT_FALSE(sent.has("X-Title"));
  EXPECT_EQ(sent.get("HTTP-Referer"), kProductWebAddress);
  EXPECT_EQ(sent.get("X-OpenRouter-Title"), "Quav Halyx");
  EXPECT_EQ(sent.get("X-OpenRouter-Categories"), "c");

  http::Header diag;
  setProviderDiagnosticHeader(&diag, "openai", "req-1");
  EXPECT_EQ(diag.get("X-Client-Request-Id"), "req-1");
  http::Header given{{"X-Client-Request-Id", "mine"}};
  setProviderDiagnosticHeader(&given, "openai", "req-1");
  EXPECT_EQ(given.get("X-Client-Request-Id"), "mine");
  http::Header other;
  setProviderDiagnosticHeader(&other, "anthropic", "req-1");
  EXPECT_TRUE(other.empty());

  domain::Provider local;
  local.Kind = "openai-compatible-local";
  http::Header s;
  setHalyxSessionHeader(s, "  sess  ", local);
  EXPECT_EQ(s.get("X-Quav-Halyx-Session-Id"), "sess");
  local.LocalityOverride = "cloud";
  setHalyxSessionHeader(s, "sess", local);
  EXPECT_FALSE(s.has("X-Quav-Halyx-Session-Id"));
}

TEST(Upstream, OpenCode) {
  EXPECT_TRUE(IsOfficialOpenCodeEndpoint(" HTTPS://OpenCode.ai:443/zen/v1/ "));
  EXPECT_TRUE(IsOfficialOpenCodeEndpoint("https://opencode.ai/zen/go/v1"));
  EXPECT_FALSE(IsOfficialOpenCodeEndpoint("https://opencode.ai:8443/zen/v1"));
  EXPECT_FALSE(IsOfficialOpenCodeEndpoint("https://opencode.ai/v1"));
  EXPECT_FALSE(IsOfficialOpenCodeEndpoint("http://opencode.ai/zen/v1"));
  EXPECT_EQ(NormalizeOpenCodeSessionID(" ABCDEF12 "), "abcdef12");
  EXPECT_EQ(NormalizeOpenCodeSessionID("abc"), "");
  EXPECT_EQ(NormalizeOpenCodeSessionID("abcdef123"), "");
  domain::Provider p;
  p.BaseURL = "https://opencode.ai/zen/v1";
  http::Header h{{"X-OpenCode-Session", "caller"}};
  setOpenCodeHeaders(h, "abc", p);
  EXPECT_EQ(h.get("X-OpenCode-Client"), "quav-halyx");
  EXPECT_FALSE(h.has("X-OpenCode-Session"));
  setOpenCodeHeaders(h, " ABCDEF12 ", p);
  EXPECT_EQ(h.get("X-OpenCode-Session"), "abcdef12");
  p.BaseURL = "https://opencode.ai:8443/zen/v1";
  setOpenCodeHeaders(h, "abcdef12", p);
  EXPECT_TRUE(h.empty());
}

}  // namespace upstream_test
}  // namespace halyx::providers
