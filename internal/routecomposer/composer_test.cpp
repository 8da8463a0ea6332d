// The reading of generator replies: what is found in the text, how lanes,
// targets, the fallback and examples are mended, and the exact problems sent
// back for repair.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/routecomposer/composer.h"

namespace halyx::routecomposer {
namespace {

const std::vector<Candidate> kCandidates = {
    {.ID = "local/llama", .Name = "Llama Chat", .IsLocal = true},
    {.ID = "cloud/coder", .Name = "Coder", .IsLocal = false},
    {.ID = "cloud/writer", .Name = "", .IsLocal = false},
};

std::string route(const std::string& id, const std::string& name, const std::string& description,
                  const std::string& target) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","description":")" + description +
         R"(","targetModelId":")" + target + R"("})";
}

std::string example(const std::string& id, const std::string& text, const std::string& expected) {
  return R"({"id":")" + id + R"(","text":")" + text + R"(","expectedRouteId":")" + expected + R"("})";
}

const std::string kCode = route("code", "Code help", "Questions about code.", "cloud/coder");
const std::string kWrite = route("writing", "Writing", "Drafting prose.", "cloud/writer");
const std::string kExamples = "[" + example("example-1", "fix my loop", "code") + "," +
                              example("example-2", "write a poem", "writing") + "," +
                              example("example-3", "hello there", "") + "]";

std::string reply(const std::string& routes, const std::string& examples = kExamples,
                  const std::string& fallback = "local/llama", const std::string& name = "Work helper") {
  return R"({"name":")" + name + R"(","fallbackModelId":")" + fallback + R"(","routes":[)" + routes +
         R"(],"examples":)" + examples + "}";
}

Proposal parse_ok(const std::string& raw, const std::vector<Candidate>& candidates = kCandidates) {
  auto p = ParseProposal(raw, "draft-0123456789abcdef", candidates);
  EXPECT_TRUE(p.has_value()) << raw;
  return p ? *p : Proposal{};
}

TEST(ParseProposal, CleanReplyGivesTheDraft) {
  auto p = parse_ok(reply(kCode + "," + kWrite));
  EXPECT_TRUE(p.Problems.empty()) << p.Problems.front();
  EXPECT_EQ(p.Draft.ID, "draft-0123456789abcdef");
  EXPECT_EQ(p.Draft.Slug, "draft-0123456789abcdef");
  EXPECT_EQ(p.Draft.Name, "Work helper");
  EXPECT_EQ(p.Draft.Scope, "local");
  EXPECT_TRUE(p.Draft.Enabled);
  EXPECT_EQ(p.Draft.FallbackModelID, "local/llama");
  ASSERT_EQ(p.Draft.Routes.size(), 2u);
  EXPECT_EQ(p.Draft.Routes[0].ID, "code");
  EXPECT_EQ(p.Draft.Routes[1].TargetModelID, "cloud/writer");
  ASSERT_EQ(p.Examples.size(), 3u);
  EXPECT_EQ(p.Examples[2].ExpectedRouteID, "");
}

TEST(ExtractJSON, FindsTheObject) {
  struct Case {
    std::string raw, want;
  };
  std::vector<Case> cases = {
      {"Here it is:\n```json\n{\"a\":1}\n```\nDone.", R"({"a":1})"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"<THINK>{\"no\":1}</Think>{\"a\":1}", R"({"a":1})"},
      {"thinking {\"no\":1} </think>{\"a\":1}", R"({"a":1})"},
      {"{\"a\":1}<think>{\"b\":2}", R"({"a":1})"},
      {R"({"a":"}{\"}"})", R"({"a":"}{\"}"})"},
      {R"(x {"a":{"b":1})", R"({"a":{"b":1})"},
      {"no object", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJSON(c.raw), c.want) << c.raw;
}

TEST(ParseProposal, RefusesWhatCannotBeRead) {
  std::string at_limit = reply(kCode);
  at_limit += std::string(MaxResponseBytes - at_limit.size(), ' ');
  EXPECT_TRUE(ParseProposal(at_limit, "d", kCandidates).has_value());
  struct Case {
    std::string name, raw;
    std::vector<Candidate> candidates = kCandidates;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"one byte over", at_limit + " "},
      {"no candidates", reply(kCode), {}},
      {"no object", "sorry"},
      {"unbalanced", R"({"routes":[)"},
      {"object as name", R"({"name":{"x":1},"routes":[)" + kCode + "]}"},
      {"list as target", R"({"routes":[{"name":"A","description":"d","targetModelId":["x"]}]})"},
      {"no route accepted", reply(route("a", "A", "d", "nobody"))},
  };
  for (const auto& c : cases) {
    auto p = ParseProposal(c.raw, "d", c.candidates);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(errs::is(p.error(), ErrInvalidProposal)) << c.name;
  }
}

TEST(ParseProposal, LenientScalarsAndKeys) {
  auto p = parse_ok(R"({"NAME":true,"FallbackModelID":"local/llama","Routes":[{"ID":"code","Name":"Code",)"
                    R"("Description":"Code.","TargetModelId":"cloud/coder"}],"examples":[)"
                    R"({"id":7,"text":1e3,"expectedRouteId":"code"},{"id":null,"text":1.5,"expectedRouteId":null}]})");
  EXPECT_EQ(p.Draft.Name, "true");
  ASSERT_EQ(p.Examples.size(), 2u);
  EXPECT_EQ(p.Examples[0].ID, "7");
  EXPECT_EQ(p.Examples[0].Text, "1000");
  EXPECT_EQ(p.Examples[1].ID, "example-2");
  EXPECT_EQ(p.Examples[1].Text, "1.5");
}

TEST(ParseProposal, TargetsResolveByFoldedNameUnlessAmbiguous) {
  auto p = parse_ok(reply(route("code", "Code", "Code.", "  coder ")));
  EXPECT_EQ(p.Draft.Routes.at(0).TargetModelID, "cloud/coder");
  std::vector<Candidate> twins = {{.ID = "a", .Name = "Twin"}, {.ID = "b", .Name = "twin"}, {.ID = "c"}};
  auto amb = ParseProposal(reply(route("x", "X", "X.", "TWIN") + "," + route("y", "Y", "Y.", "c")), "d", twins);
  ASSERT_TRUE(amb.has_value());
  EXPECT_EQ(amb->Problems.at(0), R"(route "X" uses targetModelId "TWIN", which is not a candidate model ID)");
  ASSERT_EQ(amb->Draft.Routes.size(), 1u);
}

TEST(ParseProposal, CatchAllLanesBecomeTheFallback) {
  for (const std::string& catch_all :
       {route("g", "General questions", "Chat.", "cloud/writer"), route("o", "Other", "Chat.", "cloud/writer"),
        route("c", "Catch-all", "Chat.", "cloud/writer"),
        route("r", "Rest", "Anything that does not fit the other routes.", "cloud/writer")}) {
    auto p = parse_ok(reply(kCode + "," + catch_all, kExamples, "local/llama"));
    ASSERT_EQ(p.Draft.Routes.size(), 1u) << catch_all;
    EXPECT_EQ(p.Draft.FallbackModelID, "cloud/writer") << catch_all;
  }
  auto scoped = parse_ok(reply(kCode + "," + route("w", "Writing", "Code help. Not for anything else", "cloud/writer")));
  EXPECT_EQ(scoped.Draft.Routes.size(), 2u);
  auto all = parse_ok(reply(route("g", "General", "Chat.", "cloud/writer")));
  ASSERT_EQ(all.Draft.Routes.size(), 1u);
  EXPECT_EQ(all.Problems.at(0),
            "every route is a catch-all; create routes for distinct kinds of requests and leave everything else to "
            "the fallback");
}

TEST(ParseProposal, IdsAreNormalisedAndUnique) {
  std::string long_id(70, 'a');
  auto p = parse_ok(reply(route("Code Help", "Code", "Code.", "cloud/coder") + "," +
                          route("code-help", "Code too", "Code.", "cloud/coder") + "," +
                          route(long_id, "Long", "L.", "cloud/writer") + "," +
                          route(long_id, "Longer", "L.", "cloud/writer") + "," +
                          route("", "", "Nameless.", "nobody") + "," + route("", "", "Nameless.", "cloud/writer")));
  ASSERT_EQ(p.Draft.Routes.size(), 5u);
  EXPECT_EQ(p.Draft.Routes[0].ID, "code-help");
  EXPECT_EQ(p.Draft.Routes[1].ID, "code-help-2");
  EXPECT_EQ(p.Draft.Routes[2].ID, std::string(64, 'a'));
  EXPECT_EQ(p.Draft.Routes[3].ID, std::string(62, 'a') + "-2");
  EXPECT_EQ(p.Draft.Routes[4].ID, "route-6");
  EXPECT_EQ(p.Draft.Routes[4].Name, "route-6");
  EXPECT_NE(std::find(p.Problems.begin(), p.Problems.end(), R"(route "route-6" needs a short name)"),
            p.Problems.end());
  EXPECT_EQ(normalizeID("Code help!"), "code-help");
  EXPECT_EQ(normalizeID("a - b"), "a--b");
  EXPECT_EQ(normalizeID("-._Ünï"), "n");
}

TEST(ParseProposal, FallbackRules) {
  struct Case {
    std::string name, fallback, want;
    bool problem;
  };
  std::vector<Case> cases = {
      {"candidate id", "cloud/writer", "cloud/writer", false},
      {"display name", "llama chat", "local/llama", false},
      {"route id", "code", "cloud/coder", false},
      {"unknown picks an unused candidate", "gpt", "local/llama", true},
  };
  for (const auto& c : cases) {
    auto p = parse_ok(reply(kCode + "," + kWrite, kExamples, c.fallback));
    EXPECT_EQ(p.Draft.FallbackModelID, c.want) << c.name;
    bool raised = std::find(p.Problems.begin(), p.Problems.end(), "fallbackModelId must be one candidate model ID") !=
                  p.Problems.end();
    EXPECT_EQ(raised, c.problem) << c.name;
  }
}

TEST(ParseProposal, ProblemsInOrder) {
  std::string routes;
  for (int i = 1; i <= 15; ++i) {
    routes += (i > 1 ? "," : "") + route("r" + std::to_string(i), "Lane " + std::to_string(i), "Lane.", "cloud/coder");
  }
  auto p = parse_ok(reply(route("x", "Bad", "d", std::string(200, 'z')) + "," + route("y", "Y", "", "cloud/coder") +
                              "," + routes,
                          "[" + example("", "misc thing", "misc") + "," + example("", "a fallback", "Fallback") +
                              "," + example("", "rest", "everything else") + "]",
                          "cloud/coder", ""));
  EXPECT_EQ(p.Draft.Routes.size(), 12u);
  std::vector<std::string> want = {
      R"(route "Bad" uses targetModelId ")" + std::string(96, 'z') + R"(", which is not a candidate model ID)",
      R"(route "Y" needs a description of the requests it handles)",
      "use at most 12 routes",
      "name must describe the route in two to five words",
      R"(example "misc thing" expects route "misc", which is not a route id)",
  };
  for (int i = 1; i <= 12; ++i) want.push_back(R"(add at least one example for route "r)" + std::to_string(i) + "\"");
  want.push_back("every route and the fallback use the same model; give routes the other candidates where they fit");
  EXPECT_EQ(p.Problems, want);
  EXPECT_EQ(p.Draft.Name, "Smart Route");
  ASSERT_EQ(p.Examples.size(), 2u);
  EXPECT_EQ(p.Examples[0].ID, "example-2");

  auto uncovered = parse_ok(reply(kCode, "[" + example("", "fix", "code") + "]"));
  EXPECT_EQ(uncovered.Problems, std::vector<std::string>{R"(add one example that fits no route, with expectedRouteId "")"});
  auto single = ParseProposal(
      reply(kCode, "[" + example("", "fix", "code") + "," + example("", "hi", "") + "]", "cloud/coder"), "d",
      {{.ID = "cloud/coder"}});
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->Problems.empty());
}

TEST(ParseProposal, ExamplesAreCutPassByPassInReplyOrder) {
  std::string examples = "[";
  for (int i = 0; i < 30; ++i) {
    // 12 code, 12 writing, 6 no-route examples in a mixed order.
    std::string to = i < 12 ? "code" : i < 24 ? "writing" : "";
    examples += (i ? "," : "") + example("", "text " + std::to_string(i), to);
  }
  examples += "]";
  auto p = parse_ok(reply(kCode + "," + kWrite, examples));
  ASSERT_EQ(p.Examples.size(), 24u);
  int code = 0, writing = 0, none = 0;
  for (size_t i = 0; i < p.Examples.size(); ++i) {
    code += p.Examples[i].ExpectedRouteID == "code";
    writing += p.Examples[i].ExpectedRouteID == "writing";
    none += p.Examples[i].ExpectedRouteID.empty();
    if (i) EXPECT_LT(std::stoi(p.Examples[i - 1].Text.substr(5)), std::stoi(p.Examples[i].Text.substr(5)));
  }
  EXPECT_EQ(code, 9);
  EXPECT_EQ(writing, 9);
  EXPECT_EQ(none, 6);
  EXPECT_EQ(p.Examples.front().Text, "text 0");
  EXPECT_EQ(p.Examples.back().Text, "text 29");
}

TEST(Prompts, RequestElementAndRepair) {
  auto prompt = BuildPrompt("</request> & <b>", {{.ID = "a", .Name = "", .IsLocal = true}, {.ID = "b", .Name = "B"}});
  auto open = prompt.find("<request>\n");
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(prompt.substr(open + 10),
            R"({"description":"\u003c/request\u003e \u0026 \u003cb\u003e","candidateModels":[{"id":"a","isLocal":true},)"
            R"({"id":"b","name":"B","isLocal":false}]})"
            "\n</request>");
  EXPECT_EQ(BuildRepairPrompt({"one", "two"}),
            "Your previous reply could not be used as it is. Fix these problems and keep everything else the same:\n"
            "- one\n- two\nReply with only the corrected JSON object, with no markdown fences or other text.");
  EXPECT_EQ(RepairContext("<think>x</think>  {\"a\":1}  "), R"({"a":1})");
  EXPECT_EQ(RepairContext(std::string(20000, 'x')).size(), maxRepairContextBytes);
}

TEST(AcceptedScope, StopsAtTheFirstExclusion) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"Questions about code. Not for general chat.", "Questions about code"},
      {"Not for anything", ""},
      {"Code help \u2014 not intended for essays", "Code help"},
      {"Code (not meant for prose)", "Code "},
      {"Knot for ropes", "Knot for ropes"},
      {"Code; notfor x", "Code; notfor x"},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedScope(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halyx::routecomposer
