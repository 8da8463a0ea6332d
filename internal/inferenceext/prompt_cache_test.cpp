#include "internal/inferenceext/prompt_cache.h"

#include <gtest/gtest.h>

#include "internal/inferenceext/request_settings.h"

namespace halyx::inferenceext {
namespace {

providers::BodyObject bodyOf(std::initializer_list<std::pair<std::string, std::string>> members) {
  providers::BodyObject b;
  for (auto& [k, v] : members) b[k] = v;
  return b;
}

std::string quotedOfLength(size_t rawLength) { return "\"" + std::string(rawLength - 2, 's') + "\""; }

TEST(PromptCache, CandidateMeasuresRawPrefixAndMessageCount) {
  std::string shortMsgs = R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])";
  struct Case {
    const char* name;
    providers::BodyObject body;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"system of 4096 raw bytes", bodyOf({{"system", quotedOfLength(4096)}}), true},
      {"system of 4095 raw bytes and two messages", bodyOf({{"system", quotedOfLength(4095)}, {"messages", shortMsgs}}),
       false},
      {"system plus tools", bodyOf({{"system", quotedOfLength(2048)}, {"tools", "[" + quotedOfLength(2046) + "]"}}),
       true},
      {"three short messages",
       bodyOf({{"messages", R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"c"}])"}}),
       true},
      {"developer content counts",
       bodyOf({{"system", quotedOfLength(96)},
               {"messages", R"([ {"role":"developer","content": )" + quotedOfLength(4000) + R"(}, null ])"}}),
       true},
      {"role is case-sensitive",
       bodyOf({{"messages", R"([{"role":"System","content":)" + quotedOfLength(5000) + "}]"}}), false},
      {"messages as a string", bodyOf({{"system", quotedOfLength(10)}, {"messages", quotedOfLength(9000)}}), false},
      {"messages of the wrong shape keep the prefix test",
       bodyOf({{"system", quotedOfLength(4096)}, {"messages", R"([1,2,3])"}}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promptCacheCandidate(&c.body), c.want) << c.name;
  }
  EXPECT_FALSE(promptCacheCandidate(nullptr));
}

errs::Result<std::optional<domain::SettingsOverride>> noRow(const ctx::Context&) {
  return std::optional<domain::SettingsOverride>();
}

TEST(PromptCache, DirectiveDecision) {
  auto longBody = bodyOf({{"system", quotedOfLength(5000)}});
  auto shortBody = bodyOf({{"system", "\"s\""}});
  domain::Model anthropicModel;
  anthropicModel.ID = "anthropic/claude-sonnet";
  anthropicModel.ProviderID = "anthropic";

  domain::Preset withOneHour;
  withOneHour.PromptCache = domain::PresetPromptCache{.Enabled = true, .TTL = "1h"};
  domain::Preset optedOut;
  optedOut.PromptCache = domain::PresetPromptCache{.Enabled = false};
  domain::Preset plain;

  promptCacheSettingsRead disabledRow = [](const ctx::Context&) -> errs::Result<std::optional<domain::SettingsOverride>> {
    domain::SettingsOverride row;
    row.PromptCacheAutoBreakpointsDisabled = true;
    return std::optional<domain::SettingsOverride>(row);
  };
  promptCacheSettingsRead failing = [](const ctx::Context&) -> errs::Result<std::optional<domain::SettingsOverride>> {
    return errs::fail("database is locked");
  };

  struct Case {
    const char* name;
    std::string kind;
    const domain::Preset* preset;
    const providers::BodyObject* body;
    promptCacheSettingsRead read;
    std::optional<domain::PresetPromptCache> want;
  } cases[] = {
      {"preset directive to any kind", "openai", &withOneHour, &shortBody, noRow,
       domain::PresetPromptCache{.Enabled = true, .TTL = "1h"}},
      {"preset directive despite settings", "openai", &withOneHour, &shortBody, disabledRow,
       domain::PresetPromptCache{.Enabled = true, .TTL = "1h"}},
      {"preset opted out", "anthropic", &optedOut, &longBody, noRow, std::nullopt},
      {"automatic", "anthropic", &plain, &longBody, noRow, domain::PresetPromptCache{.Enabled = true}},
      {"automatic without preset, store failing", "anthropic", nullptr, &longBody, failing,
       domain::PresetPromptCache{.Enabled = true}},
      {"short prompt", "anthropic", nullptr, &shortBody, noRow, std::nullopt},
      {"unsupported kind", "openai", nullptr, &longBody, noRow, std::nullopt},
      {"settings turn it off", "anthropic", nullptr, &longBody, disabledRow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int measured = 0;
    lazyBool candidate([&] {
      ++measured;
      return promptCacheCandidate(c.body);
    });
    auto got = promptCacheDirective(ctx::background(), c.kind, &candidate, anthropicModel, c.preset, c.read);
    EXPECT_EQ(got, c.want);
    promptCacheDirective(ctx::background(), c.kind, &candidate, anthropicModel, c.preset, c.read);
    EXPECT_LE(measured, 1);  // measured at most once per request
  }
}

TEST(PromptCache, SnapshotWinsOverTheStoreAndOpenRouterNeedsAnthropicModels) {
  auto body = bodyOf({{"messages", R"([{"role":"user"},{"role":"user"},{"role":"user"}])"}});
  bool storeRead = false;
  promptCacheSettingsRead read = [&](const ctx::Context&) -> errs::Result<std::optional<domain::SettingsOverride>> {
    storeRead = true;
    return std::optional<domain::SettingsOverride>();
  };
  auto snap = std::make_shared<httpapi::GatewaySettingsSnapshot>();
  snap->found = true;
  snap->settings = domain::SettingsOverride{};
  snap->settings->PromptCacheAutoBreakpointsDisabled = true;
  ctx::Context withSnap =
      ctx::with_value(ctx::background(), gatewaySettingsSnapshotContextKey, gatewaySettingsSnapshotPtr(snap));
  EXPECT_FALSE(promptCacheAutoEnabled(withSnap, read));
  EXPECT_FALSE(storeRead);
  EXPECT_TRUE(promptCacheAutoEnabled(ctx::background(), read));
  EXPECT_TRUE(storeRead);

  domain::Model m;
  m.ProviderID = "openrouter";
  for (auto [upstream, want] : {std::pair{" Anthropic/claude-3", true}, std::pair{"openai/gpt-4o", false}}) {
    m.ID = "openrouter/x";
    m.Metadata["upstreamModelId"] = upstream;
    lazyBool candidate([&] { return promptCacheCandidate(&body); });
    EXPECT_EQ(promptCacheDirective(ctx::background(), "openrouter", &candidate, m, nullptr, read).has_value(), want)
        << upstream;
  }
  EXPECT_FALSE(promptCacheDirective(ctx::background(), "anthropic", nullptr, m, nullptr, read).has_value());
}

}  // namespace
}  // namespace halyx::inferenceext
