#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modellibraryapi {
namespace {

struct PriceRoutes : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  // The catalogue host is down: the table comes from the seed.
  testing::LoopbackServer down{[](http::ResponseWriter& w, http::Request&) { w.write_header(503); }};
  std::shared_ptr<modelpricing::Catalog> prices = std::make_shared<modelpricing::Catalog>(
      modelpricing::Options{.URL = down.base_url(), .Store = db});
  ModelLibraryAPI api{Deps{prices}};

  std::string raw;
  std::pair<int, boost::json::value> call(void (ModelLibraryAPI::*h)(http::ResponseWriter&, http::Request&),
                                          std::string method, std::string target, std::string body = "") {
    http::RecordingWriter w;
    auto r = http::RequestBuilder(std::move(method), std::move(target)).body(std::move(body)).build();
    (api.*h)(w, r);
    raw = w.body();
    auto v = jsonx::parse(w.body());
    return {w.code(), v ? *v : boost::json::value()};
  }
};

TEST_F(PriceRoutes, LooksUpPricesAndOverrides) {
  auto [put, saved] = call(&ModelLibraryAPI::putModelPriceOverrides, "PUT", "/v1/model-prices/overrides",
                           R"({"overrides":[{"modelId":" Mine ","input":1,"output":2},
                                            {"providerId":"OpenAI","modelId":"gpt-4o","input":0,"output":10000}]})");
  ASSERT_EQ(put, 200) << saved;
  EXPECT_EQ(raw,
            R"({"overrides":[{"modelId":"mine","input":1,"output":2},{"providerId":"openai","modelId":"gpt-4o","input":0,"output":10000}]})" "\n");

  auto [status, got] = call(&ModelLibraryAPI::getModelPrices, "GET",
                            "/v1/model-prices?model=mine&model=gpt-4o&model=unknown&provider=x&provider=openai&provider=");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(got.at("origin"), "seed");
  EXPECT_NE(raw.find(
            R"("prices":[{"modelId":"mine","providerId":"x","input":1,"output":2,"source":"override"},)"
            R"({"modelId":"gpt-4o","providerId":"openai","input":0,"output":10000,"source":"override"},)"
            R"({"modelId":"unknown","source":""}])"), std::string::npos) << raw;

  auto [bad, _] = call(&ModelLibraryAPI::putModelPriceOverrides, "PUT", "/v1/model-prices/overrides",
                       R"({"overrides":[{"modelId":"a","input":10000.5,"output":1}]})");
  EXPECT_EQ(bad, 400);
  auto [unknown, __] = call(&ModelLibraryAPI::putModelPriceOverrides, "PUT", "/v1/model-prices/overrides",
                            R"({"overrides":[],"extra":1})");
  EXPECT_EQ(unknown, 400);
  EXPECT_EQ(prices->Overrides(ctx::background()).size(), 2u);
}

TEST_F(PriceRoutes, RefusesBadLookupsAndFailedRefreshes) {
  std::string many = "/v1/model-prices?";
  for (int i = 0; i < 201; ++i) many += "model=m&";
  auto [tooMany, body] = call(&ModelLibraryAPI::getModelPrices, "GET", many);
  EXPECT_EQ(tooMany, 400);
  EXPECT_EQ(body.at("error").at("details"), (boost::json::object{{"limit", "200"}}));
  auto [mismatch, details] = call(&ModelLibraryAPI::getModelPrices, "GET", "/v1/model-prices?model=a&model=b&provider=x");
  EXPECT_EQ(mismatch, 400);
  EXPECT_EQ(details.at("error").at("details"), (boost::json::object{{"models", "2"}, {"providers", "1"}}));
  auto [refresh, failed] = call(&ModelLibraryAPI::postModelPriceRefresh, "POST", "/v1/model-prices/refresh");
  EXPECT_EQ(refresh, 502);
  EXPECT_EQ(failed.at("error").at("code"), "MODEL_PRICING_REFRESH_FAILED");

  ModelLibraryAPI without{Deps{}};
  http::RecordingWriter w;
  auto r = http::RequestBuilder("GET", "/v1/model-prices").build();
  without.getModelPrices(w, r);
  EXPECT_EQ(w.code(), 503);
}

}  // namespace
}  // namespace halyx::modellibraryapi
