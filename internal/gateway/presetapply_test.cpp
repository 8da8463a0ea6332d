#include "internal/gateway/presetapply.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::gateway {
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

}  // namespace
}  // namespace halyx::gateway
