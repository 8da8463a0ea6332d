#include "internal/providers/adapters.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/providers/sigv4.h"

namespace halyx::providers {
namespace {

// What a doer saw of one request.
struct Seen {
  std::string method, url, body;
  http::Header header;
};

// An in-memory doer: records requests and answers from a script.
class ScriptDoer : public httpclient::Doer {
 public:
  struct Reply {
    int status = 200;
    http::Header header;
    std::string body;
  };
  explicit ScriptDoer(std::vector<Reply> replies) : replies_(std::move(replies)) {}
  errs::Result<httpclient::Response> Do(const ctx::Context&, httpclient::Request r) override {
    Seen s{r.method, r.url, r.body, r.header};
    if (r.body_stream) s.body = *http::read_all(*r.body_stream);
    std::lock_guard lock(mu_);
    seen.push_back(std::move(s));
    Reply reply = replies_.at(std::min(seen.size() - 1, replies_.size() - 1));
    return httpclient::Response{.status = reply.status, .header = reply.header, .body = http::string_body(reply.body)};
  }
  std::vector<Seen> seen;

 private:
  std::mutex mu_;
  std::vector<Reply> replies_;
};

credentials::Secret secret(std::string v) { return *credentials::NewSecret(std::move(v)); }

Request base_request(std::string kind, std::string endpoint, std::string body, std::string base_url = "") {
  Request r;
  r.Provider.ID = "p1";
  r.Provider.Kind = std::move(kind);
  r.Provider.BaseURL = std::move(base_url);
  r.Model.ID = "p1/alias";
  r.Model.ProviderID = "p1";
  r.Endpoint = std::move(endpoint);
  r.Body = std::move(body);
  r.RequestID = "req-1";
  r.Headers.add("Authorization", "Bearer caller-token");
  r.Headers.add("Cookie", "a=b");
  return r;
}

std::string read_body(Response& r) {
  auto all = http::read_all(*r.Body);
  (void)r.Body->close();
  return all ? *all : "read error: " + all.error().message();
}

TEST(InvokeJSON, SplicesOnlyTheModelAndSortsOnTheMutatorPath) {
  auto doer = std::make_shared<ScriptDoer>(std::vector<ScriptDoer::Reply>{{200, {}, "{}"}});
  auto adapter = NewOpenAIAdapter(doer);
  std::string raw = "{\"model\" :  \"alias\" ,\n \"temperature\":1.50,\"messages\":[ {\"role\":\"user\",\"content\":\"<hi>\"} ]}";
  auto r = base_request("openai", "openai.chat_completions", raw, "http://127.0.0.1:9/v1");
  r.Model.Metadata["upstreamModelId"] = "qwen3:8b";
  r.BodyObject = std::make_shared<BodyObject>(
      BodyObject{{"model", "\"alias\""}, {"temperature", "1.50"}, {"messages", "[ {\"role\":\"user\",\"content\":\"<hi>\"} ]"}});
  const Request before = r;
  auto resp = adapter->Invoke(ctx::background(), secret("sk-1"), r);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(doer->seen.size(), 1u);
  EXPECT_EQ(doer->seen[0].body,
            "{\"model\" :  \"qwen3:8b\" ,\n \"temperature\":1.50,\"messages\":[ {\"role\":\"user\",\"content\":\"<hi>\"} ]}");
  EXPECT_EQ(doer->seen[0].url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(doer->seen[0].header.get("Authorization"), "Bearer sk-1");
  EXPECT_FALSE(doer->seen[0].header.has("Cookie"));
  EXPECT_EQ(doer->seen[0].header.get("X-Quav-Halyx-Request-Id"), "req-1");
  EXPECT_EQ(doer->seen[0].header.get("X-Client-Request-Id"), "req-1");
  EXPECT_EQ(doer->seen[0].header.get("Content-Type"), "application/json");

  // Without the split body the body is decoded and written again: sorted keys, number text kept.
  r.BodyObject.reset();
  ASSERT_TRUE(adapter->Invoke(ctx::background(), secret("sk-1"), r));
  EXPECT_EQ(doer->seen[1].body,
            R"({"messages":[{"content":"\u003chi\u003e","role":"user"}],"model":"qwen3:8b","temperature":1.50})");
  r.BodyObject = before.BodyObject;
  EXPECT_EQ(r.Headers, before.Headers);
  EXPECT_EQ(r.Body, before.Body);
  EXPECT_EQ(*r.BodyObject, *before.BodyObject);
}

TEST(InvokeJSON, BadInputSendsNothing) {
  auto doer = std::make_shared<ScriptDoer>(std::vector<ScriptDoer::Reply>{{200, {}, "{}"}});
  struct Case {
    std::string name;
    std::shared_ptr<Adapter> adapter;
    Request request;
    std::string want;
  } cases[] = {
      {"method", NewOpenAIAdapter(doer), [] {
         auto r = base_request("openai", "openai.chat_completions", "{}");
         r.Method = "PATCH";
         return r;
       }(),
       "provider request method PATCH is not supported"},
      {"base URL with a query", NewOllamaAdapter(doer),
       base_request("ollama", "openai.chat_completions", "{}", "http://127.0.0.1:11434/v1?x=1"),
       "provider base URL must not include username, password, query, or fragment"},
      {"base URL with user info", NewOllamaAdapter(doer),
       base_request("ollama", "openai.chat_completions", "{}", "http://u:p@127.0.0.1:11434/v1"),
       "provider base URL must not include username, password, query, or fragment"},
      {"body not an object", NewOllamaAdapter(doer), [] {
         auto r = base_request("ollama", "openai.chat_completions", "[1]");
         r.SuppressReasoning = true;
         return r;
       }(),
       "decode upstream request body: decode provider request body: expected JSON object"},
      {"family", NewOpenAIAdapter(doer), base_request("openai", "rerank.documents", "{}"),
       "endpoint rerank.documents is not supported by openai adapter"},
      {"anthropic family", NewAnthropicAdapter(doer), base_request("anthropic", "openai.embeddings", "{}"),
       "endpoint openai.embeddings is not supported by anthropic adapter"},
      {"local family", NewCLIProxyAdapter(doer), base_request("cliproxy", "openai.embeddings", "{}", "http://h"),
       "endpoint openai.embeddings is not supported by cliproxy adapter"},
      {"chat messages", NewAnthropicAdapter(doer), base_request("anthropic", "openai.chat_completions", R"({"messages":{}})"),
       "decode OpenAI chat request body: messages must be an array"},
      {"azure family", NewCloudCompatibilityAdapter("azure", doer), base_request("azure", "anthropic.messages", "{}", "https://r.example.com"),
       "endpoint anthropic.messages is not supported by azure"},
  };
  for (auto& c : cases) {
    auto got = c.adapter->Invoke(ctx::background(), secret("k"), c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(doer->seen.empty());
}

const char kCannedSSE[] =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\",\"usage\":{\"input_tokens\":9}}}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"A\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"B\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"C\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":3}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

std::string bridge_chunks(std::string_view id, std::string_view model, int64_t created, bool usage) {
  auto chunk = [&](std::string choices, std::string extra = "") {
    return "data: {\"choices\":" + choices + ",\"created\":" + std::to_string(created) + ",\"id\":\"" + std::string(id) +
           "\",\"model\":\"" + std::string(model) + "\",\"object\":\"chat.completion.chunk\"" + extra + "}\n\n";
  };
  auto delta = [&](std::string d) { return chunk("[{\"delta\":" + d + ",\"finish_reason\":null,\"index\":0}]"); };
  std::string out = delta(R"({"role":"assistant"})") + delta(R"({"content":"A"})") + delta(R"({"content":"B"})") +
                    delta(R"({"content":"C"})") + chunk(R"([{"delta":{},"finish_reason":"stop","index":0}])");
  if (usage) out += chunk("[]", R"(,"usage":{"completion_tokens":3,"prompt_tokens":9,"total_tokens":12})");
  return out + "data: [DONE]\n\n";
}

int64_t created_of(const std::string& sse) {
  auto at = sse.find("\"created\":");
  return std::stoll(sse.substr(at + 10));
}

TEST(AnthropicBridge, StreamsChunksWithHeadersAndCacheMarkers) {
  ScriptDoer::Reply reply{200, {{"Content-Type", "text/event-stream"}, {"Content-Length", "999"}}, kCannedSSE};
  auto doer = std::make_shared<ScriptDoer>(std::vector<ScriptDoer::Reply>{reply});
  auto adapter = NewAnthropicAdapter(doer);
  auto r = base_request("anthropic", "openai.chat_completions",
                        R"({"model":"alias","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})",
                        "http://127.0.0.1:9/v1");
  r.PromptCache = domain::PresetPromptCache{true, "1h"};
  auto resp = adapter->Invoke(ctx::background(), secret("ak-1"), r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Headers.get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(resp->Headers.has("Content-Length"));
  std::string sse = read_body(*resp);
  EXPECT_EQ(sse, bridge_chunks("msg_1", "claude-x", created_of(sse), true));

  ASSERT_EQ(doer->seen.size(), 1u);
  const Seen& s = doer->seen[0];
  EXPECT_EQ(s.url, "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(s.header.get("x-api-key"), "ak-1");
  EXPECT_EQ(s.header.get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(s.header.values("anthropic-beta"), (std::vector<std::string>{"extended-cache-ttl-2025-04-11"}));
  EXPECT_FALSE(s.header.has("Authorization"));
  EXPECT_EQ(s.body,
            R"({"max_tokens":4096,"messages":[{"content":[{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}],"model":"alias","stream":true,"system":[{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"be brief","type":"text"}]})");
}

TEST(AnthropicBridge, PlainAnswersErrorsAndJSONToAStream) {
  std::string answer =
      R"({"id":"msg_2","model":"claude-x","content":[{"type":"text","text":"ABC"}],"stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":3}})";
  auto doer = std::make_shared<ScriptDoer>(std::vector<ScriptDoer::Reply>{
      {200, {{"Content-Type", "application/json"}}, answer},
      {400, {{"Content-Type", "application/json"}}, R"({"type":"error","error":{"type":"invalid_request_error"}})"},
      {200, {{"Content-Type", "application/json"}}, answer}});
  auto adapter = NewAnthropicAdapter(doer);
  auto r = base_request("anthropic", "openai.chat_completions", R"({"messages":[{"role":"user","content":"hi"}]})",
                        "http://127.0.0.1:9/v1");
  r.Headers.add("anthropic-version", "2024-01-01");
  auto plain = adapter->Invoke(ctx::background(), secret("ak"), r);
  ASSERT_TRUE(plain);
  std::string doc = read_body(*plain);
  EXPECT_NE(doc.find(R"("choices":[{"finish_reason":"stop","index":0,"message":{"content":"ABC","role":"assistant"}}])"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doer->seen[0].header.get("anthropic-version"), "2024-01-01");

  auto refused = adapter->Invoke(ctx::background(), secret("ak"), r);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode, 400);
  EXPECT_EQ(read_body(*refused), R"({"type":"error","error":{"type":"invalid_request_error"}})");

  // A JSON answer to a streamed request becomes the equivalent chunks.
  r.Body = R"({"stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})";
  auto streamed = adapter->Invoke(ctx::background(), secret("ak"), r);
  ASSERT_TRUE(streamed);
  std::string sse = read_body(*streamed);
  std::string want = bridge_chunks("msg_2", "claude-x", created_of(sse), true);
  // The plain answer has one content chunk with the whole text.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  for (const char* drop : {"B", "C"}) {
    std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(drop) + "\"}";
    auto at = want.find(line);
    want.erase(at, want.find("\n\n", at) + 2 - at);
  }
  want = replace(want, "{\"content\":\"A\"}", "{\"content\":\"ABC\"}");
  EXPECT_EQ(sse, want);
}

TEST(Registry, FifteenKindsKeyedByKind) {
  auto m = DefaultAdapters(nullptr);
  EXPECT_EQ(m.size(), 15u);
  for (const auto& [kind, a] : m) EXPECT_EQ(a->Kind(), kind);
  for (auto kind : domain::ProviderKinds) EXPECT_TRUE(m.contains(kind)) << kind;
  EXPECT_FALSE(m.at("cliproxy")->SupportsEndpoint("openai.embeddings"));
  EXPECT_FALSE(m.at("cluster")->SupportsEndpoint("openai.embeddings"));
  EXPECT_TRUE(m.at("halyx")->SupportsEndpoint("openai.embeddings"));
  for (const auto& [kind, a] : m)
    EXPECT_EQ(a->RequiresCredential(), kind == "halyx" || kind == "openai" || kind == "anthropic" ||
                                           kind == "openrouter" || kind == "bedrock" || kind == "azure" ||
                                           kind == "typesafe")
        << kind;
}

// An adapter from outside the package.
class OutsideAdapter : public Adapter {
 public:
  errs::Result<Response> Invoke(const ctx::Context&, const credentials::Secret&, const Request& r) override {
    saw_body_object = r.BodyObject != nullptr;
    const_cast<Request&>(r).Headers.set("X-Changed", "1");
    return Response{200, {}, http::empty_body()};
  }
  domain::ProviderKind Kind() const override { return "outside"; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view) const override { return true; }
  bool saw_body_object = true;
};

TEST(Registry, OutsideAdaptersGetCopies) {
  OutsideAdapter outside;
  auto r = base_request("openai", "openai.chat_completions", "{}");
  r.BodyObject = std::make_shared<BodyObject>();
  ASSERT_TRUE(InvokeAdapter(ctx::background(), outside, credentials::Secret(), r));
  EXPECT_FALSE(outside.saw_body_object);
  EXPECT_FALSE(r.Headers.has("X-Changed"));
}

}  // namespace
}  // namespace halyx::providers
