#include "internal/inferenceext/request_checks.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"

namespace halyx::inferenceext {
namespace request_checks_test {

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
  EXPECT_TRUE(same.raw.same_buffer(body.raw));      // and the bytes not copied
  auto [shared, err5] = body.withRaw(body.raw);
  EXPECT_FALSE(err5);
  EXPECT_TRUE(shared.raw.same_buffer(body.raw));
  auto [changed, err3] = body.withRaw(R"({"model":"n"})");
  EXPECT_FALSE(err3);
  EXPECT_NE(changed.object.get(), body.object.get());
  EXPECT_EQ(changed.object->at("model"), R"("n")");
  auto [bad, err4] = body.withRaw("[1]");
  EXPECT_TRUE(err4);
  EXPECT_FALSE(bad.object);
}

TEST(GatewayIntake, MembersAreReadInPlaceAndKeepTheirBytes) {
  auto [body, err] = newGatewayJSONBody(std::string(R"( {"model":"m","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_FALSE(err);
  std::string_view all = body.raw.view();
  for (const auto& [name, text] : *body.object) {
    EXPECT_TRUE(text.data() >= all.data() && text.data() + text.size() <= all.data() + all.size()) << name;
  }
  // The members hold on to the bytes after every other holder let go.
  auto object = body.object;
  body = {};
  EXPECT_EQ(object->at("messages"), R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(object->at("model"), R"("m")");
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

}  // namespace request_checks_test
}  // namespace halyx::inferenceext
