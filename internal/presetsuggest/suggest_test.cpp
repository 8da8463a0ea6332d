#include <gtest/gtest.h>

#include "internal/presetsuggest/presetsuggest.h"

namespace halyx::presetsuggest {
namespace {

// "field:code" of each reason, in order.
std::string codes(const Suggestion& s) {
  std::string out;
  for (const auto& r : s.reasons) out += (out.empty() ? "" : ",") + r.Field + ":" + r.Code;
  return out;
}

const PresetSuggestionReason* find_reason(const Suggestion& s, std::string_view code) {
  for (const auto& r : s.reasons) {
    if (r.Code == code) return &r;
  }
  return nullptr;
}

modelcaps::ThinkingSupport thinks(bool can_disable = true) {
  return {.Supported = true, .Effort = true, .CanDisable = can_disable, .Verified = true};
}

Facts local(Sampling publisher = {}) { return Facts{.ModelID = "ollama/m", .Local = true, .Publisher = publisher}; }

TEST(Suggest, SamplingThinkingOutputAndReasons) {
  struct Case {
    std::string name;
    Input input;
    std::string params;  // the settings' "params" as JSON, "" when absent
    std::string codes;
  } cases[] = {
      {"a reasoning model keeps the publisher's temperature",
       {"coding", false, [] { auto f = local({.Temperature = 0.6}); f.Thinking = thinks(); return f; }()},
       R"({"temperature":0.6})", "thinking:thinking_level,params.temperature:publisher_sampling"},
      {"without thinking the recipe's temperature wins", {"coding", false, local({.Temperature = 0.6})},
       R"({"temperature":0.2})", "params.temperature:goal_sampling"},
      {"temperature only drops the publisher's top_p and the recipe's",
       {"writing", false, [] { auto f = local({.TopP = 0.9}); f.TemperatureOnly = true; return f; }()},
       R"({"temperature":0.8})", "params.temperature:goal_sampling"},
      {"a reasoning cloud model samples with its provider's defaults",
       {"chat", false, Facts{.ModelID = "openai/o", .Thinking = thinks(), .PromptCache = true}}, "",
       "params:sampling_provider_default,promptCache:prompt_cache"},
      {"a relaying provider keeps its own sampling", {"chat", true, Facts{.ModelID = "r/m", .Local = true, .Relay = true}},
       "", "params:sampling_relay"},
      {"thinking that cannot be switched off leaves the output uncapped",
       {"fast", false, [] { auto f = local(); f.Thinking = thinks(false); return f; }()}, R"({"temperature":0.5})",
       "thinking:thinking_no_off,params.temperature:goal_sampling"},
      {"thinking switched off where that is safe, then capped",
       {"fast", false, [] { auto f = local(); f.Thinking = thinks(); f.ThinkingOffSafe = true; return f; }()},
       R"({"max_tokens":1024,"temperature":0.5})",
       "thinking:thinking_off,params.temperature:goal_sampling,params.max_tokens:output_short"},
      {"an unverified model keeps its own thinking",
       {"precise", false, [] { auto f = local(); f.Thinking = thinks(); f.Thinking.Verified = false; return f; }()},
       R"({"temperature":0.1})", "thinking:thinking_model_default,params.temperature:goal_sampling"},
      {"brief with a small output limit", {"chat", true, [] { auto f = local(); f.MaxOutputTokens = 512; return f; }()},
       R"({"max_tokens":512,"temperature":0.7})", "params.temperature:goal_sampling,params.max_tokens:output_brief"},
      {"brief without an output limit", {"chat", true, local()}, R"({"max_tokens":1024,"temperature":0.7})",
       "params.temperature:goal_sampling,params.max_tokens:output_brief"},
      {"brief with a large output limit", {"chat", true, [] { auto f = local(); f.MaxOutputTokens = 8192; return f; }()},
       R"({"max_tokens":1024,"temperature":0.7})", "params.temperature:goal_sampling,params.max_tokens:output_brief"},
      {"long documents size the output from the context",
       {"long_documents", false, [] { auto f = local(); f.ContextTokens = 32768; return f; }()},
       R"({"max_tokens":8192,"temperature":0.3})",
       "params.temperature:goal_sampling,params.max_tokens:output_fits_memory"},
      {"a context under 4096 tokens gives no cap",
       {"long_documents", false, [] { auto f = local(); f.ContextTokens = 4095; return f; }()},
       R"({"temperature":0.3})", "params.temperature:goal_sampling"},
      {"the publisher's values by name, then the recipe's",
       {"writing", false, local({.Temperature = 0.6, .TopK = 20, .MinP = 0.05})},
       R"({"min_p":0.05,"temperature":0.6,"top_k":20,"top_p":0.95})",
       "params.min_p:publisher_sampling,params.temperature:publisher_sampling,params.top_k:publisher_sampling,"
       "params.top_p:goal_sampling"},
      {"all four publisher values",
       {"chat", false, local({.Temperature = 0.6, .TopP = 0.9, .TopK = 40, .MinP = 0.05})},
       R"({"min_p":0.05,"temperature":0.6,"top_k":40,"top_p":0.9})",
       "params.min_p:publisher_sampling,params.temperature:publisher_sampling,params.top_k:publisher_sampling,"
       "params.top_p:publisher_sampling"},
      {"a goal outside the table suggests nothing", {"poetry", false, local()}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Suggest(c.input);
    EXPECT_EQ(s.settings.Params.empty() ? "" : jsonx::encode(s.settings.Params), c.params);
    EXPECT_EQ(codes(s), c.codes);
    EXPECT_EQ(s.settings.Routing, (domain::RoutingPolicy{true, false, false}));
    EXPECT_EQ(s.settings.ModelID, c.input.Facts.ModelID);
  }
}

TEST(Suggest, ReasonValues) {
  auto f = local();
  f.Thinking = thinks(false);
  auto fast = Suggest({"fast", false, f});
  ASSERT_TRUE(find_reason(fast, "thinking_no_off"));
  EXPECT_EQ(jsonx::encode(find_reason(fast, "thinking_no_off")->Values), R"({"uncapped":true})");
  EXPECT_EQ(jsonx::encode(fast.reasons[1]), R"({"field":"params.temperature","code":"goal_sampling","values":{"goal":"fast","value":0.5}})");

  f = local();
  f.ContextTokens = 32768;
  f.MaxOutputTokens = 4096;
  auto longdocs = Suggest({"long_documents", false, f});
  EXPECT_EQ(jsonx::encode(longdocs.reasons.back()),
            R"({"field":"params.max_tokens","code":"output_fits_memory","values":{"context":32768,"value":4096}})");

  f = local();
  f.Thinking = thinks();
  auto coding = Suggest({"coding", false, f});
  EXPECT_EQ(jsonx::encode(coding.settings),
            R"({"modelId":"ollama/m","params":{"temperature":0.2},"thinking":{"effort":"medium"},)"
            R"("acceleration":{"enabled":false,"mode":"off"},"routing":{"preferLocal":true,"allowFallbacks":false,"allowPaidFallback":false}})");
}

TEST(Suggest, Acceleration) {
  auto with = [](std::optional<Acceleration> a, bool supported = true) {
    auto f = local();
    f.Acceleration = std::move(a);
    f.AccelerationSupported = supported;
    return f;
  };
  const Acceleration draft{"classic_draft", "llamacpp/small", "Small"};
  struct Case {
    std::string name, goal;
    Facts facts;
    std::string acceleration, reason;
  } cases[] = {
      {"a draft model is held back for long documents", "long_documents", with(draft),
       R"({"enabled":false,"mode":"off"})",
       R"({"field":"acceleration","code":"acceleration_long_documents","values":{"draftModelId":"llamacpp/small","draftName":"Small","mode":"classic_draft"}})"},
      {"any other goal uses it", "chat", with(draft),
       R"({"enabled":true,"mode":"classic_draft","draftModelId":"llamacpp/small"})",
       R"({"field":"acceleration","code":"acceleration_draft","values":{"draftModelId":"llamacpp/small","draftName":"Small"}})"},
      {"native prediction serves long documents too", "long_documents", with(Acceleration{"omlx_native_mtp", "", ""}),
       R"({"enabled":true,"mode":"omlx_native_mtp"})", R"({"field":"acceleration","code":"acceleration_native"})"},
      {"supported but nothing workable", "chat", with(std::nullopt), R"({"enabled":false,"mode":"off"})",
       R"({"field":"acceleration","code":"acceleration_none"})"},
      {"not supported at all", "chat", with(std::nullopt, false), R"({"enabled":false,"mode":"off"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Suggest({c.goal, false, c.facts});
    ASSERT_TRUE(s.settings.Acceleration);
    EXPECT_EQ(jsonx::encode(*s.settings.Acceleration), c.acceleration);
    const auto* last = s.reasons.empty() || s.reasons.back().Field != "acceleration" ? nullptr : &s.reasons.back();
    EXPECT_EQ(last ? jsonx::encode(*last) : "", c.reason);
  }
}

TEST(Suggest, PruneDropsWhatTheTargetWouldNotAccept) {
  auto f = local({.Temperature = 0.6, .TopK = 40});
  f.Thinking = thinks();
  f.PromptCache = true;
  auto s = Suggest({"coding", false, f});
  ASSERT_EQ(codes(s),
            "thinking:thinking_level,params.temperature:publisher_sampling,params.top_k:publisher_sampling,"
            "promptCache:prompt_cache");
  auto pruned = Prune(s, {{"unsupported_param", "presets.warning.unsupportedParam", "top_k"},
                          {"unsupported_prompt_cache", "presets.warning.unsupportedPromptCache", "promptCache"},
                          {"some_other_warning", "presets.warning.other", "temperature"}});
  EXPECT_EQ(jsonx::encode(pruned.settings.Params), R"({"temperature":0.6})");
  EXPECT_FALSE(pruned.settings.PromptCache);
  EXPECT_TRUE(pruned.settings.Thinking);
  EXPECT_EQ(codes(pruned), "thinking:thinking_level,params.temperature:publisher_sampling");

  auto emptied = Prune(pruned, {{"unsupported_param", "k", "temperature"},
                                {"unsupported_thinking", "presets.warning.unsupportedThinking", "thinking.effort"}});
  EXPECT_EQ(jsonx::encode(emptied.settings),
            R"({"modelId":"ollama/m","acceleration":{"enabled":false,"mode":"off"},)"
            R"("routing":{"preferLocal":true,"allowFallbacks":false,"allowPaidFallback":false}})");
  EXPECT_TRUE(emptied.reasons.empty());
}

}  // namespace
}  // namespace halyx::presetsuggest
