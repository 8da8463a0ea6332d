// Tuning over HTTP: the sampling status, the preview of one text, the dry run
// over retained requests and the lane suggestions, with a counting router
// model and the real sample reservoir.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"
#include "internal/smartroute/classifier.h"

namespace halyx::routepackapi {
namespace {

using httpapi::testing::Reply;
using testing::RoutePackFixture;

// Picks the lane whose id the text names; "billing" texts fit a lane named
// billing when it is offered; fails everything once told to.
class CountingClassifier : public smartroute::Classifier {
 public:
  errs::Result<smartroute::ClassificationResult> Classify(const ctx::Context&,
                                                          const smartroute::ClassificationRequest& req) override {
    ++calls;
    if (fail) return errs::fail(errs::New("router model crashed"));
    for (const auto& lane : req.Routes) {
      if (req.Text.find(lane.ID) != std::string::npos) return smartroute::ClassificationResult{.RouteID = lane.ID};
    }
    return smartroute::ClassificationResult{};
  }
  smartroute::RouterModelStatus Status(const ctx::Context&) override { return std::string(smartroute::RouterModelReady); }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

const std::string kPack =
    R"({"name":"Support","fallbackModelId":"cloud/chat","metadata":{"tuningSamples":true},"routes":[)"
    R"({"id":"code","name":"Code","description":"Code questions.","targetModelId":"cloud/both"}]})";
const std::string kSavedLanes =
    R"({"routes":[{"id":"code","name":"Code","description":"Code questions.","targetModelId":"cloud/both"}]})";

class Tuning : public RoutePackFixture {
 protected:
  void SetUp() override {
    RoutePackFixture::SetUp();
    counting = std::make_shared<CountingClassifier>();
    classifier = counting;
    cloud_models();
    RoutePackDeps deps;
    deps.Classifier = counting;
    start(std::move(deps));
    ASSERT_EQ(call("PUT", "/v1/route-packs/support", kPack).status, 201);
  }
  std::shared_ptr<CountingClassifier> counting;
};

TEST_F(Tuning, StatusShowsTheReservoir) {
  samples->Observe("support", "hello");
  auto reply = call("GET", "/v1/route-packs/support/tuning");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("object"), "quav.halyx.route_tuning_status");
  EXPECT_EQ(out.at("enabled"), true);
  EXPECT_EQ(out.at("samples"), 1);
  EXPECT_EQ(out.at("capacity"), 200);
  EXPECT_EQ(out.at("retentionHours"), 168);
  auto missing = call("GET", "/v1/route-packs/nope/tuning");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(testing::reply_error_message(missing), "Smart route not found.");
}

TEST_F(Tuning, PreviewOfOneText) {
  auto ok = call("POST", "/v1/route-packs/support/preview", R"({"text":"some code please"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto out = ok.json().as_object();
  EXPECT_EQ(out.at("routeId"), "code");
  EXPECT_EQ(out.at("targetModelId"), "cloud/both");
  EXPECT_EQ(out.at("fallback"), false);
  EXPECT_EQ(call("POST", "/v1/route-packs/support/preview", R"({"text":")" + std::string(16384, 'x') + "\"}").status,
            200);
  auto big = call("POST", "/v1/route-packs/support/preview", R"({"text":")" + std::string(16385, 'x') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json().as_object().at("error").as_object().at("details"), json::object({{"maxBytes", 16384}}));
  auto blank = call("POST", "/v1/route-packs/support/preview", R"({"text":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(testing::reply_error_message(blank), "A route preview needs prompt text.");
  EXPECT_EQ(call("POST", "/v1/route-packs/support/preview", R"({"text":"a","x":1})").status, 400);
}

TEST_F(Tuning, DryRunOfTheSavedLanesMovesNothing) {
  for (int i = 0; i < 150; ++i) samples->Observe("support", (i % 2 ? "code " : "chat ") + std::to_string(i));
  auto reply = call("POST", "/v1/route-packs/support/dry-run", kSavedLanes);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("sampled"), 60);
  EXPECT_EQ(out.at("retained"), 150);
  EXPECT_EQ(out.at("moved"), 0);
  EXPECT_TRUE(out.at("moves").is_null());
  EXPECT_EQ(counting->calls.load(), 60);  // identical lanes: one classification per sample
  EXPECT_EQ(out.at("unmatchedBefore"), out.at("unmatchedAfter"));
  const auto& lanes = out.at("lanes").as_array();
  ASSERT_EQ(lanes.size(), 1u);
  EXPECT_EQ(lanes[0].as_object().at("count").as_int64() + out.at("unmatchedAfter").as_int64(), 60);
}

TEST_F(Tuning, DryRunReportsMovesInOrder) {
  for (const std::string text : {"billing question", "billing refund", "code help", "code and billing", "hello"}) {
    samples->Observe("support", text);
  }
  auto reply = call("POST", "/v1/route-packs/support/dry-run",
                    R"({"routes":[{"id":"billing","name":"Billing","description":"Bills."},)"
                    R"({"id":"code","name":"Code","description":"Code questions."}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("sampled"), 5);
  EXPECT_EQ(out.at("moved"), 3);
  // "code and billing" names billing first among the offered lanes.
  json::array want{json::object{{"to", "billing"}, {"count", 2}},
                   json::object{{"from", "code"}, {"to", "billing"}, {"count", 1}}};
  EXPECT_EQ(out.at("moves"), json::value(want));
  EXPECT_EQ(out.at("lanes").as_array()[0].as_object().at("share"), 0.6);
}

TEST_F(Tuning, DryRunRefusals) {
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no lanes", R"({"routes":[]})", 400, "A dry run needs at least one candidate route."},
      {"repeated id", R"({"routes":[{"id":"a"},{"id":" a "}]})", 400, "Candidate routes need distinct, non-empty ids."},
      {"unknown member", R"({"routes":[{"id":"a"}],"x":1})", 400, "Request body must be a valid dry-run object."},
      {"no samples", kSavedLanes, 409,
       "This route has no retained requests to replay. Turn on tuning samples and send some traffic first."},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/v1/route-packs/support/dry-run", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(testing::reply_error_message(reply), c.message) << c.name;
  }
  EXPECT_EQ(call("POST", "/v1/route-packs/support/dry-run", R"({"routes":[{"id":"a"},{"id":" a "}]})")
                .json().as_object().at("error").as_object().at("details"),
            json::object({{"routeId", " a "}}));
  samples->Observe("support", "hello");
  counting->fail = true;
  auto failed = call("POST", "/v1/route-packs/support/dry-run", kSavedLanes);
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(testing::reply_error_message(failed),
            "The router model did not answer any replayed request. Make sure it is ready, then try again.");
  auto suggestions = call("GET", "/v1/route-packs/support/suggestions");
  EXPECT_EQ(suggestions.status, 409);
}

TEST_F(Tuning, SuggestionsGroupUnroutedTexts) {
  auto empty = call("GET", "/v1/route-packs/support/suggestions");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json().as_object().at("suggestions"), json::array{});
  for (const std::string text :
       {"invoice refund needed", "refund my invoice", "invoice refund again", "code review", "weather today"}) {
    samples->Observe("support", text);
  }
  auto reply = call("GET", "/v1/route-packs/support/suggestions");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto out = reply.json().as_object();
  EXPECT_EQ(out.at("analyzed"), 5);
  EXPECT_EQ(out.at("unrouted"), 4);
  const auto& list = out.at("suggestions").as_array();
  ASSERT_FALSE(list.empty());
  const auto& first = list[0].as_object();
  EXPECT_EQ(first.at("count"), 3);
  std::string id(first.at("suggestedId").as_string());
  EXPECT_TRUE(id == "invoice-refund" || id == "refund-invoice") << id;
  EXPECT_EQ(std::string(first.at("description").as_string()).rfind("Requests about ", 0), 0u);
}

TEST(JoinTerms, EnglishLists) {
  EXPECT_EQ(joinTerms({}), "");
  EXPECT_EQ(joinTerms({"a"}), "a");
  EXPECT_EQ(joinTerms({"a", "b"}), "a and b");
  EXPECT_EQ(joinTerms({"invoice", "refund", "billing"}), "invoice, refund and billing");
}

}  // namespace
}  // namespace halyx::routepackapi
