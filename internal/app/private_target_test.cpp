// Which models data protection may move a route pack request to: a model
// behind a local runtime only while that runtime is enabled and running, a
// cloud model while its provider is enabled, never one outside the caller's
// model list or one whose adapter cannot serve the endpoint.
#include <gtest/gtest.h>

#include "internal/app/private_target.h"
#include "internal/gateway/sqlite_router_store.h"
#include "internal/http/fakes.h"
#include "internal/store/sqlite.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {
namespace {

struct Case {
  std::string name;
  std::string model;
  bool runtimeEnabled;
  std::string runtimeState;
  std::string endpoint;
  bool available;
};

TEST(PrivateTargetRetarget, ARuntimeBackedTargetCountsOnlyWhileItsRuntimeRuns) {
  const Case cases[] = {
      {"running runtime", "local/tiny", true, "running", "openai.chat_completions", true},
      {"stopped runtime", "local/tiny", true, "stopped", "openai.chat_completions", false},
      {"disabled runtime", "local/tiny", false, "running", "openai.chat_completions", false},
      {"cloud model, whatever the runtimes do", "cloud/big", true, "stopped", "openai.chat_completions", true},
      {"an endpoint the adapter cannot serve", "cloud/big", true, "running", "no.such_family", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halyx::testing::TempDir dir;
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    auto bg = ctx::background();
    for (auto [id, kind] : {std::pair{"local", "llamacpp"}, std::pair{"cloud", "openai"}}) {
      domain::Provider p;
      p.ID = id;
      p.Name = id;
      p.Kind = kind;
      p.BaseURL = "http://127.0.0.1:9/v1";
      p.Enabled = true;
      ASSERT_TRUE(st->PutProvider(bg, p));
    }
    for (auto [id, provider] : {std::pair{"local/tiny", "local"}, std::pair{"cloud/big", "cloud"}}) {
      domain::Model m;
      m.ID = id;
      m.ProviderID = provider;
      m.Name = id;
      m.EndpointFamilies = {"openai.chat_completions"};
      ASSERT_TRUE(st->PutModel(bg, m));
    }
    domain::Service runtime;
    runtime.ID = "local";
    runtime.Name = "local";
    runtime.Kind = "llamacpp";
    runtime.State = c.runtimeState;
    runtime.Enabled = c.runtimeEnabled;
    ASSERT_TRUE(st->PutService(bg, runtime));

    auto router = gateway::NewRouterWithOptions(gateway::NewSQLiteRouterStore(st), {});
    auto retarget = privateTargetRetarget(router, providers::DefaultAdapters(nullptr));
    gateway::Resolution primary;
    primary.RoutePack = std::make_shared<const domain::RoutePack>(domain::RoutePack{.Slug = "private"});
    primary.RouteDecision = std::make_shared<gateway::RouteDecision>();
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
    auto got = retarget(r, c.endpoint, "", primary, c.model, R"({"model":"x","messages":[]})");
    EXPECT_EQ(got.has_value(), c.available);
    if (got) {
      EXPECT_EQ(got->Model.ID, c.model);
      EXPECT_EQ(got->RoutePack, primary.RoutePack);
    }
  }
}

}  // namespace
}  // namespace halyx::app
