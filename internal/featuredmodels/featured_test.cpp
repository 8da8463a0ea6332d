#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/featuredmodels/featured.h"
#include "testing/loopback/loopback.h"

namespace halyx::featuredmodels {
namespace {

using namespace std::chrono_literals;

const char kDocument[] = R"({"schema_version":1,"generated_at":"2026-01-01T00:00:00Z",
  "collections":[
    {"id":"starter","title":"Starter","models":["qwen","gone","llama"]},
    {"id":"empty","title":"Empty","models":["gone"]},
    {"id":"","title":"No id","models":["qwen"]}],
  "models":[
    {"id":"qwen","name":"first","installs":[{"runtime":"ollama","model":"qwen3"}]},
    {"id":"qwen","name":"Qwen 3","context":-5,"downloads":100,"likes":-1,"tier":" Small ",
     "capabilities":["tools"," Tools ",""],
     "installs":[{"runtime":" MLX ","repository":"org/qwen-mlx"},{"runtime":"ollama"},
                 {"runtime":"llamacpp","repository":"org/qwen-gguf","projector":"mmproj.gguf","size_bytes":-3},
                 {"runtime":"llamacpp","repository":"../../escape"}]},
    {"id":"gone","name":"Gone","installs":[{"runtime":"ollama"}]},
    {"id":"llama","name":"Llama","downloads":500,"installs":[{"runtime":"llamacpp","repository":"org/llama","file":"a.gguf","projector":" p.gguf "}]}]})";

TEST(FeaturedParse, KeepsWhatIsValid) {
  auto s = parse(kDocument);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Collections.size(), 1u);
  const auto& models = s->Collections[0].Models;
  ASSERT_EQ(models.size(), 2u);
  const Model& q = models[0];
  EXPECT_EQ(q.Name, "Qwen 3");  // the later entry of an id wins
  EXPECT_EQ(q.ContextTokens, 0);
  EXPECT_EQ(q.Likes, 0);
  EXPECT_EQ(q.Tier, "small");
  EXPECT_EQ(q.Capabilities, std::vector<std::string>{"tools"});
  ASSERT_EQ(q.Installs.size(), 3u);
  EXPECT_EQ(q.Installs[0].Runtime, "mlx");
  EXPECT_EQ(q.Installs[0].Revision, "main");
  EXPECT_EQ(q.Installs[1].ProjectorFile, "");  // a projector needs a file
  EXPECT_EQ(q.Installs[1].SizeBytes, 0);
  EXPECT_EQ(models[1].Installs[0].ProjectorFile, "p.gguf");

  auto v2 = parse(R"({"schema_version":2})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "featuredmodels: unsupported schema version: 2");
  EXPECT_TRUE(errs::is(v2.error(), ErrSchemaVersion));
  EXPECT_EQ(parse(R"({"schema_version":1,"collections":[{"id":"a","title":"A","models":["x"]}]})").error().message(),
            "featuredmodels: catalog has no usable collections");
  EXPECT_TRUE(validHubRepository("org/name.v2"));
  for (auto bad : {"org", "../x", "org/name/extra", "org/na me", "org/.."}) EXPECT_FALSE(validHubRepository(bad)) << bad;
}

// The catalogue host and the Hub's model information route in one server.
struct FakeHosts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  bool holdCatalog = false;
  bool release = false;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu);
    log.push_back(r.path + "|" + r.header.get("If-None-Match"));
    cv.notify_all();
    if (r.path == "/v1/featured-models.json") {
      if (holdCatalog) cv.wait(lock, [&] { return release; });
      if (r.header.get("If-None-Match") == "\"f1\"") {
        w.write_header(304);
        return;
      }
      w.header().set("ETag", "\"f1\"");
      w.write_header(200);
      (void)w.write(kDocument);
      return;
    }
    if (r.path == "/api/models/org/qwen-mlx") {
      (void)w.write(R"({"downloads":50,"likes":7})");  // lower downloads keep the catalogue's
    } else if (r.path == "/api/models/org/llama") {
      (void)w.write(R"({"downloads":900})");
    } else {
      w.write_header(404);
    }
  }};
  size_t count(std::string_view prefix) {
    std::lock_guard lock(mu);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

struct FeaturedFixture : ::testing::Test {
  FakeHosts hosts;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T00:00:00Z"));
  Catalog catalog{Options{.URL = hosts.server.base_url() + "/v1/featured-models.json",
                          .HubBaseURL = hosts.server.base_url() + "/api/models/",
                          .Now = clock}};
  ctx::Context c = ctx::background();
};

TEST_F(FeaturedFixture, LoadsEnrichesAndRevalidates) {
  auto s = catalog.snapshot(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ETag, "\"f1\"");
  EXPECT_EQ(s->Collections[0].Models[0].Downloads, 100);
  EXPECT_EQ(s->Collections[0].Models[0].Likes, 7);
  EXPECT_EQ(s->Collections[0].Models[1].Downloads, 900);
  EXPECT_EQ(hosts.count("/api/models/../"), 0u);  // the escaping repository is never asked

  clock->advance(6h);
  // A stale snapshot is answered at once and refreshed in the background.
  EXPECT_EQ(catalog.snapshot(c), s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (catalog.Loaded() == s && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto revalidated = catalog.Loaded();
  ASSERT_NE(revalidated, s);
  EXPECT_EQ(revalidated->FetchedAt, clock->now());
  EXPECT_EQ(revalidated->ETag, "\"f1\"");
  EXPECT_EQ(hosts.count("/v1/featured-models.json|\"f1\""), 1u);
}

TEST_F(FeaturedFixture, ASlowFirstLoadAnswersNoneAfterFiveSeconds) {
  {
    std::lock_guard lock(hosts.mu);
    hosts.holdCatalog = true;
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(catalog.snapshot(c));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  {
    std::lock_guard lock(hosts.mu);
    hosts.release = true;
    hosts.cv.notify_all();
  }
  // The attempt was recent: no new request for 15 minutes.
  size_t asked = hosts.count("/v1/featured");
  EXPECT_FALSE(catalog.snapshot(c));
  clock->advance(14min);
  EXPECT_FALSE(catalog.snapshot(c));
  EXPECT_EQ(hosts.count("/v1/featured"), asked);
  clock->advance(1min);
  EXPECT_TRUE(catalog.snapshot(c));
}

TEST_F(FeaturedFixture, AnEnrichmentOutOfTimeChangesNoCount) {
  // One Hub answer arrives at once, another never before the budget ends.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testing::LoopbackServer hub([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path.ends_with("/llama")) {
      (void)w.write(R"({"downloads":900})");
      return;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.write_header(404);
  });
  Catalog cat(Options{.URL = hosts.server.base_url() + "/v1/featured-models.json", .HubBaseURL = hub.base_url(),
                      .Now = clock});
  auto [bc, cancel] = ctx::with_timeout(c, 1s);
  ctx::CancelGuard guard(cancel);
  auto s = cat.Refresh(bc);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Collections[0].Models[1].Downloads, 500);
}

TEST_F(FeaturedFixture, ThreeOhFourWithoutAValidatorIsRefused) {
  testing::LoopbackServer odd([](http::ResponseWriter& w, http::Request&) { w.write_header(304); });
  Catalog cat(Options{.URL = odd.base_url(), .Now = clock});
  auto r = cat.Refresh(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "featuredmodels: catalog responded 304");
}

}  // namespace
}  // namespace halyx::featuredmodels
