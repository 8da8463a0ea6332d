// The policies every adapter shares: redirect-refusing clients and the
// prompt-cache and cache-key body mutators.
#include <gtest/gtest.h>

#include "internal/providers/adapters.h"
#include "internal/providers/client_bridge.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::providers {
namespace request_mutators_test {

using halyx::testing::CannedReply;
using halyx::testing::FakeProvider;

std::string body_of(Response& r) {
  auto all = http::read_all(*r.Body);
  (void)r.Body->close();
  return all ? *all : "read error: " + all.error().message();
}

TEST(Redirects, TheGivenClientKeepsItsOwnPolicy) {
  FakeProvider fake;
  fake.reply(CannedReply{302, {{"Location", "/there"}}, "moved"});
  fake.reply(CannedReply{302, {{"Location", "/there"}}, "moved"});
  fake.reply(CannedReply{200, {}, "arrived"});
  auto following = std::make_shared<PlainClient>(httpclient::Options{});
  auto doer = providerHTTPDoer(following);
  ASSERT_NE(doer.get(), following.get());

  auto req = newProviderHTTPRequest("GET", fake.base_url() + "/here", nullptr, 0, nullptr);
  auto refused = doer->Do(ctx::background(), *req);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(*http::read_all(*refused->body), "moved");
  EXPECT_EQ(fake.requests().size(), 1u);

  auto followed =
      following->Do(ctx::background(), *newProviderHTTPRequest("GET", fake.base_url() + "/here", nullptr, 0, nullptr));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(*http::read_all(*followed->body), "arrived");
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(Redirects, DecisionAndImageAdaptersStopAtTheFirstRedirect) {
  {
    FakeProvider fake;
    fake.reply(CannedReply{302, {{"Location", "/elsewhere"}}, "moved"});
    Request r;
    r.Endpoint = "evaluation.systemone";
    r.Provider.Kind = "typesafe";
    r.Provider.BaseURL = fake.base_url() + "/v1";
    r.Model.ID = "decider";
    r.Body = R"({"state":"s","questions":{"q":{"type":"noul"}}})";
    auto resp = NewTypeSafeAdapter(nullptr)->Invoke(ctx::background(), *credentials::NewSecret("k"), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 302);
    EXPECT_EQ(resp->Headers.get("Location"), "/elsewhere");
    EXPECT_EQ(body_of(*resp), "moved");
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  {
    FakeProvider fake;
    fake.reply(CannedReply{302, {{"Location", "/sdcpp/v1/model-files"}}, "moved"});
    Request r;
    r.Endpoint = "openai.images";
    r.Provider.Kind = "images";
    r.Provider.BaseURL = fake.base_url();
    r.Body = R"({"prompt":"p"})";
    auto resp = NewStableDiffusionAdapter(nullptr)->Invoke(ctx::background(), credentials::Secret(), r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 502);
    (void)body_of(*resp);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(PromptCache, OpenRouterMarksOnlyMessagesAndChat) {
  Request r;
  r.Provider.Kind = "openrouter";
  r.Model.ID = "anthropic/claude-x";
  r.PromptCache = domain::PresetPromptCache{true, ""};
  for (auto family : {"anthropic.messages", "openai.chat_completions"}) {
    r.Endpoint = family;
    EXPECT_TRUE(openRouterBodyMutator(r)) << family;
  }
  for (auto family : {"openai.embeddings", "openai.responses", "openai.images"}) {
    r.Endpoint = family;
    EXPECT_FALSE(openRouterBodyMutator(r)) << family;
  }
  r.Endpoint = "openai.chat_completions";
  r.PromptCache->Enabled = false;
  EXPECT_FALSE(openRouterBodyMutator(r));
}

TEST(PromptCache, CacheKeyMutatorFillsOnlyMissingKeys) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"prompt_cache_key":"mine"})", R"({"prompt_cache_key":"mine"})"},
      {R"({"prompt_cache_key":"  "})", R"({"prompt_cache_key":"ck-1"})"},
      {R"({"prompt_cache_key":7})", R"({"prompt_cache_key":"ck-1"})"},
      {R"({})", R"({"prompt_cache_key":"ck-1"})"},
  };
  for (const auto& c : cases) {
    Request r;
    r.CacheKey = "ck-1";
    auto body = *decodeProviderJSONObject(c.body);
    openAICacheKeyMutator(r, body);
    EXPECT_EQ(encodeProviderJSON(body), c.want) << c.body;
  }
}

}  // namespace request_mutators_test
}  // namespace halyx::providers
