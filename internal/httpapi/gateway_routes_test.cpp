#include "internal/httpapi/gateway_routes.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/logging/logging.h"

namespace halyx::httpapi {
namespace gateway_routes_test {

gatewayBodyObject obj(std::string_view text) {
  auto o = gatewayRequestObject(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o ? *o : gatewayBodyObject{};
}

TEST(GatewayIntake, ObjectReadersOrdinaryAndStrict) {
  auto o = gatewayRequestObject(R"( {"a":1,"a":2} )");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->at("a"), "2");
  auto dup = guardedGatewayRequestObject(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "gateway request body contains a duplicate field");
  auto trailing = guardedGatewayRequestObject(R"({"a":1} {})");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "gateway request body must be a JSON object");
  for (std::string_view bad : {"[]", "42", "null", "{"}) {
    EXPECT_FALSE(gatewayRequestObject(bad)) << bad;
  }
}

TEST(GatewayIntake, WithRawParsesOnlyChangedBytes) {
  auto [body, err] = newGatewayJSONBody(R"({"model":"m"})");
  ASSERT_FALSE(err);
  auto [same, err2] = body.withRaw(R"({"model":"m"})");
  EXPECT_FALSE(err2);
  EXPECT_EQ(same.object.get(), body.object.get());  // reused, not parsed again
  auto [changed, err3] = body.withRaw(R"({"model":"n"})");
  EXPECT_FALSE(err3);
  EXPECT_NE(changed.object.get(), body.object.get());
  EXPECT_EQ(changed.object->at("model"), R"("n")");
  auto [bad, err4] = body.withRaw("[1]");
  EXPECT_TRUE(err4);
  EXPECT_FALSE(bad.object);
}

TEST(GatewayIntake, RequestModel) {
  struct Case {
    std::string body;
    std::string model;
    bool invalid;
  };
  for (const auto& c : std::vector<Case>{{R"({})", "", false},
                                         {R"({"model":null})", "", false},
                                         {R"({"model":"   "})", "", false},
                                         {R"({"model":7})", "", true},
                                         {R"({"model":" m "})", " m ", false}}) {
    auto [model, err] = gatewayRequestModel(obj(c.body));
    EXPECT_EQ(model, c.model) << c.body;
    EXPECT_EQ(err.has_value(), c.invalid) << c.body;
    if (err) {
      EXPECT_EQ(err->Field, "model");
    }
  }
}

TEST(GatewayIntake, ProfileOfSingleTargetReadsOnlyStream) {
  auto [body, err] = newGatewayJSONBody(R"({"stream":true,"tools":[{"type":"function"}],"max_tokens":9})");
  auto p = gatewayInferenceProfile(false, "openai.chat_completions", "", body.raw, body, err);
  EXPECT_TRUE(p.Streaming);
  EXPECT_FALSE(p.NeedsTools);
  EXPECT_EQ(p.RequestedOutputTokens, 9);
  auto pool = gatewayInferenceProfile(true, "openai.chat_completions", "", body.raw, body, err);
  EXPECT_TRUE(pool.NeedsTools);
  auto [sbody, serr] = newGatewayJSONBody(R"({"stream":"true"})");
  EXPECT_FALSE(gatewayInferenceProfile(false, "openai.chat_completions", "", sbody.raw, sbody, serr).Streaming);
}

TEST(GatewayIntake, MultipartDetection) {
  auto r = http::RequestBuilder("POST", "/v1/audio/transcriptions")
               .header("Content-Type", "Multipart/Form-Data; boundary=xyz")
               .build();
  EXPECT_TRUE(isMultipartRequest(r));
  r.header.set("Content-Type", "application/json");
  EXPECT_FALSE(isMultipartRequest(r));
}

TEST(GatewayIntake, HopCounterOnlyFromNodes) {
  struct Case {
    std::string role, hop;
    std::optional<int64_t> want;
  } cases[] = {
      {"node", " 3 ", 3},          {"node", "", 0},
      {"node", "4", std::nullopt}, {"node", "-1", std::nullopt},
      {"node", "2x", std::nullopt}, {"admin", "9", 0},
  };
  for (const auto& c : cases) {
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").header("X-Quav-Halyx-Hop", c.hop).build();
    http::RecordingWriter w;
    EXPECT_EQ(takeGatewayHopCount(w, r, c.role), c.want) << c.role << " " << c.hop;
    EXPECT_FALSE(r.header.has("X-Quav-Halyx-Hop"));
    EXPECT_EQ(w.code(), c.want ? 200 : 508) << c.hop;
  }
}

TEST(GatewayValidation, BodyRulesByFamily) {
  struct Case {
    std::string family, kind, body;
    std::optional<std::pair<std::string, std::string>> want;  // field, message
  };
  using P = std::pair<std::string, std::string>;
  std::vector<Case> cases = {
      {"openai.chat_completions", "openai", R"({"messages":[],"stream":null})", std::nullopt},
      {"openai.chat_completions", "openai", R"({"messages":[],"stream":"true"})",
       P{"stream", "OpenAI Chat Completions stream must be a boolean when provided."}},
      {"openai.chat_completions", "openai", R"({"messages":[],"stream_options":{}})",
       P{"stream_options", "OpenAI Chat Completions stream_options may only be set when stream is true."}},
      {"openai.chat_completions", "openai", R"({"messages":[],"stream_options":null,"stream":false})", std::nullopt},
      {"openai.chat_completions", "openai", R"({"messages":[1]})",
       P{"messages", "OpenAI chat completions messages must be objects."}},
      {"openai.chat_completions", "openai", R"({"messages":{}})",
       P{"messages", "OpenAI chat completions requests must include messages as an array."}},
      {"anthropic.messages", "anthropic", R"({"messages":[{"role":"","content":"x"}],"max_tokens":1.0})",
       P{"max_tokens", "Anthropic Messages requests must include max_tokens as a positive integer."}},
      {"anthropic.messages", "openai", R"({"messages":[{"role":"user","content":"x"}],"max_tokens":"1024"})",
       P{"max_tokens", "Anthropic Messages requests must include max_tokens as a positive integer."}},
      {"anthropic.messages", "anthropic",
       R"({"messages":[{"role":"user","content":"x"}],"max_tokens":9223372036854775807})", std::nullopt},
      {"anthropic.messages", "anthropic",
       R"({"messages":[{"role":"user","content":"x"}],"max_tokens":9223372036854775808})",
       P{"max_tokens", "Anthropic Messages requests must include max_tokens as a positive integer."}},
      {"anthropic.messages", "anthropic", R"({"messages":[{"role":1,"content":"x"}],"max_tokens":5})",
       P{"messages", "Anthropic Messages entries must include role and content."}},
      {"anthropic.messages", "anthropic", R"({"messages":[{"role":"user","content":null}],"max_tokens":5})",
       P{"messages", "Anthropic Messages entries must include role and content."}},
      {"anthropic.messages", "anthropic", R"({"messages":[{"r\u006fle":"user","content":"x"}],"max_tokens":5})",
       P{"messages", "Anthropic Messages entries must include role and content."}},
      {"anthropic.messages", "openrouter", R"({"messages":null})", std::nullopt},
      {"anthropic.messages", "openrouter", R"({"messages":[],"max_tokens":null})",
       P{"max_tokens", "OpenRouter Anthropic Messages max_tokens must be a positive integer when provided."}},
      {"openai.responses", "openai", R"({"conversation":"c","previous_response_id":null})", std::nullopt},
      {"openai.responses", "openai", R"({"conversation":"c","previous_response_id":"r"})",
       P{"conversation", "OpenAI Responses requests must not include conversation when previous_response_id is provided."}},
      {"rerank.documents", "cohere", R"({"query":"","documents":null})",
       P{"documents", "Rerank requests must include documents as an array."}},
      {"openai.embeddings", "openai", R"({})", P{"input", "OpenAI embeddings requests must include input."}},
  };
  for (const auto& c : cases) {
    auto got = validateGatewayRequestBodyForProvider(c.family, c.kind, c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.family << " " << c.body;
    if (got) {
      EXPECT_EQ(got->Field, c.want->first) << c.body;
      EXPECT_EQ(got->Message, c.want->second) << c.body;
    }
  }
  EXPECT_EQ(validateGatewayRequestBodyForProvider("openai.embeddings", "openai", "[]")->Field, "body");
}

TEST(GatewayValidation, SiblingRules) {
  EXPECT_FALSE(validateAnthropicMessagesCountTokensRequestBody(R"({"messages":[],"stream":null})"));
  auto e = validateAnthropicMessagesCountTokensRequestBody(R"({"messages":[],"stream":false})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Field, "stream");
  EXPECT_EQ(e->Message, "Anthropic Messages count-token requests do not support streaming.");
  auto s = validateUnaryResponsesSiblingRequestBody(R"({"stream":null})", "Responses compaction");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message, "Responses compaction requests do not support streaming.");
  auto so = validateUnaryResponsesSiblingRequestBody(R"({"stream_options":null})", "Responses input-token");
  ASSERT_TRUE(so);
  EXPECT_EQ(so->Field, "stream_options");
  EXPECT_EQ(validateUnaryResponsesSiblingRequestBody("[]", "x")->Message, "Request body must be a JSON object.");
}

TEST(GatewayValidation, HeaderRules) {
  http::Header h;
  h.add("X-Client-Request-Id", std::string(512, 'a'));
  EXPECT_FALSE(validateProviderGatewayHeaders("openai", h));
  h.set("X-Client-Request-Id", std::string(513, 'a'));
  EXPECT_TRUE(validateProviderGatewayHeaders("openai", h));
  EXPECT_FALSE(validateProviderGatewayHeaders("anthropic", h));  // examined for openai only
  h.set("X-Client-Request-Id", "   ");
  EXPECT_FALSE(validateProviderGatewayHeaders("openai", h));

  http::Header a;
  a.add("anthropic-version", " 2023-06-01 ");
  EXPECT_FALSE(validateProviderGatewayHeaders("anthropic", a));
  a.add("anthropic-version", "2023-6-1");
  auto e = validateProviderGatewayHeaders("anthropic", a);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Field, "anthropic-version");
  for (std::string_view bad : {"2023-02-30", "2023-06-01T00:00:00Z", "latest"}) EXPECT_FALSE(isAPIVersionDate(bad));
  EXPECT_TRUE(isAPIVersionDate("2024-02-29"));

  http::Header o;
  o.add("X-OpenRouter-Experimental-Metadata", "Enabled");
  EXPECT_TRUE(validateProviderGatewayHeaders("openrouter", o));
  o.set("X-OpenRouter-Experimental-Metadata", "");
  EXPECT_FALSE(validateProviderGatewayHeaders("openrouter", o));
}

TEST(GatewayResponseWriter, HeadersFilteredAndRequestIdsKept) {
  http::RecordingWriter w;
  w.header().set("X-Quav-Halyx-Request-Id", "hlx_req_gw");
  w.header().set("X-Request-Id", "hlx_req_gw");
  w.header().set("Request-Id", "hlx_req_gw");
  w.header().set("Vary", "Origin");
  providers::Response resp;
  resp.StatusCode = 201;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"x-request-id", "abc"},
           {"Request-Id", "  "},
           {"x-quav-halyx-request-id", "evil"},
           {"Location", "http://x"},
           {"Set-Cookie", "a=b"},
           {"Authorization", "Bearer z"},
           {"X-Api-Key", "k"},
           {"Access-Control-Allow-Origin", "*"},
           {"Transfer-Encoding", "chunked"},
           {"te", "trailers"},
           {"X-Quav-Halyx-Route-Lane", "l"},
           {"x-quav-preset-slug", "p"},
           {"Vary", "Accept"},
           {"X-Ratelimit-Remaining", "5"}}) {
    resp.Headers.add(k, v);
  }
  // A provider body that ends with an error after some bytes.
  auto body = std::make_shared<testing::SteppedBody>("partial", 4096, errs::New("cut"));
  resp.Body = body;
  writeProviderResponse(w, resp);
  auto h = w.sent_header();
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(h.get("X-Request-Id"), "abc");
  EXPECT_EQ(h.get("Request-Id"), "hlx_req_gw");
  EXPECT_EQ(h.get("X-Quav-Halyx-Request-Id"), "hlx_req_gw");
  for (std::string_view gone : {"Location", "Set-Cookie", "Authorization", "X-Api-Key", "Access-Control-Allow-Origin",
                                "Transfer-Encoding", "Te", "X-Quav-Halyx-Route-Lane", "X-Quav-Preset-Slug"}) {
    EXPECT_FALSE(h.has(gone)) << gone;
  }
  EXPECT_EQ(h.values("Vary"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_EQ(h.get("X-Ratelimit-Remaining"), "5");
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "partial");
  EXPECT_TRUE(body->closed);
}

TEST(GatewayResponseWriter, StreamsChunkByChunkWithPooledBuffers) {
  http::RecordingWriter w;
  providers::Response resp;
  resp.StatusCode = 200;
  resp.Headers.set("Content-Type", "text/event-stream");
  resp.Body = http::string_body(std::string(gatewayResponseBufferSize * 2 + 5, 'x'));
  int64_t before = gatewayResponseBufferPool().allocated();
  writeProviderResponse(w, resp);
  writeProviderResponse(w, providers::Response{200, {}, http::string_body("y")});
  EXPECT_LE(gatewayResponseBufferPool().allocated() - before, 1);
  EXPECT_EQ(w.sent_header().get("Content-Type"), "text/event-stream");
  EXPECT_GE(w.flushes(), 3);
}

TEST(GatewayLogWriters, FirstStatusWinsAndCaptureStopsAtLimit) {
  http::RecordingWriter base;
  gatewayLogResponseWriter lw(base);
  EXPECT_EQ(lw.statusCode(), 200);
  lw.write_header(404);
  lw.write_header(500);
  EXPECT_EQ(lw.statusCode(), 404);
  EXPECT_EQ(base.code(), 404);

  http::RecordingWriter base2;
  gatewayLogResponseWriter lw2(base2);
  gatewayDebugBodyResponseWriter dw(lw2, 10);
  (void)dw.write(std::string(15, 'a'));
  (void)dw.write(std::string(10, 'b'));
  EXPECT_EQ(lw2.statusCode(), 200);
  EXPECT_EQ(dw.totalBytes(), 25);
  EXPECT_TRUE(dw.truncated());
  EXPECT_EQ(dw.body(), std::string(10, 'a'));
}

TEST(GatewayLogRecords, AttributesAndParams) {
  gatewayRequestLogEntry e;
  e.RequestID = "r";
  e.Method = "POST";
  e.Path = "/v1/chat/completions";
  e.Endpoint = "openai.chat_completions";
  e.ProviderID = "p";
  e.Params = gatewayRequestLogParamsFromBody(obj(
      R"({"messages":[{"role":"system"},{"role":"user"},{"role":"function"},{"role":"User"},{}],"stop":"x",)"
      R"("max_tokens":100.0,"max_completion_tokens":"100","response_format":{"type":" json_schema "},"temperature":0.5})"));
  auto attrs = gatewayRequestLogAttrs(e, 201, std::chrono::microseconds(1900));
  appendGatewayRequestLogParams(attrs, e.Params);
  std::vector<std::string> keys;
  std::map<std::string, std::string> vals;
  for (const auto& a : attrs) {
    keys.push_back(a.key);
    vals[a.key] = a.text();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "method", "path", "endpoint", "status", "durationMs",
                                            "providerId", "messageCount", "systemMessageCount", "userMessageCount",
                                            "toolMessageCount", "otherMessageCount", "stopCount",
                                            "responseFormatType", "maxCompletionTokens", "temperature"}));
  EXPECT_EQ(vals["durationMs"], "1");
  EXPECT_EQ(vals["otherMessageCount"], "2");
  EXPECT_EQ(vals["stopCount"], "1");
  EXPECT_EQ(vals["maxCompletionTokens"], "100");

  auto strs = gatewayRequestLogParamsFromBody(obj(R"({"messages":["a"],"stop":null})"));
  EXPECT_EQ(strs.MessageCount, 1);
  EXPECT_FALSE(strs.MessageRoleCounts);
  EXPECT_FALSE(strs.StopCount);
}

TEST(GatewayDebugLog, PeerCheckAndSwitch) {
  auto req = [](std::string addr) { return http::RequestBuilder("POST", "/v1/x").remote_addr(addr).build(); };
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("127.0.0.1:5000")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("[::1]:5000")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("[::ffff:127.0.0.2]:1")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("LocalHost")));
  EXPECT_FALSE(gatewayDebugBodyLogLocalRequest(req("192.168.1.5:5000")));
  EXPECT_FALSE(gatewayDebugBodyLogLocalRequest(req("  ")));
  EXPECT_TRUE(gatewayDebugBodyLogEnvEnabled(" Yes "));
  EXPECT_FALSE(gatewayDebugBodyLogEnvEnabled("2"));
  auto cap = gatewayDebugCaptureBody("0123456789abc", 10);
  EXPECT_EQ(cap.Body, "0123456789");
  EXPECT_EQ(cap.Bytes, 13);
  EXPECT_TRUE(cap.Truncated);
  EXPECT_FALSE(gatewayDebugCaptureBody("0123456789abc", 0).Truncated);
}

}  // namespace gateway_routes_test
}  // namespace halyx::httpapi
