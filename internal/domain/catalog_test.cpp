#include "internal/domain/catalog.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace halyx::domain {
namespace {

boost::json::object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(ModelID, Pattern) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  const Case cases[] = {
      {"llama3", true},
      {"openai/gpt-4.1", true},
      {"ollama/qwen2.5:7b-instruct", true},
      {"hf/org/model[q4_k_m]", true},
      {"cloud/@cf/meta/llama", true},
      {"a", true},
      {"", false},
      {"@preset/fast", false},   // a virtual id is not a concrete model
      {"-model", false},         // a segment starts with a letter or digit
      {"a//b", false},           // empty segment
      {"a/", false},
      {"a/@", false},
      {"a/@@b", false},
      {"a b", false},
      {"model\n", false},        // no trailing newline before the end
      {"mödel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidModelID(c.id), c.valid) << c.id;
}

TEST(Provider, JSONKeysAndOmitted) {
  Provider p;
  p.ID = "openai";
  p.Name = "OpenAI";
  p.Kind = ProviderKindOpenAI;
  p.Scope = ScopeLocal;
  EXPECT_EQ(jsonx::encode(p),
            R"({"id":"openai","name":"OpenAI","kind":"openai","scope":"local","enabled":false,)"
            R"("autoProxyModels":false,"credentialConfigured":false})");

  p.BaseURL = "https://api.example.test/v1";
  p.Enabled = true;
  p.Locality = ProviderLocalityCloud;
  p.LocalityOverride = ProviderLocalityLocal;
  p.AutoProxyModels = true;
  p.CredentialConfigured = true;
  p.CredentialRef = "credential://token/openai";
  p.Metadata = obj(R"({"z":1,"a":{"y":[1,2],"b":"<x>"}})");
  const std::string text = jsonx::encode(p);
  EXPECT_EQ(text,
            R"({"id":"openai","name":"OpenAI","kind":"openai","scope":"local",)"
            R"("baseUrl":"https://api.example.test/v1","enabled":true,"locality":"cloud","localityOverride":"local",)"
            R"("autoProxyModels":true,"credentialConfigured":true,"credentialRef":"credential://token/openai",)"
            R"("metadata":{"a":{"b":"\u003cx\u003e","y":[1,2]},"z":1}})");
  auto back = jsonx::decode<Provider>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(Provider, ModelSelection) {
  struct Case {
    std::string_view metadata;
    std::optional<ProviderModelSelection> want;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"modelSelection":"custom"})", std::nullopt},
      {R"({"modelSelection":{"mode":"custom","modelIds":[1]}})", std::nullopt},
      {R"({"modelSelection":{"mode":"custom","modelIds":["a","b"]}})", ProviderModelSelection{"custom", {"a", "b"}}},
      // An absent or null list reads as an empty one; unknown keys are ignored.
      {R"({"modelSelection":{"mode":"custom","modelIds":null,"note":1}})", ProviderModelSelection{"custom", {}}},
      {R"({"modelSelection":{"mode":"all"}})", ProviderModelSelection{"all", {}}},
  };
  for (const auto& c : cases) {
    Provider p;
    p.Metadata = obj(c.metadata);
    EXPECT_EQ(p.ModelSelection(), c.want) << c.metadata;
  }
  // The list is written even when empty.
  EXPECT_EQ(jsonx::encode(ProviderModelSelection{"all", {}}), R"({"mode":"all","modelIds":[]})");
}

TEST(Model, JSONRoundTrip) {
  Model m;
  m.ID = "ollama/llama3";
  m.ProviderID = "ollama";
  m.Name = "llama3";
  EXPECT_EQ(jsonx::encode(m),
            R"({"id":"ollama/llama3","providerId":"ollama","name":"llama3","scope":"","endpointFamilies":[],)"
            R"("isLocal":false,"hidden":false})");

  m.Scope = ScopeLocal;
  m.EndpointFamilies = {std::string(EndpointOpenAIChatCompletions)};
  m.Aliases = {"llama"};
  m.IsLocal = true;
  m.Compatibility = ModelCompatibility{.Modalities = {"text"}, .MaxContextTokens = 8192, .Quantization = "Q4_K_M"};
  m.CanLeaveMachine = false;  // present false is written
  const std::string text = jsonx::encode(m);
  EXPECT_EQ(text,
            R"({"id":"ollama/llama3","providerId":"ollama","name":"llama3","scope":"local",)"
            R"("endpointFamilies":["openai.chat_completions"],"aliases":["llama"],"isLocal":true,"hidden":false,)"
            R"("compatibility":{"modalities":["text"],"maxContextTokens":8192,"quantization":"Q4_K_M"},)"
            R"("canLeaveMachine":false})");
  auto back = jsonx::decode<Model>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_FALSE(jsonx::decode<Model>(R"({"id":"x","compatibility":{"digest":"a"}})", {.refuse_unknown = true}));
}

TEST(Model, CopiesShareNothing) {
  Model source;
  source.Aliases = {"a"};
  source.Compatibility = ModelCompatibility{.Features = {"tools"}};
  source.Metadata = obj(R"({"one":{"two":{"three":[1,{"four":"x"}]}}})");
  Model copy = source;
  copy.Aliases.push_back("b");
  copy.Compatibility->Features.push_back("vision");
  copy.Metadata["one"].as_object()["two"].as_object()["three"].as_array()[1].as_object()["four"] = "changed";
  EXPECT_EQ(source.Aliases, std::vector<std::string>{"a"});
  EXPECT_EQ(source.Compatibility->Features, std::vector<std::string>{"tools"});
  EXPECT_EQ(source.Metadata, obj(R"({"one":{"two":{"three":[1,{"four":"x"}]}}})"));
}

TEST(Model, DecisionCapability) {
  Model decision;
  decision.EndpointFamilies = {std::string(EndpointOpenAIChatCompletions), std::string(EndpointEvaluationSystemOne)};
  decision.Metadata = obj(
      R"({"decision":{"vision":"yes","maxQuestions":4.9,"maxOptions":-2.7,"maxScoreLevels":"5","contextTokens":8192}})");
  auto cap = ModelDecisionCapability(decision);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(*cap, (DecisionCapability{.Vision = false, .MaxQuestions = 4, .MaxOptions = -2, .MaxScoreLevels = 0,
                                      .ContextTokens = 8192}));

  decision.Metadata = obj(R"({"decision":[1,2]})");
  EXPECT_EQ(ModelDecisionCapability(decision), DecisionCapability{});
  decision.Metadata = obj(R"({"decision":{"vision":true,"maxOptions":1e300}})");
  EXPECT_EQ(ModelDecisionCapability(decision), DecisionCapability{.Vision = true});

  Model chat = decision;
  chat.EndpointFamilies = {std::string(EndpointOpenAIChatCompletions)};
  EXPECT_EQ(ModelDecisionCapability(chat), std::nullopt);

  EXPECT_EQ(boost::json::serialize(DecisionCapability{.ContextTokens = 8192}.Map()), R"({"contextTokens":8192})");
  EXPECT_EQ(boost::json::serialize(DecisionCapability{.Vision = true, .MaxQuestions = 3, .MaxOptions = -1}.Map()),
            R"({"vision":true,"maxQuestions":3})");
  EXPECT_TRUE(DecisionCapability{}.Map().empty());
}

TEST(Preset, JSONOmitRules) {
  Preset p;
  p.ID = "preset-1";
  p.Slug = "fast";
  p.Name = "Fast";
  p.Scope = ScopeLocal;
  p.ModelID = "ollama/llama3";
  // Zero creation time and absent sub-records are left out; routing is always written.
  EXPECT_EQ(jsonx::encode(p),
            R"({"id":"preset-1","slug":"fast","name":"Fast","scope":"local","modelId":"ollama/llama3",)"
            R"("routing":{"preferLocal":false,"allowFallbacks":false,"allowPaidFallback":false}})");

  p.Params = obj(R"({"temperature":0.2})");
  p.Thinking = PresetThinking{.Effort = "high"};
  p.PromptCache = PresetPromptCache{};
  p.DataProtection = PresetDataProtection{.Enabled = true};
  p.WebSearch = PresetWebSearch{.Enabled = true, .MaxSearches = 3};
  p.Decision = DecisionPreset{
      .Questions = {{.ID = "q1", .Type = "noul"},
                    {.ID = "q2", .Name = "Tone", .Type = "choice", .Instructions = "Pick one",
                     .Criteria = boost::json::parse(R"(["a","b"])")}},
      .Inputs = {{"topic", DecisionInput{.Type = "text", .Default = boost::json::value("")}}},
  };
  p.Acceleration = PresetAccelerationProfile{.TargetModelID = "ollama/llama3", .Mode = "off"};
  p.Warnings = {{.Code = "model_missing", .MessageKey = "presets.warning.modelMissing"}};
  p.CreatedAt = timex::Time::from_unix(1772360430, 500000000);
  const std::string text = jsonx::encode(p);
  EXPECT_EQ(text,
            R"({"id":"preset-1","slug":"fast","name":"Fast","scope":"local","modelId":"ollama/llama3",)"
            R"("params":{"temperature":0.2},"thinking":{"effort":"high"},"promptCache":{"enabled":false},)"
            R"("dataProtection":{"enabled":true},"webSearch":{"enabled":true,"maxSearches":3},)"
            R"("decision":{"questions":[{"id":"q1","type":"noul","instructions":null},)"
            R"({"id":"q2","name":"Tone","type":"choice","instructions":"Pick one","criteria":["a","b"]}],)"
            R"("inputs":{"topic":{"type":"text","default":""}}},)"
            R"("routing":{"preferLocal":false,"allowFallbacks":false,"allowPaidFallback":false},)"
            R"("acceleration":{"targetModelId":"ollama/llama3","enabled":false,"mode":"off",)"
            R"("compatibilityStatus":"","reloadRequirement":"","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("runtimeConfigUpdatedAt":"0001-01-01T00:00:00Z"},)"
            R"("warnings":[{"code":"model_missing","messageKey":"presets.warning.modelMissing"}],)"
            R"("createdAt":"2026-03-01T10:20:30.5Z"})");
  auto back = jsonx::decode<Preset>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
}

TEST(Preset, AccelerationProfileJSON) {
  PresetAccelerationProfile a;
  a.PresetSlug = "fast";
  a.TargetModelID = "mlx/qwen";
  a.RuntimeID = "mlx";
  a.Enabled = true;
  a.Mode = AccelerationModeOMLXNativeMTP;
  a.MTPDepth = {.Mode = "fixed", .Tokens = 3};
  a.CompatibilityStatus = AccelerationCompatibilityValid;
  a.ReloadRequirement = AccelerationReloadNextLoad;
  a.SupportedModes = {std::string(AccelerationModeOff), std::string(AccelerationModeOMLXNativeMTP)};
  a.LastValidatedAt = timex::Time::from_unix(1772360430);
  a.UpdatedAt = timex::Time::from_unix(1772360430);
  a.RuntimeConfigUpdatedAt = timex::Time::from_unix(1772360400);
  a.Stats = PresetAccelerationStats{.DraftAcceptedTokens = 10};
  const std::string text = jsonx::encode(a);
  EXPECT_EQ(text,
            R"({"presetSlug":"fast","targetModelId":"mlx/qwen","runtimeId":"mlx","enabled":true,)"
            R"("mode":"omlx_native_mtp","mtpDepth":{"mode":"fixed","tokens":3},"compatibilityStatus":"valid",)"
            R"("reloadRequirement":"next_load","supportedModes":["off","omlx_native_mtp"],)"
            R"("lastValidatedAt":"2026-03-01T10:20:30Z","updatedAt":"2026-03-01T10:20:30Z",)"
            R"("runtimeConfigUpdatedAt":"2026-03-01T10:20:00Z","stats":{"draftAcceptedTokens":10,"acceptanceRate":null}})");
  auto back = jsonx::decode<PresetAccelerationProfile>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, a);
}

TEST(Preset, ZeroSubRecords) {
  EXPECT_TRUE(IsZero(std::optional<PresetThinking>{}));
  EXPECT_TRUE(IsZero(std::optional<PresetThinking>{PresetThinking{}}));
  EXPECT_FALSE(IsZero(std::optional<PresetThinking>{PresetThinking{.Display = "omitted"}}));
  EXPECT_TRUE(IsZero(std::optional<PresetDataProtection>{}));
  EXPECT_TRUE(IsZero(std::optional<PresetDataProtection>{PresetDataProtection{}}));
  EXPECT_FALSE(IsZero(std::optional<PresetDataProtection>{PresetDataProtection{.Enabled = true}}));
}

TEST(Preset, MTPDepth) {
  struct Case {
    PresetMTPDepth depth;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{"auto", 0}, true},
      {{"auto", 2}, false},
      {{"", 1}, false},
      {{"max", 1}, true},
      {{"fixed", 8}, true},
      {{"fixed", 9}, false},
      {{"max", 0}, false},
      {{"Max", 2}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidPresetMTPDepth(c.depth), c.valid) << c.depth.Mode << " " << c.depth.Tokens;
  }
  EXPECT_EQ(NormalizedPresetMTPDepth({"auto", 0}), PresetMTPDepth{});
  EXPECT_EQ(NormalizedPresetMTPDepth({"fixed", 2}), (PresetMTPDepth{"fixed", 2}));
}

TEST(ValueLists, ExactMatch) {
  EXPECT_TRUE(IsValidScope("team"));
  EXPECT_FALSE(IsValidScope(""));
  EXPECT_FALSE(IsValidScope("Local"));
  EXPECT_TRUE(IsValidEndpointFamily("evaluation.systemone"));
  EXPECT_FALSE(IsValidEndpointFamily("openai.chat_completions "));
  EXPECT_TRUE(IsValidThinkingEffort("minimal"));
  EXPECT_FALSE(IsValidThinkingEffort("none"));
  EXPECT_TRUE(IsValidAccelerationMode("off"));
  EXPECT_FALSE(IsValidAccelerationMode(""));
}

}  // namespace
}  // namespace halyx::domain
