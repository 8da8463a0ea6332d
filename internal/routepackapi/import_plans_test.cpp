// Import plans over HTTP: what a plan may hold, how it is stored and read
// back, and that it only ever sits beside a disabled pack.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;
using httpapi::testing::Reply;

const std::string kHead = R"("object":"quav.halyx.route","schemaVersion":2)";

class ImportPlans : public RoutePackFixture {
 protected:
  void SetUp() override {
    RoutePackFixture::SetUp();
    cloud_models();
    start();
    ASSERT_EQ(call("PUT", "/v1/route-packs/pending",
                   R"({"name":"Pending","fallbackModelId":"cloud/chat","enabled":false})")
                  .status,
              201);
    ASSERT_EQ(call("PUT", "/v1/route-packs/live", R"({"name":"Live","fallbackModelId":"cloud/chat"})").status, 201);
  }
  std::string stored(const std::string& slug) {
    auto plan = st->FindRouteImportPlan(ctx::background(), slug);
    EXPECT_TRUE(plan.has_value());
    return plan && *plan ? **plan : std::string("<none>");
  }
};

TEST_F(ImportPlans, PutStoresSortedShortestHTMLSafeText) {
  auto put = call("PUT", "/v1/route-packs/pending/import-plan",
                  R"({"schemaVersion":2.0,"object":"quav.halyx.route","b":1.50,"a":"<x&y>",)"
                  R"("providers":[{"id":"cloud","name":"Cloud","kind":"openai","managedRuntime":false}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string want =
      R"({"a":"\u003cx\u0026y\u003e","b":1.5,"object":"quav.halyx.route",)"
      R"("providers":[{"id":"cloud","kind":"openai","managedRuntime":false,"name":"Cloud"}],"schemaVersion":2})";
  EXPECT_EQ(stored("pending"), want);
  EXPECT_EQ(put.body, want + "\n");
  auto got = call("GET", "/v1/route-packs/pending/import-plan");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, want + "\n");
}

TEST_F(ImportPlans, GetKeepsAStoredPlanAsItArrived) {
  // A bundle stores the client's text; only white space goes on the way out.
  ASSERT_TRUE(st->PutRouteImportPlan(ctx::background(), "pending", R"({ "z": 1.50, "a": [1, 2] })").has_value());
  auto got = call("GET", "/v1/route-packs/pending/import-plan");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"z\":1.50,\"a\":[1,2]}\n");
}

TEST_F(ImportPlans, RefusalsStoreNothing) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string unsupported = "Import plan format is unsupported.";
  const std::string hints = "Import provider hints must contain public identity fields only.";
  const std::string bad_json = "Import plan must be valid JSON under 1 MB.";
  std::vector<Case> cases = {
      {"array", "[]", 400, "INVALID_JSON", bad_json},
      {"trailing", "{" + kHead + "} {}", 400, "INVALID_JSON", bad_json},
      {"broken", "{" + kHead, 400, "INVALID_JSON", bad_json},
      {"too large", "{" + kHead + R"(,"pad":")" + std::string(1 << 20, 'x') + "\"}", 400, "INVALID_JSON", bad_json},
      {"null", "null", 400, "INVALID_REQUEST", unsupported},
      {"string version", R"({"object":"quav.halyx.route","schemaVersion":"2"})", 400, "INVALID_REQUEST", unsupported},
      {"version 3", R"({"object":"quav.halyx.route","schemaVersion":3})", 400, "INVALID_REQUEST", unsupported},
      {"wrong object", R"({"object":"route","schemaVersion":2})", 400, "INVALID_REQUEST", unsupported},
      {"hint with a key", "{" + kHead + R"(,"providers":[{"id":"c","name":"C","kind":"openai","apiKey":"k"}]})", 400,
       "INVALID_REQUEST", hints},
      {"hint id form", "{" + kHead + R"(,"providers":[{"id":"-x","name":"C","kind":"openai"}]})", 400,
       "INVALID_REQUEST", hints},
      {"hint empty name", "{" + kHead + R"(,"providers":[{"id":"c","name":"","kind":"openai"}]})", 400,
       "INVALID_REQUEST", hints},
      {"hint numeric id", "{" + kHead + R"(,"providers":[{"id":7,"name":"C","kind":"openai"}]})", 400,
       "INVALID_REQUEST", hints},
      {"hint managed not bool",
       "{" + kHead + R"(,"providers":[{"id":"c","name":"C","kind":"openai","managedRuntime":"yes"}]})", 400,
       "INVALID_REQUEST", hints},
      {"providers object", "{" + kHead + R"(,"providers":{}})", 400, "INVALID_REQUEST", hints},
      {"secret", "{" + kHead + R"(,"pools":[{"slug":"p","input":{"apiKey":"sk-1"}}]})", 400, "INVALID_REQUEST",
       "API-visible extension data cannot contain credential-shaped fields."},
  };
  std::string many = "{" + kHead + R"(,"providers":[)";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"id":"c","name":"C","kind":"openai"})";
  cases.push_back({"101 hints", many + "]}", 400, "INVALID_REQUEST", hints});
  for (const auto& c : cases) {
    auto reply = call("PUT", "/v1/route-packs/pending/import-plan", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(testing::reply_error_code(reply), c.code) << c.name;
    EXPECT_EQ(testing::reply_error_message(reply), c.message) << c.name;
  }
  EXPECT_EQ(stored("pending"), "<none>");
  auto secret = call("PUT", "/v1/route-packs/pending/import-plan",
                     "{" + kHead + R"(,"pools":[{"slug":"p","input":{"apiKey":"sk-1"}}]})");
  EXPECT_EQ(secret.json().as_object().at("error").as_object().at("details").as_object().at("field"),
            "importPlan.pools[0].input.apiKey");
  EXPECT_EQ(secret.body.find("sk-1"), std::string::npos);
}

TEST_F(ImportPlans, AcceptedHintShapes) {
  for (const std::string providers : {R"(,"providers":null)", "", R"(,"providers":[])",
                                      R"(,"providers":[{"kind":"k","name":"N","id":"a.b_c-1"}])"}) {
    auto reply = call("PUT", "/v1/route-packs/pending/import-plan", "{" + kHead + providers + "}");
    EXPECT_EQ(reply.status, 200) << providers << ": " << reply.body;
  }
}

TEST_F(ImportPlans, PathChecksAndTheEnabledPack) {
  struct Case {
    std::string method;
    std::string slug;
    int status;
    std::string code;
  };
  const std::string plan = "{" + kHead + "}";
  std::vector<Case> cases = {
      {"GET", "-bad", 400, "INVALID_REQUEST"},    {"PUT", "-bad", 400, "INVALID_REQUEST"},
      {"DELETE", "-bad", 400, "INVALID_REQUEST"}, {"GET", "absent", 404, "ROUTE_PACK_NOT_FOUND"},
      {"PUT", "absent", 404, "ROUTE_PACK_NOT_FOUND"}, {"DELETE", "absent", 404, "ROUTE_PACK_NOT_FOUND"},
      {"PUT", "live", 409, "RESOURCE_IN_USE"},    {"GET", "live", 404, "ROUTE_IMPORT_PLAN_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, "/v1/route-packs/" + c.slug + "/import-plan", c.method == "PUT" ? plan : "");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.slug << ": " << reply.body;
    EXPECT_EQ(testing::reply_error_code(reply), c.code) << c.method << " " << c.slug;
  }
  EXPECT_EQ(testing::reply_error_message(call("GET", "/v1/route-packs/-bad/import-plan")), "Route Pack slug is invalid.");
  EXPECT_EQ(stored("live"), "<none>");
  EXPECT_EQ(call("DELETE", "/v1/route-packs/live/import-plan").status, 204);
}

TEST_F(ImportPlans, DeleteRemovesAndRepeats) {
  ASSERT_EQ(call("PUT", "/v1/route-packs/pending/import-plan", "{" + kHead + "}").status, 200);
  for (int i = 0; i < 2; ++i) {
    auto reply = call("DELETE", "/v1/route-packs/pending/import-plan");
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_EQ(stored("pending"), "<none>");
  EXPECT_EQ(call("GET", "/v1/route-packs/pending/import-plan").status, 404);
  // The pack itself is untouched and no audit event is written.
  auto pack = call("GET", "/v1/route-packs/pending");
  EXPECT_EQ(pack.status, 200);
  EXPECT_EQ(pack.json().as_object().at("enabled"), false);
}

}  // namespace
}  // namespace halyx::routepackapi
