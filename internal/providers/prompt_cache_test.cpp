#include "internal/providers/prompt_cache.h"

#include <gtest/gtest.h>

namespace halyx::providers {
namespace {

std::string mark(std::string_view body, domain::PresetPromptCache cache, bool chat = false) {
  auto v = decodeProviderJSONObject(body);
  EXPECT_TRUE(v) << body;
  if (chat)
    applyOpenAIChatPromptCache(&cache, *v);
  else
    applyAnthropicPromptCache(&cache, *v);
  return encodeProviderJSON(*v);
}

TEST(PromptCache, MessagesBody) {
  domain::PresetPromptCache five{true, "5m"}, hour{true, "1h"}, plain{true, ""}, off{false, "1h"};
  struct Case {
    std::string name, body;
    domain::PresetPromptCache cache;
    std::string want;
  } cases[] = {
      {"system string and last user", R"({"system":"S","messages":[{"role":"user","content":"q"}]})", plain,
       R"({"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"q","type":"text"}],"role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}]})"},
      {"ttl copied", R"({"system":"S","messages":[{"role":"user","content":"q"}]})", hour,
       R"({"messages":[{"content":[{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"q","type":"text"}],"role":"user"}],"system":[{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"S","type":"text"}]})"},
      {"existing marker wins", R"({"system":"S","tools":[{"name":"t","cache_control":null}],"messages":[{"role":"user","content":"q"}]})",
       five, R"({"messages":[{"content":"q","role":"user"}],"system":"S","tools":[{"cache_control":null,"name":"t"}]})"},
      {"assistant turns skipped",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},{"role":"assistant","content":"x"},7]})",
       five,
       R"({"messages":[{"content":[{"text":"a","type":"text"},{"cache_control":{"ttl":"5m","type":"ephemeral"},"text":"b","type":"text"}],"role":"user"},{"content":"x","role":"assistant"},7]})"},
      {"only assistant turns", R"({"messages":[{"role":"assistant","content":"x"}]})", five,
       R"({"messages":[{"content":"x","role":"assistant"}]})"},
      {"last user content not markable, system still marked",
       R"({"system":[{"type":"text","text":"S"}],"messages":[{"role":"user","content":[1]}]})", five,
       R"({"messages":[{"content":[1],"role":"user"}],"system":[{"cache_control":{"ttl":"5m","type":"ephemeral"},"text":"S","type":"text"}]})"},
      {"off", R"({"system":"S"})", off, R"({"system":"S"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark(c.body, c.cache), c.want) << c.name;
}

TEST(PromptCache, ChatBody) {
  domain::PresetPromptCache on{true, ""};
  EXPECT_EQ(
      mark(R"({"messages":[{"role":"system","content":"s1"},{"role":"user","content":"u1"},{"role":"system","content":"s2"},{"role":"user","content":"u2"},{"role":"user","content":"u3"}]})",
           on, true),
      R"({"messages":[{"content":"s1","role":"system"},{"content":"u1","role":"user"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"s2","type":"text"}],"role":"system"},{"content":"u2","role":"user"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"u3","type":"text"}],"role":"user"}]})");
  EXPECT_EQ(mark(R"({"messages":[{"role":"user","content":"u"}],"tools":[{"cache_control":{}}]})", on, true),
            R"({"messages":[{"content":"u","role":"user"}],"tools":[{"cache_control":{}}]})");
}

TEST(PromptCache, BetaHeader) {
  domain::PresetPromptCache hour{true, "1h"}, five{true, "5m"};
  http::Header h;
  h.add("anthropic-beta", "other");
  setAnthropicPromptCacheHeaders(h, &hour);
  EXPECT_EQ(h.values("anthropic-beta"), (std::vector<std::string>{"other", "extended-cache-ttl-2025-04-11"}));
  setAnthropicPromptCacheHeaders(h, &hour);
  EXPECT_EQ(h.values("anthropic-beta").size(), 2u);
  http::Header combined{{"anthropic-beta", "a,extended-cache-ttl-2025-04-11"}};
  setAnthropicPromptCacheHeaders(combined, &hour);
  EXPECT_EQ(combined.values("anthropic-beta").size(), 2u);
  http::Header none;
  setAnthropicPromptCacheHeaders(none, &five);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace halyx::providers
