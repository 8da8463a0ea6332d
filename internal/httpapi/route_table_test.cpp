#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::httpapi {
namespace {

TEST(RouteTable, CountsByTokenRuleClassAndAppAccess) {
  const auto& routes = routeSpecs();
  EXPECT_EQ(routes.size(), 390u);
  std::map<std::string, int> classes, kinds;
  std::set<std::string> keys, tokenless;
  for (const auto& r : routes) {
    EXPECT_TRUE(keys.insert(r.Method + " " + r.Path).second) << r.Method << " " << r.Path;
    if (!r.HalyxTokenRequired) {
      tokenless.insert(r.Method + " " + r.Path);
      continue;
    }
    classes[r.TokenAccess]++;
    kinds[routeAppAccess(r)]++;
  }
  EXPECT_EQ(classes, (std::map<std::string, int>{{"", 324}, {"admin", 1}, {"node", 5}, {"app", 6},
                                                 {"gateway", 21}, {"tools", 10}, {"capabilities", 1},
                                                 {"reporter", 1}}));
  EXPECT_EQ(kinds["web"], 3);
  EXPECT_EQ(kinds["tools"], 7);
  EXPECT_EQ(kinds["inference"], 19);
  EXPECT_EQ(tokenless,
            (std::set<std::string>{"GET /health",
                                   "GET /version",
                                   "GET /v1/tool-oauth/callback",
                                   "GET /v1/model-copies/offers/plan",
                                   "GET /v1/model-copies/offers/files",
                                   "GET /v1/model-copies/offers/digest",
                                   "GET /v1/runtime-copies/offers/plan",
                                   "GET /v1/runtime-copies/offers/artifact",
                                   "POST /v1/coding-agents/enrollments/redeem",
                                   "GET /v1/coding-agents/setup.sh",
                                   "GET /v1/coding-agents/setup.ps1",
                                   "POST /v1/pairing-requests",
                                   "POST /v1/app-pairings",
                                   "POST /v1/app-pairings/{id}/poll",
                                   "POST /v1/inference-nodes/join",
                                   "POST /v1/services/{id}/cluster/join",
                                   "GET /v1/services/{id}/cluster/join.sh",
                                   "GET /v1/services/{id}/cluster/weight-files",
                                   "POST /v1/services/{id}/cluster/rdma-offer",
                                   "POST /v1/services/{id}/cluster/rdma-ready",
                                   "POST /v1/services/{id}/cluster/rdma-close"}));
}

TEST(RouteTable, RoleMatrix) {
  const std::vector<std::string> roles = {"", "admin", "internal", "inference", "app", "node", "reporter", "owner"};
  const std::map<std::string, std::set<std::string>> admitted = {
      {"", {"", "admin", "internal"}},
      {"admin", {"", "admin", "internal"}},
      {"app", {"app"}},
      {"node", {"", "admin", "internal", "node"}},
      {"gateway", {"", "admin", "internal", "inference", "app", "node"}},
      {"tools", {"", "admin", "internal", "inference", "app", "node"}},
      {"capabilities", {"", "admin", "internal", "inference", "app", "node"}},
      {"reporter", {"reporter"}},
      {"other", {}},
  };
  for (const auto& [access, allowed] : admitted) {
    for (const auto& role : roles) {
      EXPECT_EQ(tokenRoleAllowed(role, access), allowed.contains(role)) << role << " on " << access;
    }
  }
  EXPECT_EQ(effectiveRouteAccess(""), "admin");
  EXPECT_EQ(effectiveRouteAccess("node"), "node");
}

TEST(RouteTable, SecretParsing) {
  EXPECT_EQ(bearerToken("bearer abc"), "abc");
  EXPECT_EQ(bearerToken("  BEARER \t abc  "), "abc");
  EXPECT_EQ(bearerToken("Bearer a b"), "");
  EXPECT_EQ(bearerToken("Bearer"), "");
  EXPECT_EQ(bearerToken("Token abc"), "");
  EXPECT_TRUE(isChatSession("quav_chat_x"));
  EXPECT_FALSE(isChatSession("quav_chat"));
  EXPECT_FALSE(isChatSession("xquav_chat_1"));
  http::Request r;
  r.remote_addr = "[::1]:5050";
  EXPECT_EQ(accessRejectedSourceHost(r), "::1");
  r.remote_addr = "[fe80::1]";
  EXPECT_EQ(accessRejectedSourceHost(r), "fe80::1");
  r.remote_addr = "10.0.0.2:1";
  EXPECT_EQ(accessRejectedSourceHost(r), "10.0.0.2");
}

}  // namespace
}  // namespace halyx::httpapi

namespace halyx::httpapi {
namespace {

// Families register against the table: a registration the table does not
// hold, with another access class, without a handler, or of a route already
// served is refused whole; what is registered serves behind the token check,
// what is not answers 501.
TEST(RouteRegistration, CheckedAgainstTheTableAllOrNothing) {
  testing::TempDir dir;
  auto st = testing::open_store(dir);
  ServerConfig cfg;
  cfg.AuthToken = "service-secret";
  auto server = Server::NewServer(cfg, st);
  int served = 0;
  http::Handler jobs = [&served](http::ResponseWriter& w, http::Request&) {
    served++;
    writeJSONText(w, 200, "{}");
  };
  struct Case {
    std::vector<RouteRegistration> routes;
    std::string error;
  };
  const Case refused[] = {
      {{{"GET", "/v1/jobs", "", jobs}, {"GET", "/v1/no-such", "", jobs}},
       "test routes: GET /v1/no-such is not in the route table"},
      {{{"GET", "/v1/jobs", "admin", jobs}}, "test routes: GET /v1/jobs has access class \"admin\", the table says \"\""},
      {{{"GET", "/v1/jobs", "", nullptr}}, "test routes: GET /v1/jobs has no handler"},
      {{{"GET", "/v1/jobs", "", jobs}, {"GET", "/v1/jobs", "", jobs}}, "test routes: GET /v1/jobs is registered twice"},
      {{{"GET", "/health", "", jobs}}, "test routes: GET /health is already served by the frame routes"},
  };
  for (const auto& c : refused) {
    auto st2 = server->registerRoutes("test", c.routes);
    ASSERT_FALSE(st2.has_value()) << c.error;
    EXPECT_EQ(st2.error().message(), c.error);
  }
  // Nothing of a refused list was taken.
  EXPECT_EQ(server->registeredRoutes(), (std::map<std::string, std::string, std::less<>>{
                                            {"DELETE /mcp", "frame"}, {"GET /health", "frame"}, {"GET /version", "frame"}}));

  testing::LiveServer live(server->Handler());
  auto call = [&](const std::string& path, const std::string& token) {
    return live.send("GET", path, {{"Authorization", "Bearer " + token}});
  };
  EXPECT_EQ(call("/v1/jobs", "service-secret").status, 501);
  ASSERT_TRUE(server->registerRoutes("test", {{"GET", "/v1/jobs", "", jobs}}).has_value());
  EXPECT_EQ(call("/v1/jobs", "service-secret").status, 200);
  EXPECT_EQ(call("/v1/jobs", "wrong").status, 401);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(call("/v1/services", "service-secret").status, 501);
  EXPECT_EQ(server->registeredRoutes().at("GET /v1/jobs"), "test");
  EXPECT_TRUE(server->Close(ctx::background()).has_value());
  (void)st->Close();
}

}  // namespace
}  // namespace halyx::httpapi
