#include "internal/capabilitychecks/capabilitychecks.h"

#include <condition_variable>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/gateway/router.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/http/body.h"
#include "internal/inprocess/inprocess.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::capabilitychecks {
namespace {

namespace json = boost::json;

domain::Model model(std::string id, std::string provider, bool local) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = std::move(provider);
  m.Name = m.ID;
  m.IsLocal = local;
  m.EndpointFamilies = {"chat"};
  return m;
}

std::string completion(std::string_view content) {
  return json::serialize(json::object{{"choices", json::array{{{"message", {{"content", content}}}}}}});
}

// A model behind the service that passes every probe, unless told to fail
// or to hold its next request until the caller gives up.
struct FakeGateway {
  std::mutex mu;
  std::condition_variable cv;
  int status = 200;
  bool hold_next = false;
  bool holding = false;
  std::vector<std::string> models;

  void handle(http::ResponseWriter& w, http::Request& r) {
    auto body = json::parse(*http::read_all(*r.body)).as_object();
    {
      std::unique_lock lock(mu);
      models.emplace_back(body.at("model").as_string());
      if (hold_next) {
        hold_next = false;
        holding = true;
        cv.notify_all();
        lock.unlock();
        r.context.wait();
        lock.lock();
        holding = false;
        return;
      }
      if (status != 200) {
        w.write_header(status);
        return;
      }
    }
    w.write_header(200);
    if (body.contains("tools") && body.at("messages").as_array().size() == 1) {
      (void)w.write(json::serialize(json::object{
          {"choices",
           json::array{{{"message",
                         {{"tool_calls",
                           json::array{{{"id", "c1"},
                                        {"type", "function"},
                                        {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}}}}}}}}}}));
      return;
    }
    (void)w.write(completion(R"({"city":"Paris","country":"France","note":"23 red 7341"})"));
  }
  void wait_holding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::make_shared<store::SQLiteStore>(std::move(*opened));
    domain::Provider ollama{.ID = "ollama", .Name = "Ollama", .Kind = "ollama", .BaseURL = "http://127.0.0.1:11434"};
    ollama.Enabled = true;
    domain::Provider cloud{.ID = "openai", .Name = "OpenAI", .Kind = "openai", .BaseURL = "https://api.openai.com/v1"};
    cloud.Enabled = true;
    ASSERT_TRUE(db->PutProvider(c, ollama));
    ASSERT_TRUE(db->PutProvider(c, cloud));
    for (const auto& m : {model("ollama/a", "ollama", true), model("ollama/b", "ollama", true),
                          model("ollama/gpt-oss:120b-cloud", "ollama", true), model("openai/gpt", "openai", false)})
      ASSERT_TRUE(db->PutModel(c, m));
    router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(db), {});
  }

  Deps deps() {
    return Deps{
        .Checks = db.get(),
        .ListServices = [this](const ctx::Context& cc) { return db->ListServices(cc); },
        .ListModels = [this](const ctx::Context& cc) { return db->ListModels(cc); },
        .LoadedModels = [this](const ctx::Context&, const std::vector<domain::Service>&,
                               const std::vector<domain::Model>&) { return loaded; },
        .ShareableTarget = [this](const ctx::Context& cc,
                                  std::string_view id) { return shareableBenchmarkTarget(*router, cc, id); },
        .RequestsInFlight = [this] { return in_flight.load(); },
        .Transport = &transport,
        .Now = [this] { return clock.now(); },
    };
  }

  std::optional<domain::ModelCapabilityCheck> stored(std::string_view id) { return *db->ModelCapabilityCheck(c, id); }

  ctx::Context c = ctx::background();
  halyx::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db;
  std::shared_ptr<gateway::Router> router;
  FakeGateway upstream;
  inprocess::Transport transport{[this](http::ResponseWriter& w, http::Request& r) { upstream.handle(w, r); },
                                 "service-token"};
  std::atomic<int64_t> in_flight{0};
  timex::FakeClock clock{*timex::parse_rfc3339("2026-12-01T10:00:00Z")};
  std::vector<LoadedModel> loaded = {{"openai/gpt", 0},
                                     {"", 0},
                                     {"ollama/gpt-oss:120b-cloud", 0},
                                     {"ollama/a", 4096},
                                     {"ollama/b", 0}};
};

TEST_F(CheckerTest, ProbesOneLocalModelPerIdleRunAndKeepsItsResultPerRevision) {
  Checker checker(deps());
  ASSERT_TRUE(checker.runCapabilityChecks(c));
  auto a = stored("ollama/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Revision, "model:ollama/a");
  EXPECT_FALSE(stored("ollama/b"));
  ASSERT_TRUE(checker.runCapabilityChecks(c));
  EXPECT_TRUE(stored("ollama/b"));
  // Every local model has a result for its weights; the cloud ones were never asked.
  EXPECT_FALSE(checker.runCapabilityChecks(c));
  EXPECT_FALSE(stored("openai/gpt"));
  EXPECT_FALSE(stored("ollama/gpt-oss:120b-cloud"));
  {
    std::lock_guard lock(upstream.mu);
    for (const auto& m : upstream.models) EXPECT_TRUE(m == "ollama/a" || m == "ollama/b") << m;
  }

  auto record = **db->FindModel(c, "ollama/a");
  auto result = checker.modelCapabilities(c, record);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Tools.Status, "pass");
  EXPECT_EQ(result->JSON.Status, "pass");
  EXPECT_EQ(result->Vision, (capabilitycheck::Outcome{"skipped", "no_vision_claim", 0}));
  EXPECT_EQ(result->LongContext.Reason, "context_too_short");
  // New weights: the old result is not shown, and the model is asked again.
  record.Compatibility = domain::ModelCompatibility{.MaxContextTokens = 32768, .ArtifactDigest = "sha256:new"};
  ASSERT_TRUE(db->PutModel(c, record));
  EXPECT_FALSE(checker.modelCapabilities(c, record));
  loaded = {{"ollama/a", 0}};
  Checker again(deps());
  ASSERT_TRUE(again.runCapabilityChecks(c));
  ASSERT_EQ(stored("ollama/a")->Revision, "digest:sha256:new");
  // The record's context reaches the long-context probe.
  EXPECT_EQ(again.modelCapabilities(c, record)->LongContext.Status, "pass");
}

TEST_F(CheckerTest, StaysOffWhileBusyAndRestsAModelThatGaveNoAnswer) {
  loaded = {{"ollama/a", 0}};
  Checker checker(deps());
  in_flight = 1;
  EXPECT_FALSE(checker.runCapabilityChecks(c));
  in_flight = 0;
  checker.ClaimQuickBenchmark();
  EXPECT_FALSE(checker.runCapabilityChecks(c));
  checker.ReleaseQuickBenchmark();

  upstream.status = 500;
  ASSERT_TRUE(checker.runCapabilityChecks(c));
  EXPECT_FALSE(stored("ollama/a"));
  // Within the hour the model rests; after it, it is asked again.
  clock.set(clock.now() + std::chrono::minutes(59));
  EXPECT_FALSE(checker.runCapabilityChecks(c));
  upstream.status = 200;
  clock.set(clock.now() + std::chrono::minutes(1));
  ASSERT_TRUE(checker.runCapabilityChecks(c));
  EXPECT_TRUE(stored("ollama/a"));
}

TEST_F(CheckerTest, GivesWayToUserRequestsAndQuickBenchmarksKeepingNothing) {
  loaded = {{"ollama/a", 0}};
  Checker checker(deps());
  // A user request arriving while a probe is in flight cancels the probe.
  upstream.hold_next = true;
  std::thread run([&] { EXPECT_TRUE(checker.runCapabilityChecks(c)); });
  upstream.wait_holding();
  in_flight = 2;
  run.join();
  EXPECT_FALSE(stored("ollama/a"));

  // A quick benchmark stops the run and waits for it to end.
  in_flight = 0;
  upstream.hold_next = true;
  std::thread second([&] { EXPECT_TRUE(checker.runCapabilityChecks(c)); });
  upstream.wait_holding();
  checker.ClaimQuickBenchmark();
  checker.stopCapabilityCheck();
  EXPECT_FALSE(stored("ollama/a"));
  second.join();
  checker.ReleaseQuickBenchmark();

  // Nothing marked the model to rest: the next idle run asks it from the start.
  ASSERT_TRUE(checker.runCapabilityChecks(c));
  EXPECT_TRUE(stored("ollama/a"));
}

TEST(CapabilityRevision, FollowsTheFirstSignOfTheWeights) {
  auto with = [](std::function<void(domain::Model&)> edit) {
    domain::Model m;
    m.ID = "ollama/m";
    edit(m);
    return capabilityRevision(m);
  };
  EXPECT_EQ(with([](auto& m) { m.Compatibility = domain::ModelCompatibility{.Revision = "r1", .ArtifactDigest = "d1"}; }),
            "digest:d1");
  EXPECT_EQ(with([](auto& m) { m.Compatibility = domain::ModelCompatibility{.Revision = "r1"}; }), "revision:r1");
  EXPECT_EQ(with([](auto& m) {
              m.Metadata = {{"artifactDigest", " "}, {"sourceCommit", 7}, {"digest", " abc "}, {"sourceRevision", "x"}};
            }),
            "digest:abc");
  EXPECT_EQ(with([](auto& m) { m.Metadata = {{"sizeBytes", 0}, {"downloadedBytes", 1234}}; }), "size:1234");
  EXPECT_EQ(with([](auto& m) { m.Metadata = {{"sizeBytes", 12.9}}; }), "size:12");
  EXPECT_EQ(with([](auto& m) { m.Metadata = {{"sizeBytes", "99"}, {"downloadedBytes", -5}}; }), "model:ollama/m");
}

TEST(CapabilityCheckUnanswered, OnlyMissingAnswersCount) {
  capabilitycheck::Result r;
  r.Tools = {"inconclusive", "timeout", 0};
  r.JSON = {"inconclusive", "cut_off", 0};
  EXPECT_FALSE(capabilityCheckUnanswered(r));
  r.LongContext = {"inconclusive", "unreadable_reply", 0};
  EXPECT_TRUE(capabilityCheckUnanswered(r));
  r.LongContext = {"fail", "refused", 0};
  r.Vision = {"inconclusive", "request_failed", 0};
  EXPECT_TRUE(capabilityCheckUnanswered(r));
}

}  // namespace
}  // namespace halyx::capabilitychecks
