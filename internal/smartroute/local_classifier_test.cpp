#include "internal/smartroute/local_classifier.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/jsontext/jsontext.h"
#include "internal/providers/adapter.h"
#include "internal/smartroute/router_fixture_test.h"
#include "testing/loopback/loopback.h"

namespace halyx::smartroute {
namespace {

using namespace testfixture;

ClassificationRequest question(std::string text = "Write a haiku about rain") {
  return {"writing", "openai.chat_completions", std::move(text),
          {{"code", "Coding", "Programming help"}, {" prose ", "Writing", "Essays and poems"}}};
}

class LocalClassifierTest : public ::testing::Test {
 protected:
  RouterWorld world;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-01-10T12:00:00Z"));
  std::shared_ptr<LocalClassifier> classifier =
      std::make_shared<LocalClassifier>(world.reader, providers::DefaultAdapters(nullptr), clock);
};

TEST_F(LocalClassifierTest, AsksTheRuntimeAndMapsTheReplyToALane) {
  testing::FakeProvider router;
  router.reply(reply(completion(R"("{\"route\":\"route_2\"}")")));
  world.install("llamacpp", router.base_url());

  auto r = classifier->Classify(world.c, question());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->RouteID, "prose");
  EXPECT_FALSE(r->Cached);

  auto seen = router.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/chat/completions");
  // The compact request, with the runtime's own name for the model.
  std::string content;
  jsontext::append_string(content, BuildArchPrompt(question()));
  EXPECT_EQ(seen[0].body, R"({"model":"Arch-Router-1.5B-Q4_K_M.gguf","messages":[{"role":"user","content":)" +
                              content + R"(}],"temperature":0,"max_tokens":16,"stream":false})");
  EXPECT_EQ(classifier->Status(world.c), "ready");
}

TEST_F(LocalClassifierTest, RepliesAndRuntimeFailures) {
  testing::FakeProvider router;
  world.install("ollama", router.base_url());
  struct Case {
    std::string name;
    testing::CannedReply answer;
    std::string route;            // when no error
    const errs::Error* sentinel;  // when an error
    std::string message;
  } cases[] = {
      {"other", reply(completion(R"("{\"route\":\"other\"}")")), "", nullptr, ""},
      {"parts joined", reply(completion(R"([{"type":"text","text":"{\"route\":"},{"type":"text","text":"\"route_1\"}"}])")),
       "code", nullptr, ""},
      {"object text", reply(completion(R"({"text":" {'route': 'route_1'} "})")), "code", nullptr, ""},
      {"507", reply("{}", 507), "", &ErrClassifierOutOfMemory, "route classifier does not fit in memory: status 507"},
      {"404", reply("{}", 404), "", nullptr, "classifier request returned status 404"},
      {"20 KB", reply(completion("\"" + std::string(20 * 1024, 'x') + "\"")), "", &ErrInvalidClassifierOutput, ""},
      {"not a completion", reply("[1,2]"), "", &ErrInvalidClassifierOutput, ""},
      {"no choices", reply(R"({"choices":[]})"), "", &ErrInvalidClassifierOutput, ""},
      {"empty content", reply(completion(R"("  ")")), "", &ErrInvalidClassifierOutput, ""},
      {"prose", reply(completion(R"("route_2")")), "", &ErrInvalidClassifierOutput, ""},
      {"unlisted", reply(completion(R"("{\"route\":\"route_9\"}")")), "", &ErrUnknownRoute, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    router.reply(c.answer);
    auto r = classifier->Classify(world.c, question());
    if (c.sentinel == nullptr && c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->RouteID, c.route);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errs::is(r.error(), *c.sentinel)) << r.error().message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // None of these failures dropped the backend: one resolution served them all.
  EXPECT_EQ(world.reader->modelLookups.load(), 3);
}

TEST_F(LocalClassifierTest, OneResolutionPerTwoSecondsAndNoneCachedOnFailure) {
  testing::FakeProvider router;
  router.reply(reply(completion(R"("{\"route\":\"route_1\"}")")));
  world.install("llamacpp", router.base_url());
  // mlx is looked for first, then llama.cpp: one resolution is two lookups.
  std::thread other([&] { EXPECT_TRUE(classifier->Classify(world.c, question())); });
  EXPECT_TRUE(classifier->Classify(world.c, question()));
  other.join();
  EXPECT_EQ(world.reader->modelLookups.load(), 2);
  clock->advance(3s);
  EXPECT_TRUE(classifier->Classify(world.c, question()));
  EXPECT_EQ(world.reader->modelLookups.load(), 4);

  // A store failure is reported as such and never remembered.
  clock->advance(3s);
  world.reader->failing = true;
  auto failed = classifier->Classify(world.c, question());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::is(failed.error(), errClassifierStoreUnavailable));
  EXPECT_EQ(failed.error().message(), "route classifier store unavailable: disk I/O error");
  EXPECT_EQ(classifier->Status(world.c), "missing");
  world.reader->failing = false;
  EXPECT_TRUE(classifier->Classify(world.c, question()));
}

TEST_F(LocalClassifierTest, PreferenceReadinessAndTheServiceAddress) {
  testing::FakeProvider mlx, ollama, llama;
  for (auto* f : {&mlx, &ollama, &llama}) f->reply(reply(completion(R"("{\"route\":\"route_1\"}")")));
  world.install("mlx", mlx.base_url());
  world.install("ollama", ollama.base_url());
  ASSERT_TRUE(classifier->Classify(world.c, question()));
  EXPECT_EQ(mlx.requests().size(), 1u);

  // The MLX runtime stops: llama.cpp is not installed, so Ollama answers.
  world.install("mlx", mlx.base_url(), "", "stopped");
  clock->advance(3s);
  ASSERT_TRUE(classifier->Classify(world.c, question()));
  EXPECT_EQ(ollama.requests().size(), 1u);

  // A running llama.cpp service whose own address differs from its provider's wins.
  world.install("llamacpp", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()), llama.base_url());
  clock->advance(3s);
  ASSERT_TRUE(classifier->Classify(world.c, question()));
  EXPECT_EQ(llama.requests().size(), 1u);
  EXPECT_EQ(ollama.requests().size(), 1u);
}

TEST_F(LocalClassifierTest, RecordsThatAreNotReadyAreSkipped) {
  testing::FakeProvider router;
  world.install("llamacpp", router.base_url());
  auto model = world.db->FindModel(world.c, "llamacpp/smart-route-arch-router-q4_k_m.gguf");
  ASSERT_TRUE(model && *model);
  domain::Model m = **model;
  m.Metadata["managedBy"] = "someone-else";
  ASSERT_TRUE(world.db->PutModel(world.c, m));
  auto r = classifier->Classify(world.c, question());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrRouterModelUnavailable));
  EXPECT_EQ(classifier->Status(world.c), "missing");

  m.Metadata["managedBy"] = "quav-halyx";
  m.Metadata["upstreamModelId"] = "  ";
  ASSERT_TRUE(world.db->PutModel(world.c, m));
  clock->advance(3s);
  EXPECT_EQ(classifier->Status(world.c), "missing");
  EXPECT_TRUE(router.requests().empty());

  // A provider kind with no registered adapter is not ready either.
  m.Metadata["upstreamModelId"] = "Arch-Router-1.5B-Q4_K_M.gguf";
  ASSERT_TRUE(world.db->PutModel(world.c, m));
  LocalClassifier without(world.reader, {}, clock);
  EXPECT_EQ(without.Status(world.c), "missing");
  clock->advance(3s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
}

TEST_F(LocalClassifierTest, AFailedSendDropsTheBackend) {
  testing::FakeProvider router;
  router.reply(dropped());
  router.reply(reply(completion(R"("{\"route\":\"route_1\"}")")));
  world.install("llamacpp", router.base_url());
  auto r = classifier->Classify(world.c, question());
  ASSERT_FALSE(r);
  EXPECT_EQ(world.reader->modelLookups.load(), 2);
  // Without the clock moving, the next question finds the backend afresh.
  ASSERT_TRUE(classifier->Classify(world.c, question()));
  EXPECT_EQ(world.reader->modelLookups.load(), 4);
}

TEST_F(LocalClassifierTest, WaitsForAStartingRuntime) {
  struct Starting : providers::ServiceStartWaiter {
    std::string asked;
    errs::Status Wait(const ctx::Context&, std::string_view id) override {
      asked = std::string(id);
      return errs::fail(ctx::ErrDeadlineExceeded);
    }
  };
  auto starts = std::make_shared<Starting>();
  classifier->SetServiceStartWaiter(starts);
  testing::FakeProvider router;
  world.install("ollama", router.base_url());
  auto r = classifier->Classify(world.c, question());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrRouterStarting));
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "router runtime is still starting: context deadline exceeded");
  EXPECT_EQ(starts->asked, "ollama");
  EXPECT_TRUE(router.requests().empty());
}

TEST_F(LocalClassifierTest, WarmUpRetriesForTwoMinutesAndStartsOverForANewAddress) {
  auto logs = LogWaiter::install();
  const std::string failing = "Smart Route router not answering yet; warm-up will retry";
  const std::string stopped = "Smart Route router warm-up stopped; the router is not answering";
  testing::FakeProvider silent, answering;
  silent.reply(dropped());
  answering.reply(reply(completion(R"("{\"route\":\"route_9\"}")")));
  world.install("llamacpp", silent.base_url());

  auto [keep, stop] = ctx::with_cancel(world.c);
  std::thread loop([&, keep = keep] { classifier->KeepWarm(keep, std::chrono::hours(1)); });
  ASSERT_TRUE(logs->wait(failing, 1));

  // Before the retry interval no new attempt; after it, the next check retries.
  clock->advance(3s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
  clock->advance(3s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
  ASSERT_TRUE(logs->wait(failing, 2));
  EXPECT_EQ(silent.requests().size(), 2u);

  // A failure 120 s after the first one ends the warm-up for this address.
  clock->advance(115s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
  ASSERT_TRUE(logs->wait(stopped, 1));
  clock->advance(10s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
  EXPECT_EQ(silent.requests().size(), 3u);

  // Another address starts over; an unlisted route still shows the router answers.
  world.install("llamacpp", silent.base_url(), answering.base_url());
  clock->advance(3s);
  EXPECT_EQ(classifier->Status(world.c), "ready");
  ASSERT_TRUE(logs->wait("Smart Route router warmed", 1));
  EXPECT_EQ(answering.requests().size(), 1u);
  EXPECT_NE(answering.requests()[0].body.find(R"(Requested action: General. General questions and conversation.)"),
            std::string::npos);

  stop();
  loop.join();
  classifier->Close();
  logs->uninstall();
}

}  // namespace
}  // namespace halyx::smartroute
