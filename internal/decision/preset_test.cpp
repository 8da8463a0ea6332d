#include <gtest/gtest.h>

#include "internal/decision/decision.h"
#include "internal/decision/values.h"

namespace halyx::decision {
namespace {

JSON parse(std::string_view text) { return *decode_value(text); }

boost::json::value bj(std::string_view text) { return *jsonx::parse(text); }

domain::DecisionQuestion question(std::string id, std::string type, std::string_view instructions,
                                  std::optional<std::string_view> criteria = std::nullopt) {
  domain::DecisionQuestion q{.ID = std::move(id), .Type = std::move(type), .Instructions = bj(instructions)};
  if (criteria) q.Criteria = bj(*criteria);
  return q;
}

// A valid definition: one choice question fed by a "choices" input, one text
// placeholder inside a sentence.
domain::DecisionPreset base() {
  domain::DecisionPreset d;
  d.Questions = {question("topic", "choice", R"("Which topic is {{subject}} about?")", R"("{{topics}}")")};
  d.Inputs["subject"] = domain::DecisionInput{.Type = "text", .Default = bj(R"("the message")")};
  d.Inputs["topics"] = domain::DecisionInput{.Type = "choices", .Required = true};
  return d;
}

std::pair<std::string, std::string> failure(const errs::Status& st) {
  if (st) return {"", ""};
  const Error* e = as_error(st.error());
  return e ? std::pair{e->Field, e->Message} : std::pair{std::string("?"), st.error().message()};
}

TEST(DecisionPreset, ValidateReportsTheFirstFault) {
  using Mutate = std::function<void(domain::DecisionPreset&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::string field, message;
  } cases[] = {
      {"valid", [](auto&) {}, "", ""},
      {"no questions", [](auto& d) { d.Questions.clear(); }, "decision.questions", "Add between 1 and 64 questions."},
      {"65 questions",
       [](auto& d) {
         for (int i = 0; i < 65; ++i) d.Questions.push_back(question("q" + std::to_string(i), "noul", R"("x")"));
       },
       "decision.questions", "Add between 1 and 64 questions."},
      {"input mode", [](auto& d) { d.InputMode = "all"; }, "decision.inputMode",
       "Choose the latest message or the conversation."},
      {"review 0.3", [](auto& d) { d.Review = domain::DecisionReview{.YesNoThreshold = 0.3}; }, "decision.review",
       "Choose valid review thresholds."},
      {"review 0.5", [](auto& d) { d.Review = domain::DecisionReview{.YesNoThreshold = 0.5}; }, "", ""},
      {"four fallbacks", [](auto& d) { d.FallbackModelIDs = {"a", "b", "c", "d"}; }, "decision.fallbackModelIds",
       "Use no more than 3 fallback models."},
      {"fallback blank", [](auto& d) { d.FallbackModelIDs = {" a"}; }, "decision.fallbackModelIds",
       "Choose each fallback model once."},
      {"fallback preset", [](auto& d) { d.FallbackModelIDs = {"@preset/x"}; }, "decision.fallbackModelIds",
       "Choose each fallback model once."},
      {"fallback repeated", [](auto& d) { d.FallbackModelIDs = {"a", "a"}; }, "decision.fallbackModelIds",
       "Choose each fallback model once."},
      {"input neither required nor defaulted", [](auto& d) { d.Inputs["extra"] = {.Type = "text"}; },
       "decision.inputs.extra", "Set a default or require this input with each request."},
      {"input type", [](auto& d) { d.Inputs["extra"] = {.Type = "number", .Required = true}; },
       "decision.inputs.extra", "Choose a supported input type."},
      {"input name", [](auto& d) { d.Inputs["1bad"] = {.Type = "text", .Required = true}; }, "decision.inputs",
       "Use short input names with letters, numbers, underscores, or hyphens."},
      {"bad default", [](auto& d) { d.Inputs["subject"].Default = bj("3"); }, "preset_inputs.subject",
       "Provide a valid text value for subject."},
      {"duplicate question",
       [](auto& d) { d.Questions.push_back(question("topic", "noul", R"("x")")); },
       "decision.questions", "Give every question a unique short name."},
      {"choices input inside a sentence",
       [](auto& d) { d.Questions.push_back(question("q2", "noul", R"("Is it {{topics}}?")")); }, "decision.inputs",
       "Only text inputs can appear inside a sentence: topics."},
      {"undeclared whole placeholder",
       [](auto& d) { d.Questions.push_back(question("q2", "noul", R"("{{missing}}")")); }, "decision.inputs",
       "Declare the input missing before using it."},
      {"blanks inside braces are text",
       [](auto& d) { d.Questions.push_back(question("q2", "noul", R"("{{ missing }}")")); }, "", ""},
      {"placeholder in a name",
       [](auto& d) { d.Questions.push_back(question("q2", "noul", R"({"{{subject}}":"x"})")); }, "questions",
       "Use placeholders in values, not names."},
      {"score with one level", [](auto& d) { d.Questions.push_back(question("q2", "score", R"("x")", R"(["a"])")); },
       "questions.q2.criteria", "Provide between 2 and 256 scoring levels."},
      {"noul without criteria", [](auto& d) { d.Questions.push_back(question("q2", "noul", R"("x")")); }, "", ""},
      {"example with unknown input",
       [](auto& d) { d.Examples = {{.Name = "a", .Text = "b", .Inputs = {{"nope", "x"}}}}; }, "decision.examples",
       "An example refers to an input that is no longer defined."},
      {"yes_no accepts an empty object",
       [](auto& d) { d.Inputs["yn"] = {.Type = "yes_no", .Default = bj("{}")}; }, "", ""},
      {"text accepts an empty text", [](auto& d) { d.Inputs["subject"].Default = bj(R"("")"); }, "", ""},
  };
  for (const auto& c : cases) {
    auto d = base();
    c.mutate(d);
    EXPECT_EQ(failure(Validate(d)), (std::pair{c.field, c.message})) << c.name;
  }
  EXPECT_TRUE(Validate(std::nullopt));
}

TEST(DecisionPreset, BindFillsPlaceholders) {
  auto d = base();
  auto bound = Bind(d, parse(R"({"topics":["billing","bugs"]})"));
  ASSERT_TRUE(bound) << bound.error().message();
  // The default fills the sentence; the list of names becomes named choices.
  EXPECT_EQ(rawjson::write(*bound),
            R"({"topic":{"type":"choice","instructions":"Which topic is the message about?","criteria":{"billing":null,"bugs":null}}})");

  EXPECT_EQ(failure(errs::Status(errs::fail(Bind(d, parse(R"({"other":"x"})")).error()))),
            (std::pair<std::string, std::string>{"preset_inputs",
                                                 "This preset does not accept one of the supplied inputs."}));
  // A supplied null does not fall back to the default.
  EXPECT_EQ(failure(errs::Status(errs::fail(Bind(d, parse(R"({"topics":["a","b"],"subject":null})")).error()))),
            (std::pair<std::string, std::string>{"preset_inputs.subject", "Provide a valid text value for subject."}));
  EXPECT_EQ(failure(errs::Status(errs::fail(Bind(d, parse(R"({"topics":["a","a"]})")).error()))),
            (std::pair<std::string, std::string>{"preset_inputs.topics", "Provide a valid choices value for topics."}));
}

TEST(DecisionPreset, ExpansionBudgetIsSharedByTheQuestions) {
  domain::DecisionPreset d;
  for (int i = 0; i < 6; ++i) d.Questions.push_back(question("q" + std::to_string(i), "noul", R"("{{big}}")"));
  d.Inputs["big"] = {.Type = "text", .Required = true};
  JSON supplied = JSON::object();
  supplied.set("big", JSON::string(std::string(200000, 'x')));
  auto bound = Bind(d, supplied);
  ASSERT_FALSE(bound);
  EXPECT_EQ(as_error(bound.error())->Message, "The expanded questions are too large.");
  d.Questions.pop_back();
  EXPECT_TRUE(Bind(d, supplied));
}

TEST(DecisionPreset, ApplyTurnsAChatIntoAnEvaluation) {
  auto d = base();
  auto out = Apply(d, R"({"model":"@preset/topics","tools":[],"tool_choice":"auto","n":1,"response_format":{"type":"text"},
    "preset_inputs":{"topics":{"a":"first","b":null}},"messages":[{"role":"user","content":"Refund please"}]})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            R"({"messages":[{"content":"Refund please","role":"user"}],"model":"@preset/topics","n":1,"questions":{"topic":{"criteria":{"a":"first","b":null},"instructions":"Which topic is the message about?","type":"choice"}}})");

  struct Case {
    std::string body, field, message;
  } cases[] = {
      {"null", "body", "Provide a JSON request object."},
      {R"({"state":"x"})", "state", "Use the preset's declared inputs to customize this decision."},
      {R"({"tools":[{}]})", "tools", "Decision presets return evaluations and do not call tools."},
      {R"({"tool_choice":{"type":"function"}})", "tool_choice", "Decision presets do not call tools."},
      {R"({"response_format":{"type":"json_object"}})", "response_format",
       "Choose the reply style in the decision preset."},
      {R"({"n":2})", "n", "Decision presets return one evaluation per request."},
      {R"({"preset_inputs":null})", "preset_inputs", "Provide customizable inputs as an object."},
      {R"({"preset_inputs":{"topics":["a","b"]},"messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
       "messages", "Decision presets accept text messages only."},
  };
  for (const auto& c : cases) {
    auto r = Apply(d, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(failure(errs::Status(errs::fail(r.error()))), (std::pair{c.field, c.message})) << c.body;
  }
  d.Output = "json";
  EXPECT_TRUE(Apply(d, R"({"response_format":{"type":"json_object"},"preset_inputs":{"topics":["a","b"]},
    "messages":[{"role":"user","content":"x"}]})"));
}

TEST(DecisionPreset, ValidateNativeAndImages) {
  // A one-pixel PNG and a JPEG header, base64.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const std::string jpeg = "/9j/4AAQSkZJRgABAQ==";
  auto body = [&](std::string images) {
    return parse(R"({"state":"x","questions":{"q":{"type":"noul","instructions":"ok?"}},"images":)" + images + "}");
  };
  EXPECT_TRUE(ValidateNative(body("[\"data:image/png;base64," + png + "\"]")));
  EXPECT_TRUE(ValidateNative(body("[\"data:IMAGE/JPEG;base64," + jpeg + "\"]")));
  EXPECT_TRUE(ValidateNative(body("[\"" + jpeg + "\"]")));
  auto mismatch = ValidateNative(body("[\"data:image/png;base64," + jpeg + "\"]"));
  EXPECT_EQ(failure(mismatch).first, "images.0");

  std::string eight = "[", nine;
  for (int i = 0; i < 8; ++i) eight += (i ? ",\"" : "\"") + png + "\"";
  nine = eight + ",\"" + png + "\"]";
  eight += "]";
  EXPECT_TRUE(ValidateNative(body(eight)));
  EXPECT_EQ(failure(ValidateNative(body(nine))),
            (std::pair<std::string, std::string>{"images", "Send up to 8 images as data URLs or base64."}));
  EXPECT_EQ(failure(ValidateNative(parse(R"({"state":3,"questions":{}})"))).second,
            "Provide text, an object, or an array to evaluate.");
}

TEST(DecisionPreset, ConfidenceExamples) {
  const JSON questions = parse(R"({"c":{"type":"choice","criteria":{"a":null,"b":null,"c":null}},
                                   "s":{"type":"score","criteria":["l","m","h"]}})");
  auto confidence = [&](std::string c, std::string s) {
    auto r = ParseResult(R"({"model":"m","answers":{"c":)" + c + R"(,"s":)" + s + "}}", questions);
    EXPECT_TRUE(r) << r.error().message();
    NormalizeConfidence(*r, questions);
    return std::pair{*r->Answers["c"].Confidence, *r->Answers["s"].Confidence};
  };
  auto [c1, s1] = confidence(R"({"type":"choice","choice":"a","probabilities":{"a":0.7,"b":0.2,"c":0.1},"confidence":1})",
                             R"({"type":"score","score":1,"probabilities":{"0":0,"1":1,"2":0},"confidence":1})");
  EXPECT_EQ(c1, 0.55);
  EXPECT_EQ(s1, 1);
  auto [c2, s2] = confidence(R"({"type":"choice","choice":"a","probabilities":{"a":0.34,"b":0.33,"c":0.33},"confidence":1})",
                             R"({"type":"score","score":0,"probabilities":{"0":0.3333,"1":0.3333,"2":0.3334},"confidence":1})");
  EXPECT_EQ(c2, 0.01);
  EXPECT_EQ(s2, 0);

  Result r{"m", {{"c", Answer{.Type = "choice", .Choice = "a", .Confidence = 0.55}}}, std::nullopt};
  EXPECT_EQ(*Content(r, domain::DecisionPreset{}), "**c:** a \u00b7 confidence 0.55");
  Result n{"m", {{"n", Answer{.Type = "noul", .Noul = 0.237}}}, std::nullopt};
  EXPECT_EQ(*Content(n, domain::DecisionPreset{}), "**n:** 23.7% probability of yes");
}

}  // namespace
}  // namespace halyx::decision
