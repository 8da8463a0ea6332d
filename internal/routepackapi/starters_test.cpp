// The starter routes: the catalogue's snapshot as the answer, and a refresh
// whose failure never shows the catalogue's error text.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"
#include "internal/smartroutestarters/catalog.h"
#include "testing/loopback/loopback.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;

class StarterRoutes : public RoutePackFixture {
 protected:
  std::atomic<int> status{200};
  halyx::testing::LoopbackServer host{[this](http::ResponseWriter& w, http::Request&) {
    w.write_header(status.load());
    (void)w.write(status.load() == 200 ? std::string(smartroutestarters::BuiltInDocument()) : "secret failure text");
  }};
};

TEST_F(StarterRoutes, ListAndRefresh) {
  RoutePackDeps deps;
  deps.Starters = std::make_shared<smartroutestarters::Catalog>(
      smartroutestarters::Options{.URL = host.base_url() + "/starters.json"});
  start(std::move(deps));
  auto list = call("GET", "/v1/smart-route-starters");
  ASSERT_EQ(list.status, 200) << list.body;
  auto out = list.json().as_object();
  EXPECT_EQ(out.at("locale"), "en");
  EXPECT_EQ(out.at("generatedAt"), "2026-08-31T00:00:00Z");
  EXPECT_TRUE(out.contains("fetchedAt"));
  const auto& featured = out.at("data").as_array().at(0).as_object();
  const auto& starter = featured.at("starters").as_array().at(0).as_object();
  EXPECT_EQ(starter.at("id"), "everyday-assistant");
  EXPECT_FALSE(starter.contains("rules"));
  EXPECT_FALSE(starter.contains("budgetMonthUsd"));
  EXPECT_EQ(starter.at("lanes").as_array().at(0).as_object().size(), 4u);

  status = 500;
  auto failed = call("POST", "/v1/smart-route-starters/refresh");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(testing::reply_error_code(failed), "SMART_ROUTE_STARTERS_REFRESH_FAILED");
  EXPECT_EQ(failed.body.find("secret failure text"), std::string::npos);
  EXPECT_EQ(failed.body.find("responded"), std::string::npos);
  // The previous snapshot is still shown.
  EXPECT_EQ(call("GET", "/v1/smart-route-starters").json().as_object().at("data").as_array().size(), 2u);
  status = 200;
  EXPECT_EQ(call("POST", "/v1/smart-route-starters/refresh").status, 200);
}

TEST_F(StarterRoutes, WithoutACatalogue) {
  start();
  auto list = call("GET", "/v1/smart-route-starters");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json(), json::value(json::object{{"data", json::array{}}}));
  auto refresh = call("POST", "/v1/smart-route-starters/refresh");
  EXPECT_EQ(refresh.status, 503);
  EXPECT_EQ(testing::reply_error_code(refresh), "SMART_ROUTE_STARTERS_UNAVAILABLE");
}

}  // namespace
}  // namespace halyx::routepackapi
