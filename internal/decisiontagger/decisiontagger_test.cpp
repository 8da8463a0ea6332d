// The decision tagger over a real SQLite store, the real loaded-model prober
// and the real Ollama adapter, against a loopback fake of a local engine that
// lists its loaded models and answers evaluations.
#include "internal/decisiontagger/decisiontagger.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/providers/adapters.h"
#include "internal/store/store.h"
#include "internal/usagetask/tagger.h"
#include "testing/fakesystemone/fakesystemone.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::decisiontagger {
namespace {

using halyx::testing::FakeSystemOne;
using halyx::testing::TempDir;

constexpr std::string_view kQuestions = R"({"q1":{"type":"noul","instructions":"Is this code?"}})";

// An adapter answering every call with a fixed status and body.
class CannedAdapter : public providers::Adapter {
 public:
  CannedAdapter(int status, std::string body) : status_(status), body_(std::move(body)) {}
  errs::Result<providers::Response> Invoke(const ctx::Context&, const credentials::Secret&,
                                           const providers::Request& request) override {
    ++calls;
    sent = std::string(request.Body.view());
    return providers::Response{status_, {}, http::string_body(body_)};
  }
  domain::ProviderKind Kind() const override { return "ollama"; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view family) const override { return family == "evaluation.systemone"; }
  int calls = 0;
  std::string sent;

 private:
  int status_;
  std::string body_;
};

class DecisionTagger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    addEngine("ollama", engine);
  }
  void TearDown() override {
    tagger.reset();
    if (st) (void)st->Close();
  }

  void addEngine(const std::string& id, FakeSystemOne& fake, bool enabled = true) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = "ollama";
    p.BaseURL = fake.base_url();
    p.Enabled = enabled;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p));
    domain::Service s;
    s.ID = id;
    s.Name = id;
    s.Kind = "ollama";
    s.State = "running";
    s.BaseURL = fake.base_url();
    s.Enabled = true;
    ASSERT_TRUE(st->PutService(ctx::background(), s));
  }

  void addModel(const std::string& provider, const std::string& runtimeName, bool decision = true,
                bool local = true, bool hidden = false) {
    domain::Model m;
    m.ID = provider + "/" + runtimeName;
    m.ProviderID = provider;
    m.Name = runtimeName;
    m.IsLocal = local;
    m.Hidden = hidden;
    m.EndpointFamilies = {decision ? "evaluation.systemone" : "openai.chat_completions"};
    m.Metadata["runtimeName"] = runtimeName;
    ASSERT_TRUE(st->PutModel(ctx::background(), m));
  }

  static std::string ps(const std::vector<std::string>& names) {
    std::string out = R"({"models":[)";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + std::string(R"({"name":")") + names[i] + "\"}";
    return out + "]}";
  }

  void start(providers::AdapterMap adapters = providers::DefaultAdapters(nullptr)) {
    Deps d;
    d.Store = st;
    d.Adapters = std::move(adapters);
    d.Prober = loadedmodels::NewProber(providers::default_provider_client());
    d.Clock = clock;
    tagger = std::make_unique<Tagger>(std::move(d));
  }

  // Readiness once computed in the background.
  std::pair<bool, std::string> settled() {
    (void)tagger->Readiness();
    auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(10));
    EXPECT_TRUE(tagger->Wait(c));
    cancel();
    return tagger->Readiness();
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  FakeSystemOne engine;
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix_nano(1) + std::chrono::hours(24 * 365 * 50));
  std::unique_ptr<Tagger> tagger;
};

TEST_F(DecisionTagger, TargetIsTheLoadedLocalDecisionModelDefaultFirst) {
  FakeSystemOne cloudish;
  addEngine("disabled", cloudish, false);
  addModel("ollama", "brio:a");
  addModel("ollama", "brio:b");
  addModel("ollama", "chat:latest", false);
  addModel("ollama", "hidden:latest", true, true, true);
  addModel("ollama", "idle:latest");
  addModel("disabled", "brio:c");
  cloudish.set_route("/api/ps", ps({"brio:c"}));
  engine.set_route("/api/ps", ps({"brio:b", "brio:a", "chat:latest", "hidden:latest"}));
  start();

  struct Case {
    std::string name, defaultModel, want;
  } cases[] = {
      {"without a default the smaller id", "", "ollama/brio:a"},
      {"the default first though listed later", "ollama/brio:b", "ollama/brio:b"},
      {"a default that is not loaded gives way", "ollama/idle:latest", "ollama/brio:a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    domain::SettingsOverride settings;
    settings.DecisionDefaultModelID = tc.defaultModel;
    ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), settings));
    auto target = tagger->localTarget(ctx::background());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->model.ID, tc.want);
    EXPECT_EQ(target->provider.ID, "ollama");
  }

  // Installed but not loaded, a chat model, a hidden or a disabled provider's
  // model: none is a target.
  engine.set_route("/api/ps", ps({"idle-other:latest", "chat:latest", "hidden:latest"}));
  EXPECT_FALSE(tagger->localTarget(ctx::background()));
}

TEST_F(DecisionTagger, CloudModelsServingDecisionsAreNeverTargets) {
  domain::Provider p;
  p.ID = "ts";
  p.Name = "ts";
  p.Kind = "typesafe";
  p.BaseURL = engine.base_url();
  p.Enabled = true;
  ASSERT_TRUE(st->PutProvider(ctx::background(), p));
  addModel("ts", "decider", true, true);
  engine.set_route("/api/ps", ps({"decider"}));
  start();
  EXPECT_FALSE(tagger->localTarget(ctx::background()));
}

TEST_F(DecisionTagger, ReadinessNeverWaitsAndRefreshesOncePerThirtySeconds) {
  addModel("ollama", "brio:latest");
  engine.set_route("/api/ps", ps({"brio:latest"}));
  start();

  // The first questions answer at once, and all of them together start one
  // recomputation.
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (tagger->Readiness().first) ++ready;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ready.load(), 0);
  auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(10));
  ASSERT_TRUE(tagger->Wait(c));
  cancel();
  EXPECT_EQ(engine.route_requests(), 1u);
  EXPECT_EQ(tagger->Readiness(), std::make_pair(true, std::string("decision/ollama/brio:latest")));

  // Unloaded: still the target until 30 s have passed, then no longer.
  engine.set_route("/api/ps", ps({}));
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(settled(), std::make_pair(true, std::string("decision/ollama/brio:latest")));
  EXPECT_EQ(engine.route_requests(), 1u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(settled(), std::make_pair(false, std::string()));
  EXPECT_EQ(engine.route_requests(), 2u);
}

TEST_F(DecisionTagger, FreshReadinessComputesTheFirstAnswer) {
  addModel("ollama", "brio:latest");
  engine.set_route("/api/ps", ps({"brio:latest"}));
  start();
  EXPECT_EQ(tagger->FreshReadiness(ctx::background()), std::make_pair(true, std::string("decision/ollama/brio:latest")));

  // A caller whose context has already ended gets no target, stored like any
  // other answer: the next recomputation is 30 s away.
  start();
  auto [ended, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(tagger->FreshReadiness(ended), std::make_pair(false, std::string()));
  EXPECT_EQ(tagger->Readiness(), std::make_pair(false, std::string()));
}

TEST_F(DecisionTagger, EvaluatesThroughTheEngineForUsageTagging) {
  addModel("ollama", "brio:latest");
  engine.set_route("/api/ps", ps({"brio:latest"}));
  start();
  auto none = tagger->Evaluate(ctx::background(), "fix this", {{"code", {"noul", "Is this code?"}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no local decision model is loaded");

  ASSERT_TRUE(settled().first);
  auto result = tagger->Evaluate(ctx::background(), "fix \"this\" bug", {{"code", {"noul", "Is this code?"}}});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->Answers.size(), 1u);
  EXPECT_EQ(result->Answers.at("code").Type, "noul");
  EXPECT_EQ(result->Answers.at("code").Noul, 0.8);
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].path.ends_with("/systemone")) << seen[0].path;
  EXPECT_NE(seen[0].body.find(R"("state":"fix \"this\" bug")"), std::string::npos) << seen[0].body;
  EXPECT_FALSE(seen[0].header.has("Authorization"));

  // Usage tagging labels an event with the engine's answers.
  std::shared_ptr<Tagger> shared(tagger.release());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<domain::UsageEvent> recorded;
  usagetask::Options o;
  o.Evaluator = shared;
  o.Ready = [shared] { return shared->Readiness(); };
  o.Record = [&](domain::UsageEvent e) {
    std::lock_guard lock(mu);
    recorded.push_back(std::move(e));
    cv.notify_all();
  };
  auto tasks = usagetask::New(std::move(o));
  domain::UsageEvent event;
  event.Endpoint = "openai.chat_completions";
  event.Status = 200;
  event.Success = true;
  tasks->Submit(R"({"messages":[{"role":"user","content":"Please refactor this function for me"}]})", event);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !recorded.empty(); }));
  }
  (void)tasks->Close(ctx::background());
  EXPECT_EQ(recorded[0].TaskTagger, "decision/ollama/brio:latest");
  EXPECT_FALSE(recorded[0].TaskType.empty());
  shared->Close();
}

TEST_F(DecisionTagger, RepliesAreBoundedAndCheckedAgainstTheQuestions) {
  addModel("ollama", "brio:latest");
  engine.set_route("/api/ps", ps({"brio:latest"}));
  const std::string good = R"({"model":"m","answers":{"q1":{"type":"noul","noul":0.25}}})";
  auto padded = [&](size_t size) { return good + std::string(size - good.size(), ' '); };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantError;
  } cases[] = {
      {"exactly 1 MiB", 200, padded(maxDecisionTaggerResponseBytes), ""},
      {"one byte more", 200, padded(maxDecisionTaggerResponseBytes + 1), "decision model did not answer"},
      {"status 500", 500, good, "decision model did not answer"},
      {"answers another question", 200, R"({"model":"m","answers":{"q2":{"type":"noul","noul":0.25}}})", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto canned = std::make_shared<CannedAdapter>(tc.status, tc.body);
    start(providers::AdapterMap{{"ollama", canned}});
    ASSERT_TRUE(settled().first);
    auto r = tagger->EvaluateJSON(ctx::background(), R"({"text":"hi"})", kQuestions);
    EXPECT_EQ(canned->sent, std::string(R"({"state":{"text":"hi"},"questions":)") + std::string(kQuestions) + "}");
    if (tc.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Answers.at("q1").Noul, 0.25);
    } else {
      ASSERT_FALSE(r);
      if (tc.wantError != "*") EXPECT_EQ(r.error().message(), tc.wantError);
    }
  }
  // A provider kind without an adapter for decisions.
  start(providers::AdapterMap{});
  ASSERT_TRUE(settled().first);
  auto r = tagger->EvaluateJSON(ctx::background(), R"("x")", kQuestions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decision model provider is unavailable");
}

}  // namespace
}  // namespace halyx::decisiontagger
