// Bundle import over HTTP: all plans checked before one transaction, pending
// packs with their plans stored byte for byte, updates of pending packs only,
// and a finish that enables every ready pack or none.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using httpapi::testing::Reply;
using testing::RoutePackFixture;
using testing::reply_error_code;
using testing::reply_error_message;

std::string plan(const std::string& slug, const std::string& route, const std::string& extra = "") {
  return R"({ "schemaVersion": 2, "object": "quav.halyx.route", "slug": ")" + slug + R"(", "route": )" + route +
         R"(, "presets": [], "pools": [] )" + extra + "}";
}

const std::string kLaneRoute =
    R"({"name":"Coding","fallbackModelId":"cloud/chat","enabled":true,"unknownKey":1,)"
    R"("routes":[{"id":"code","name":"Code","description":"Code.","targetModelId":"cloud/both"}]})";
const std::string kRulesRoute =
    R"({"name":"Long prompts","fallbackModelId":"cloud/chat","rules":[{"id":"long","name":"Long",)"
    R"("when":[{"fact":"request.promptTokens","op":"gt","value":1000}],"then":{"target":"cloud/both"}}]})";

std::string bundle(const std::vector<std::string>& plans, bool update = false) {
  std::string out = R"({"plans":[)";
  for (size_t i = 0; i < plans.size(); ++i) out += (i ? ", " : "") + plans[i];
  return out + "]" + (update ? R"(,"update":true)" : "") + "}";
}

std::string version_one(std::string text) {
  return text.replace(text.find(R"("schemaVersion": 2)"), 18, R"("schemaVersion": 1)");
}

class BundleImport : public RoutePackFixture {
 protected:
  void SetUp() override {
    RoutePackFixture::SetUp();
    cloud_models();
    router_status = "missing";
    start();
  }
  Reply import(const std::string& body) { return call("POST", "/v1/route-packs/import-bundle", body); }
  Reply finish(const std::string& slugs) {
    return call("POST", "/v1/route-packs/import-bundle/finish", R"({"slugs":)" + slugs + "}");
  }
  size_t packs() {
    auto list = st->ListRoutePacks(ctx::background());
    EXPECT_TRUE(list.has_value());
    return list ? list->size() : 0;
  }
};

TEST_F(BundleImport, ImportStoresPendingPacksAndExactPlans) {
  std::string lanes = plan("coding", kLaneRoute);
  std::string rules = plan("long", kRulesRoute, R"(, "providers": [{"id":"cloud","name":"Cloud","kind":"openai"}])");
  auto reply = import(bundle({lanes, rules}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json().as_object().at("slugs"), json::array({"coding", "long"}));
  for (const auto& [slug, text] : std::vector<std::pair<std::string, std::string>>{{"coding", lanes}, {"long", rules}}) {
    auto pack = st->FindRoutePackBySlug(ctx::background(), slug);
    ASSERT_TRUE(pack && *pack) << slug;
    EXPECT_FALSE((*pack)->Enabled) << slug;  // "enabled": true in the plan has no effect
    EXPECT_EQ((*pack)->Metadata.at("source"), "route-import-pending");
    auto stored = st->FindRouteImportPlan(ctx::background(), slug);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, text);  // byte for byte
  }
  EXPECT_EQ(audit_count("route_pack.created"), 1);

  // An existing pack refuses a new import; an update of pending packs works.
  auto again = import(bundle({lanes, rules}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(reply_error_message(again), "A Smart Route already exists. Refresh and try again.");
  auto updated = import(bundle({lanes, rules}, true));
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(audit_count("route_pack.updated"), 1);
}

TEST_F(BundleImport, OneBadPlanStoresNothing) {
  std::string good1 = plan("one", kRulesRoute);
  std::string good2 = plan("two", kRulesRoute);
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  std::string fifty_one;
  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back(plan("p" + std::to_string(i), kRulesRoute));
  std::vector<Case> cases = {
      {"one plan", bundle({good1}), 400, "Select between 2 and 50 Smart Routes."},
      {"51 plans", bundle(many), 400, "Select between 2 and 50 Smart Routes."},
      {"not json", R"({"plans":[)", 400, "Route bundle request is invalid or too large."},
      {"unknown key", R"({"plans":[],"x":1})", 400, "Route bundle request is invalid or too large."},
      {"third plan version 1", bundle({good1, good2, version_one(plan("three", kRulesRoute))}),
       400, "Route import plan is invalid."},
      {"wrong object", bundle({good1, R"({"object":"route","schemaVersion":2,"slug":"x","route":{}})"}), 400,
       "Route import plan is invalid."},
      {"hint with a secret", bundle({good1, plan("x", kRulesRoute, R"(, "providers": [{"id":"c","name":"C","kind":"k","password":"p"}])")}),
       400, "Route import plan is invalid."},
      {"nested secret", bundle({good1, plan("x", R"({"name":"N","fallbackModelId":"cloud/chat","metadata":{"auth":{"password":"hunter2"}}})")}),
       400, "API-visible extension data cannot contain credential-shaped fields."},
      {"same slug", bundle({good1, good1}), 400, "Route IDs in the bundle must be unique."},
      {"same route id", bundle({plan("a", R"({"id":"same","name":"A","fallbackModelId":"cloud/chat"})"),
                                plan("b", R"({"id":"same","name":"B","fallbackModelId":"cloud/chat"})")}),
       400, "A Smart Route in the bundle is invalid."},
      {"bad scope", bundle({good1, plan("x", R"({"name":"N","scope":"galaxy","fallbackModelId":"cloud/chat"})")}), 400,
       "Route scope is invalid."},
      {"update of nothing", bundle({good1, good2}, true), 409,
       "A route is no longer pending import. Refresh and try again."},
  };
  for (const auto& c : cases) {
    auto reply = import(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.substr(0, 300);
    EXPECT_EQ(reply_error_message(reply), c.message) << c.name;
    EXPECT_EQ(reply.body.find("hunter2"), std::string::npos) << c.name;
  }
  EXPECT_EQ(packs(), 0u);
  auto nested = import(bundle({good1, plan("x", R"({"name":"N","fallbackModelId":"cloud/chat","metadata":{"auth":{"password":"hunter2"}}})")}));
  EXPECT_EQ(nested.json().as_object().at("error").as_object().at("details"),
            json::object({{"field", "importPlan.route.metadata.auth.password"}}));
}

TEST_F(BundleImport, FinishEnablesReadyPacksOrNone) {
  ASSERT_EQ(import(bundle({plan("coding", kLaneRoute), plan("long", kRulesRoute)})).status, 201);
  // The lane pack needs the router model, which is missing: nothing changes.
  auto blocked = finish(R"(["long","coding"])");
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_EQ(reply_error_code(blocked), "INVALID_REQUEST");
  EXPECT_EQ(reply_error_message(blocked), "A Smart Route still needs setup.");
  EXPECT_EQ(blocked.json().as_object().at("error").as_object().at("details"), json::object({{"slug", "coding"}}));
  auto long_pack = st->FindRoutePackBySlug(ctx::background(), "long");
  ASSERT_TRUE(long_pack && *long_pack);
  EXPECT_FALSE((*long_pack)->Enabled);

  EXPECT_EQ(reply_error_message(finish(R"(["long","long"])")), "Route IDs must be unique and valid.");
  EXPECT_EQ(reply_error_message(finish("[]")), "Select between 1 and 50 Smart Routes.");

  // A rules-only pack is ready without the router model.
  auto done = finish(R"(["long"])");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json().as_object().at("slugs"), json::array({"long"}));
  long_pack = st->FindRoutePackBySlug(ctx::background(), "long");
  EXPECT_TRUE((*long_pack)->Enabled);
  EXPECT_EQ((*long_pack)->Metadata.at("source"), "route-imported");
  EXPECT_EQ(call("GET", "/v1/route-packs/long/import-plan").status, 404);
  // Finished packs are no longer pending.
  EXPECT_EQ(reply_error_message(finish(R"(["long"])")), "A route is no longer pending import. Refresh and try again.");
  EXPECT_EQ(import(bundle({plan("long", kRulesRoute), plan("coding", kLaneRoute)}, true)).status, 409);
}

}  // namespace
}  // namespace halyx::routepackapi
