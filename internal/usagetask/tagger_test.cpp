#include "internal/usagetask/tagger.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace halyx::usagetask {
namespace {

using namespace std::chrono_literals;

std::string chat(std::vector<std::pair<std::string, std::string>> messages) {
  std::string out = R"({"model":"m","messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"role":")" + messages[i].first + R"(","content":)" + messages[i].second + "}";
  }
  return out + "]}";
}

TEST(HumanTextTest, Shapes) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"latest long message alone", "openai.chat_completions",
       chat({{"user", R"("Write me a parser for CSV files please")"}, {"assistant", R"("ok")"},
             {"user", R"("Please also handle quoted fields")"}}),
       "Please also handle quoted fields"},
      {"short reply joined to the previous user text", "openai.chat_completions",
       chat({{"user", R"("Write me a parser for CSV files please")"}, {"assistant", R"("Shall I?")"},
             {"user", R"("yes please")"}}),
       "Write me a parser for CSV files please\n\nyes please"},
      {"tool results are skipped", "anthropic.messages",
       chat({{"user", R"("Find the bug in this function of mine")"},
             {"user", R"([{"type":"text","text":"here"},{"type":"tool_result","content":"42"}])"}}),
       "Find the bug in this function of mine"},
      {"parts joined with a line feed, images skipped", "anthropic.messages",
       chat({{"user", R"([{"type":"text","text":" one "},{"type":"image","source":{}},{"type":"text","text":"two"}])"}}),
       "one\ntwo"},
      {"reminders removed; an unterminated one cuts", "openai.chat_completions",
       chat({{"user", R"("Refactor <system-reminder>secret</system-reminder>this module now <system-reminder>tail")"}}),
       "Refactor this module now"},
      {"responses input string", "openai.responses", R"({"input":"  Summarize the attached log file  "})",
       "Summarize the attached log file"},
      {"responses input items", "openai.responses",
       R"({"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Explain how DNS resolution works"}]},{"type":"function_call_output","output":"x"}]})",
       "Explain how DNS resolution works"},
      {"system and assistant text is not human text", "openai.chat_completions",
       chat({{"system", R"("be brief")"}, {"assistant", R"("hello")"}}), ""},
      {"not an object", "openai.chat_completions", "[1]", ""},
      {"messages of another shape", "openai.chat_completions", R"({"messages":"hi"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanText(c.endpoint, c.body), c.want) << c.name;

  std::string longText(7000, 'x');
  longText += "\xC3\xA9";
  EXPECT_EQ(HumanText("openai.responses", R"({"input":")" + longText + "\"}").size(), 6000u);
}

TEST(HumanTextTest, LeadingInstructions) {
  EXPECT_EQ(LeadingInstructionTask("  Translate: hello"), std::make_pair(std::string("translate"), true));
  EXPECT_EQ(LeadingInstructionTask("How do you say cat in French"), std::make_pair(std::string("translate"), true));
  EXPECT_EQ(LeadingInstructionTask("TL;DR of this"), std::make_pair(std::string("summarize"), true));
  EXPECT_EQ(LeadingInstructionTask("summarise:x"), std::make_pair(std::string("summarize"), true));
  EXPECT_FALSE(LeadingInstructionTask("please translate this").second);
}

// A decision model with scripted probabilities; it can be made slow.
class FakeEvaluator : public Evaluator {
 public:
  errs::Result<DecisionResult> Evaluate(const ctx::Context& c, const std::string& input, const Questions& q) override {
    // A slow call ends when its context does, as a real model call would.
    ctx::Registration woken = c.on_done([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++calls;
    inputs.push_back(input);
    questions = q;
    cv.notify_all();
    cv.wait(lock, [&] { return !slow || c.done(); });
    if (c.done()) return errs::fail(c.err());
    if (fail) return errs::fail("decision model did not answer");
    DecisionResult r;
    for (const auto& [task, p] : probabilities) r.Answers[task] = Answer{"noul", p};
    return r;
  }
  void release() {
    std::lock_guard lock(mu);
    slow = false;
    cv.notify_all();
  }
  void awaitCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, double> probabilities;
  bool slow = false;
  bool fail = false;
  int calls = 0;
  std::vector<std::string> inputs;
  Questions questions;
};

std::map<std::string, double> zeros() {
  std::map<std::string, double> p;
  for (const auto& [task, q] : textTasks()) p[task] = 0;
  return p;
}

struct Fixture {
  std::shared_ptr<FakeEvaluator> model = std::make_shared<FakeEvaluator>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<domain::UsageEvent> recorded;
  timex::Time now = timex::Time::from_unix(1'800'000'000);
  bool ready = true;
  std::string name = "decision/local-model";
  std::unique_ptr<Tagger> tagger;

  explicit Fixture(bool withModel = true, int queue = 0) {
    model->probabilities = zeros();
    Options o;
    if (withModel) o.Evaluator = model;
    o.Ready = [this] { return std::make_pair(ready, name); };
    o.Record = [this](domain::UsageEvent e) {
      std::lock_guard lock(mu);
      recorded.push_back(std::move(e));
      cv.notify_all();
    };
    o.QueueSize = queue;
    o.Timeout = 2s;
    o.Now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    tagger = New(std::move(o));
  }
  domain::UsageEvent submit(std::string body, std::string endpoint = "openai.chat_completions") {
    size_t before;
    {
      std::lock_guard lock(mu);
      before = recorded.size();
    }
    domain::UsageEvent e;
    e.ID = "u";
    e.Endpoint = endpoint;
    e.Success = true;
    tagger->Submit(body, e);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return recorded.size() > before; });
    return recorded.back();
  }
};

const std::string kCode = chat({{"user", R"("Write a function that parses ISO dates")"}});

TEST(TaggerTest, RulesWinWithOrWithoutAModel) {
  for (bool withModel : {true, false}) {
    Fixture f(withModel);
    auto e = f.submit(chat({{"user", R"("   TRANSLATE: guten Morgen, wie geht es dir heute")"}}));
    EXPECT_EQ(e.TaskType, "translate");
    EXPECT_EQ(e.TaskTagger, "rule");
    EXPECT_EQ(e.TaskConfidence, 1.0);
    EXPECT_EQ(f.model->calls, 0);
    EXPECT_EQ(f.tagger->Status().Tagged, 1);
  }
  Fixture none(false);
  EXPECT_EQ(none.tagger->Status(), (UsageTaskTagging{"unavailable", "", 0, 0, 0, 0}));
  auto untagged = none.submit(kCode);
  EXPECT_TRUE(untagged.TaskType.empty());
}

TEST(TaggerTest, StrictArgmaxInTableOrderAndTheCache) {
  Fixture f;
  f.model->probabilities["code"] = 0.7;
  f.model->probabilities["debug"] = 0.7;
  auto e = f.submit(kCode);
  EXPECT_EQ(e.TaskType, "code");
  EXPECT_DOUBLE_EQ(e.TaskConfidence, 0.7);
  EXPECT_EQ(e.TaskTagger, "decision/local-model");
  EXPECT_EQ(f.model->questions.at("chat"),
            (Question{"noul", "Is this a greeting, thanks, a joke, an opinion question, or casual conversation?"}));
  EXPECT_EQ(f.model->inputs, std::vector<std::string>{"Write a function that parses ISO dates"});

  auto again = f.submit(kCode);
  EXPECT_EQ(again.TaskType, "code");
  EXPECT_EQ(f.model->calls, 1);
  EXPECT_EQ(f.tagger->Status(), (UsageTaskTagging{"active", "decision/local-model", 1, 1, 0, 0}));

  f.model->probabilities = zeros();
  f.model->probabilities["code"] = 0.2;
  f.model->probabilities["chat"] = 0.9;
  EXPECT_EQ(f.submit(chat({{"user", R"("Good morning! How are you doing today?")"}})).TaskType, "chat");
  f.model->probabilities = zeros();
  auto allZero = f.submit(chat({{"user", R"("Something entirely different here")"}}));
  EXPECT_EQ(allZero.TaskType, "code");
  EXPECT_EQ(allZero.TaskConfidence, 0);
}

TEST(TaggerTest, IncompleteAnswersPauseTheModel) {
  Fixture f;
  f.model->probabilities.erase("research");
  EXPECT_TRUE(f.submit(kCode).TaskType.empty());
  f.model->probabilities = zeros();
  EXPECT_TRUE(f.submit(chat({{"user", R"("Another long enough request text")"}})).TaskType.empty());
  EXPECT_EQ(f.model->calls, 1);
  // Rules still label during the pause.
  EXPECT_EQ(f.submit(chat({{"user", R"("tldr: the whole thread above")"}})).TaskType, "summarize");
  {
    std::lock_guard lock(f.mu);
    f.now = f.now + 30s;
  }
  EXPECT_EQ(f.submit(chat({{"user", R"("Another long enough request text")"}})).TaskType, "code");
  EXPECT_EQ(f.tagger->Status(), (UsageTaskTagging{"active", "decision/local-model", 2, 0, 1, 1}));
}

TEST(TaggerTest, EventsThatAreNotTagged) {
  Fixture f;
  domain::UsageEvent failed;
  failed.Endpoint = "openai.chat_completions";
  f.tagger->Submit(kCode, failed);
  domain::UsageEvent compact;
  compact.Endpoint = "openai.responses";
  compact.UpstreamPath = "/responses/compact";
  compact.Success = true;
  f.tagger->Submit(kCode, compact);
  domain::UsageEvent embedding;
  embedding.Endpoint = "openai.embeddings";
  embedding.Success = true;
  embedding.TaskType = "embedding";
  embedding.TaskTagger = "rule";
  f.tagger->Submit(kCode, embedding);
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.recorded.size(), 3u);
  EXPECT_TRUE(f.recorded[0].TaskType.empty());
  EXPECT_TRUE(f.recorded[1].TaskType.empty());
  EXPECT_EQ(f.recorded[2].TaskType, "embedding");
  EXPECT_EQ(f.model->calls, 0);
}

TEST(TaggerTest, LongTaggerNamesAreCutAtACharacterBoundary) {
  Fixture f;
  // 127 bytes, then a two-byte character across the 128-byte limit.
  f.name = "decision/" + std::string(118, 'm') + "\xC3\xA9" + std::string(10, 'x');
  auto e = f.submit(kCode);
  EXPECT_EQ(e.TaskTagger, f.name.substr(0, 127));
  EXPECT_EQ(e.TaskType, "code");
}

TEST(TaggerTest, FullQueueSkipsAndCloseRecordsTheRest) {
  Fixture f(true, 32);
  f.model->slow = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    domain::UsageEvent e;
    e.ID = std::to_string(i);
    e.Endpoint = "openai.chat_completions";
    e.Success = true;
    f.tagger->Submit(chat({{"user", "\"Request number " + std::to_string(i) + " with enough text\""}}), e);
    if (i == 0) f.model->awaitCalls(1);  // the background task holds the first job
  }
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.recorded.size(), 7u);  // 40 - 1 held - 32 queued
  }
  EXPECT_EQ(f.tagger->Status().Skipped, 7);
  ASSERT_TRUE(f.tagger->Close(ctx::background()));
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.recorded.size(), 40u);
  for (const auto& e : f.recorded) EXPECT_TRUE(e.TaskType.empty());
  EXPECT_EQ(f.tagger->Status().Skipped, 7);
  EXPECT_EQ(f.tagger->Status().Failed, 1);  // the call that Close cut short
}

TEST(TaggerTest, AfterCloseEventsPassUnchanged) {
  Fixture f;
  ASSERT_TRUE(f.tagger->Close(ctx::background()));
  EXPECT_TRUE(f.submit(kCode).TaskType.empty());
  ASSERT_TRUE(f.tagger->Close(ctx::background()));
}

}  // namespace
}  // namespace halyx::usagetask
