#include "internal/presetapply/presetapply.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::presetapply {
namespace {

boost::json::object obj(std::string_view text) { return jsonx::parse(text)->as_object(); }

TEST(PresetApply, MergesDefaultsUnderTheRequest) {
  struct Case {
    const char* name;
    const char* params;
    const char* options;
    const char* kind;
    const char* endpoint;
    const char* body;
    const char* want_body;
    std::vector<std::string> dropped;
    std::vector<std::string> warning_fields;
  };
  const Case cases[] = {
      {"nothing to add keeps the bytes", "{}", "{}", "openai", "openai.chat_completions", R"({ "b":1.0 })",
       R"({ "b":1.0 })", {}, {}},
      {"request wins", R"({"temperature":0.9,"top_p":0.5})", "{}", "ollama", "openai.chat_completions",
       R"({"temperature":0.2,"model":"m"})", R"({"model":"m","temperature":0.2,"top_p":0.5})", {}, {}},
      {"unsupported param dropped", R"({"top_k":40})", "{}", "openai", "openai.chat_completions", R"({"model":"m"})",
       R"({"model":"m"})", {"top_k"}, {"top_k"}},
      {"same key in both buckets warned once", "{}", R"({"*":{"top_k":1},"openai":{"top_k":2}})", "openai",
       "openai.chat_completions", R"({})", R"({})", {"top_k"}, {"top_k"}},
      {"kind bucket wins over star", "{}", R"({"*":{"a":1},"anthropic":{"a":2}})", "anthropic", "anthropic.messages",
       R"({})", R"({"a":2})", {}, {}},
      {"unknown bucket warned", "{}", R"({"openai":{"service_tier":"flex"},"typesafe":{"x":1}})", "anthropic",
       "anthropic.messages", R"({})", R"({})", {}, {"typesafe"}},
      {"flat options are one star bucket", "{}", R"({"custom":{"x":1}})", "anthropic", "anthropic.messages", R"({})",
       R"({"custom":{"x":1}})", {}, {}},
  };
  for (const auto& c : cases) {
    domain::Preset p;
    p.Params = obj(c.params);
    p.ProviderOptions = obj(c.options);
    auto r = Apply({&p, c.kind, c.endpoint, nullptr, "", false, c.body});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Body, c.want_body) << c.name;
    EXPECT_EQ(r->Dropped, c.dropped) << c.name;
    std::vector<std::string> fields;
    for (const auto& w : r->Warnings) fields.push_back(w.Field);
    EXPECT_EQ(fields, c.warning_fields) << c.name;
  }
}

TEST(PresetApply, RefusesWhatItCannotApply) {
  domain::Preset p;
  p.Params = obj(R"({"a":1})");
  auto arr = Apply({&p, "openai", "openai.chat_completions", nullptr, "", false, "[1]"});
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "json: cannot unmarshal array into value of type object");
  p.Decision = domain::DecisionPreset{};
  auto dec = Apply({&p, "openai", "openai.responses", nullptr, "", true, "{}"});
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().message(), "Use Chat Completions with a decision model preset.");
  ASSERT_NE(errs::as<DecisionError>(dec.error()), nullptr);
  EXPECT_EQ(errs::as<DecisionError>(dec.error())->Field, "model");
}

TEST(PresetApply, ADecisionPresetTurnsTheChatIntoAnEvaluation) {
  domain::Preset p;
  p.Decision = domain::DecisionPreset{};
  p.Decision->Questions = {{.ID = "urgent", .Type = "noul", .Instructions = boost::json::value("Is it urgent?")}};
  auto ok = Apply({&p, "typesafe", "openai.chat_completions", nullptr, "", true,
                   R"({"tools":[],"preset_inputs":{},"messages":[{"role":"user","content":"help"}],"model":"@preset/d"})"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Body,
            R"({"messages":[{"content":"help","role":"user"}],"model":"@preset/d","questions":{"urgent":{"instructions":"Is it urgent?","type":"noul"}}})");
  auto refused = Apply({&p, "typesafe", "openai.chat_completions", nullptr, "", true, R"({"n":2,"messages":[]})"});
  ASSERT_FALSE(refused);
  ASSERT_NE(errs::as<DecisionError>(refused.error()), nullptr);
  EXPECT_EQ(errs::as<DecisionError>(refused.error())->Field, "n");
}

TEST(ProviderOptionBuckets, NamespacedOrFlat) {
  auto b = ProviderOptionBuckets(obj(R"({"zeta":{},"openai":{"a":1},"alpha":{}})"));
  EXPECT_EQ(b.buckets.size(), 1u);
  EXPECT_EQ(b.unknown, (std::vector<std::string>{"alpha", "zeta"}));
  auto flat = ProviderOptionBuckets(obj(R"({"openai":1,"b":2})"));
  ASSERT_EQ(flat.buckets.size(), 1u);
  EXPECT_EQ(flat.buckets.begin()->first, "*");
  EXPECT_TRUE(ProviderOptionBuckets({}).buckets.empty());
}


TEST(PresetApply, TranslatesThinkingIntoTheTargetsDialect) {
  const char* adaptive_meta =
      R"({"providerCapabilities":{"thinking":{"supported":true,"types":{"adaptive":{"supported":true}}}}})";
  struct Case {
    const char* name;
    const char* kind;
    const char* endpoint;
    const char* metadata;
    const char* effort;
    const char* display;
    const char* body;
    const char* want_body;
    std::vector<std::string> warning_keys;
    bool filter;
  };
  const Case cases[] = {
      {"anthropic budget below the limit", "anthropic", "anthropic.messages", "{}", "medium", "",
       R"({"max_tokens":8000})", R"({"max_tokens":8000,"thinking":{"budget_tokens":7999,"type":"enabled"}})", {}, false},
      {"anthropic budget fits", "anthropic", "anthropic.messages", "{}", "medium", "", R"({"max_tokens":20000})",
       R"({"max_tokens":20000,"thinking":{"budget_tokens":16000,"type":"enabled"}})", {}, false},
      {"anthropic limit too small for any budget", "anthropic", "anthropic.messages", "{}", "medium", "omitted",
       R"({"max_tokens":1000})", R"({"max_tokens":1000})", {"presets.warning.thinkingBudgetTooLarge"}, true},
      {"anthropic minimal budget just fits", "anthropic", "anthropic.messages", "{}", "minimal", "",
       R"({"max_tokens":1025})", R"({"max_tokens":1025,"thinking":{"budget_tokens":1024,"type":"enabled"}})", {},
       false},
      {"anthropic off", "anthropic", "anthropic.messages", "{}", "off", "summarized", "{}",
       R"({"thinking":{"type":"disabled"}})", {"presets.warning.unsupportedThinkingDisplay"}, false},
      {"adaptive writes the effort into output_config", "anthropic", "anthropic.messages", adaptive_meta, "minimal",
       "", R"({"output_config":{"format":"x"}})",
       R"({"output_config":{"effort":"low","format":"x"},"thinking":{"type":"adaptive"}})", {}, false},
      {"adaptive request effort wins", "anthropic", "anthropic.messages", adaptive_meta, "minimal", "summarized",
       R"({"output_config":{"effort":"high"}})",
       R"({"output_config":{"effort":"high"},"thinking":{"display":"summarized","type":"adaptive"}})", {}, false},
      {"openai responses max uses the model's strongest effort", "openai", "openai.responses",
       R"({"supportedReasoningEfforts":["low","xhigh"]})", "max", "summarized", "{}",
       R"({"reasoning":{"effort":"xhigh","summary":"auto"}})", {}, false},
      {"openai chat off omits reasoning", "openai", "openai.chat_completions", "{}", "off", "omitted", "{}",
       R"({"reasoning_effort":"none"})", {}, true},
      {"openrouter reasoning object", "openrouter", "openai.chat_completions", "{}", "minimal", "omitted", "{}",
       R"({"reasoning":{"effort":"low","exclude":true}})", {}, false},
      {"template switch turns thinking off", "llamacpp", "openai.chat_completions", "{}", "off", "", "{}",
       R"({"chat_template_kwargs":{"enable_thinking":false}})", {}, false},
      {"template switch has no effort levels", "mlx", "openai.chat_completions", "{}", "high", "", R"({"a":1})",
       R"({"a":1})", {"presets.warning.unsupportedThinkingEffort"}, false},
      {"no thinking support", "cluster", "openai.chat_completions", "{}", "high", "", "{}", "{}",
       {"presets.warning.unsupportedThinking"}, false},
      {"ignored off the chat families", "openai", "openai.embeddings", "{}", "high", "", R"({"input":"x"})",
       R"({"input":"x"})", {}, false},
  };
  for (const auto& c : cases) {
    domain::Preset p;
    p.ModelID = "m";
    p.Thinking = domain::PresetThinking{c.effort, c.display};
    const auto metadata = obj(c.metadata);
    auto r = Apply({&p, c.kind, c.endpoint, &metadata, "model-x", false, c.body});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Body, c.want_body) << c.name;
    std::vector<std::string> keys;
    for (const auto& w : r->Warnings) keys.push_back(w.MessageKey);
    EXPECT_EQ(keys, c.warning_keys) << c.name;
    EXPECT_EQ(r->FilterReasoning, c.filter) << c.name;
  }
}

TEST(PresetApply, WarnsWhenPromptCachingCannotReachTheTarget) {
  struct Case {
    const char* kind;
    const char* upstream;
    bool warned;
  };
  const Case cases[] = {{"openrouter", "meta/llama", true},
                        {"openrouter", "Anthropic/claude", false},
                        {"openrouter", "", false},
                        {"openai", "gpt", true},
                        {"anthropic", "claude", false}};
  domain::Preset p;
  p.PromptCache = domain::PresetPromptCache{.Enabled = true};
  for (const auto& c : cases) {
    auto v = Validate(c.kind, "openai.chat_completions", nullptr, c.upstream, p);
    EXPECT_EQ(v.Valid, !c.warned) << c.kind << " " << c.upstream;
    if (c.warned) {
      ASSERT_EQ(v.Warnings.size(), 1u);
      EXPECT_EQ(v.Warnings[0].Code, "unsupported_prompt_cache");
      EXPECT_EQ(v.Warnings[0].Field, "promptCache");
    }
  }
}

TEST(PresetApply, OpenRouterListsItsModelsParameters) {
  domain::Preset p;
  p.Params = obj(R"({"temperature":1,"seed":3})");
  const auto metadata = obj(R"({"supportedParameters":["Temperature"," top_p "]})");
  auto r = Apply({&p, "openrouter", "openai.chat_completions", &metadata, "", false, "{}"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, R"({"temperature":1})");
  EXPECT_EQ(r->Dropped, std::vector<std::string>{"seed"});
}

}  // namespace
}  // namespace halyx::presetapply
