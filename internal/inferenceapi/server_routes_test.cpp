// The inference routes registered on the whole frame: the token check, the
// roles and app access kinds in front of the road, the road's first refusals,
// and the defaults of the Smart Route budget.
#include <chrono>

#include <gtest/gtest.h>

#include "internal/httpapi/server_fixture_test.h"
#include "internal/inferenceapi/inference_api.h"

namespace halyx::inferenceapi {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Reply;

// The frame with the inference routes, as the service registers them.
class ServerTest : public httpapi::testing::ServerTest {
 protected:
  void registerFamilies(httpapi::Server& frame) override {
    inferenceAPI = std::make_shared<InferenceAPI>(frame, InferenceConfig{});
    auto registered = frame.registerRoutes("inference", routes(inferenceAPI));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
  }
  std::shared_ptr<InferenceAPI> inferenceAPI;
};

TEST_F(ServerTest, RolesClassesAndAppAccessOverHTTP) {
  start();
  std::string inference = token("t-inf", "inference");
  std::string reporter = token("t-rep", "reporter");
  std::string node = token("t-node", "node");
  std::string app_inf_tools = token("t-app1", "app", {"inference", "tools"});
  std::string app_tools = token("t-app2", "app", {"tools"});
  std::string plain = token("t-admin", "");

  struct Case {
    std::string secret, method, path;
    int status;
    std::string code, required;
  };
  const std::string pass = "NOT_IMPLEMENTED";
  const Case cases[] = {
      {inference, "GET", "/v1/settings", 403, "FORBIDDEN", "admin"},
      {inference, "POST", "/v1/chat/completions", 400, "MISSING_MODEL", ""},
      {inference, "POST", "/v1/runtime/decommission", 403, "FORBIDDEN", "admin"},
      {reporter, "POST", "/v1/central-analytics/ingest", 501, pass, ""},
      {reporter, "GET", "/v1/models", 403, "FORBIDDEN", "gateway"},
      {reporter, "GET", "/v1/jobs", 403, "FORBIDDEN", "admin"},
      {plain, "POST", "/v1/central-analytics/ingest", 403, "FORBIDDEN", "reporter"},
      {plain, "GET", "/v1/settings", 501, pass, ""},
      {"service-secret", "GET", "/v1/settings", 501, pass, ""},
      {node, "GET", "/v1/inference-node/status", 501, pass, ""},
      {node, "POST", "/v1/web/fetch", 501, pass, ""},
      {node, "GET", "/v1/capabilities", 501, pass, ""},
      {node, "GET", "/v1/settings", 403, "FORBIDDEN", "admin"},
      {node, "GET", "/v1/apps/self", 403, "FORBIDDEN", "app"},
      {app_inf_tools, "GET", "/v1/inference-node/status", 403, "FORBIDDEN", "node"},
      {app_inf_tools, "POST", "/v1/web/search", 403, "APP_ACCESS_NOT_GRANTED", "web"},
      {app_inf_tools, "POST", "/mcp", 501, pass, ""},
      {app_inf_tools, "GET", "/v1/apps/self", 501, pass, ""},
      {app_tools, "POST", "/v1/chat/completions", 403, "APP_ACCESS_NOT_GRANTED", "inference"},
      {app_tools, "GET", "/v1/models", 501, pass, ""},
      {app_tools, "GET", "/v1/models/org/name", 501, pass, ""},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path, c.secret, c.method == "POST" ? "{}" : "");
    SCOPED_TRACE(c.method + " " + c.path + " as " + c.secret);
    EXPECT_EQ(r.status, c.status);
    auto env = r.json();
    EXPECT_EQ(env.at("error").at("code").as_string(), c.code);
    if (!c.required.empty()) {
      EXPECT_EQ(env.at("error").at("details").at("requiredAccess").as_string(), c.required);
    }
  }
}

TEST_F(ServerTest, GatewayBodiesAreCheckedBeforeAnythingElse) {
  start();
  Reply not_object = call("POST", "/v1/chat/completions", "service-secret", "[1]");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_EQ(not_object.json().at("error").at("message").as_string(), "Request body must be a JSON object.");
  Reply not_json = call("POST", "/v1/messages", "service-secret", "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.json().at("error").at("code").as_string(), "INVALID_JSON");

  std::string big(httpapi::maxGatewayJSONBytes + 1, ' ');
  Reply too_big = live->send("POST", "/v1/chat/completions", {{"Authorization", "Bearer service-secret"}}, big, true);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.json().at("error").at("code").as_string(), "INVALID_REQUEST");
  EXPECT_TRUE(too_big.closed);
}

TEST_F(ServerTest, RouteBudgetDefaults) {
  start();
  EXPECT_EQ(inferenceAPI->routeBudget().requestBudget, 60s);
  EXPECT_EQ(inferenceAPI->routeBudget().fallbackReserve, 15s);
  EXPECT_EQ(inferenceAPI->routeAttempts()->totalCapacity(), 128);
  EXPECT_EQ(inferenceAPI->routeAttempts()->primaryCapacity(), 96);
  EXPECT_EQ(inferenceAPI->routeBudget().targetAttemptTimeout, 45s);

  InferenceConfig small;
  small.RouteRequestBudget = 10s;
  small.RouteTargetAttemptLimit = 1;
  InferenceAPI s2(*server, small);
  EXPECT_EQ(s2.routeBudget().fallbackReserve, 10s);
  EXPECT_EQ(s2.routeAttempts()->totalCapacity(), 1);
  EXPECT_EQ(s2.routeAttempts()->primaryCapacity(), 1);
}

}  // namespace
}  // namespace halyx::inferenceapi
