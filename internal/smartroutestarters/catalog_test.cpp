// The starter catalogue against a catalogue host on loopback: the built-in
// snapshot first, revalidation, the pause after a failure, one refresh at a
// time, and the document checks.
#include <atomic>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/smartroutestarters/catalog.h"
#include "testing/loopback/loopback.h"

namespace halyx::smartroutestarters {
namespace {

// The catalogue host: answers with the scripted status and document, an
// ETag, and 304 to a matching If-None-Match.
struct FakeHost {
  std::mutex mu;
  int status = 200;
  std::string document = std::string(BuiltInDocument());
  std::string etag = "\"v1\"";
  std::atomic<int> requests{0};
  std::string last_if_none_match;

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++requests;
      std::lock_guard lock(mu);
      last_if_none_match = r.header.get("If-None-Match");
      if (!etag.empty() && last_if_none_match == etag) {
        w.write_header(304);
        return;
      }
      w.header().set("ETag", etag);
      w.write_header(status);
      (void)w.write(document);
    };
  }
};

class StarterCatalog : public ::testing::Test {
 protected:
  Catalog make(std::string url = "") {
    return Catalog(Options{.URL = url.empty() ? host_server.base_url() + "/starters.json" : url,
                           .Freshness = {},
                           .Client = nullptr,
                           .Now = clock});
  }
  FakeHost host;
  testing::LoopbackServer host_server{host.handler()};
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::now());
};

TEST_F(StarterCatalog, BuiltInDocumentParses) {
  auto s = Parse(BuiltInDocument());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(s->Collections.size(), 2u);
  EXPECT_EQ(s->Collections[0].Starters.size(), 2u);
  ASSERT_EQ(s->Collections[1].Starters.size(), 3u);
  const auto& budget = s->Collections[1].Starters[0];
  EXPECT_EQ(budget.ID, "budget-aware");
  EXPECT_EQ(budget.BudgetMonthUSD, 100);
  ASSERT_EQ(budget.Rules.size(), 1u);
  EXPECT_EQ(budget.Rules[0].Target, "");
  EXPECT_EQ(budget.Rules[0].TargetHint, "A model on this machine.");
  EXPECT_EQ(timex::format_rfc3339(s->GeneratedAt), "2026-08-31T00:00:00Z");
}

TEST_F(StarterCatalog, FetchRevalidateAndPause) {
  auto catalog = make();
  auto first = catalog.Current(ctx::background());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ETag, "\"v1\"");
  EXPECT_EQ(host.requests.load(), 1);
  // Still fresh: no request.
  EXPECT_EQ(catalog.Current(ctx::background()), first);
  EXPECT_EQ(host.requests.load(), 1);
  // 304 renews the fetch time and keeps the content.
  clock->advance(std::chrono::hours(1));
  auto renewed = catalog.Refresh(ctx::background());
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  EXPECT_EQ(host.last_if_none_match, "\"v1\"");
  EXPECT_GT((*renewed)->FetchedAt, first->FetchedAt);
  EXPECT_EQ((*renewed)->Collections.size(), first->Collections.size());
  // A refused document keeps the previous snapshot.
  {
    std::lock_guard lock(host.mu);
    host.etag.clear();
    host.status = 500;
  }
  auto failed = catalog.Refresh(ctx::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "smartroutestarters: catalog responded 500");
  EXPECT_EQ(catalog.Current(ctx::background()), *renewed);
}

TEST_F(StarterCatalog, NoSnapshotPausesAfterAFailure) {
  {
    std::lock_guard lock(host.mu);
    host.status = 500;
  }
  auto catalog = make();
  EXPECT_EQ(catalog.Current(ctx::background()), nullptr);
  EXPECT_EQ(host.requests.load(), 1);
  clock->advance(std::chrono::minutes(14));
  EXPECT_EQ(catalog.Current(ctx::background()), nullptr);
  EXPECT_EQ(host.requests.load(), 1);  // paused: no request
  {
    std::lock_guard lock(host.mu);
    host.status = 200;
  }
  clock->advance(std::chrono::minutes(2));
  EXPECT_NE(catalog.Current(ctx::background()), nullptr);
  EXPECT_EQ(host.requests.load(), 2);
}

TEST_F(StarterCatalog, DocumentRefusals) {
  auto with = [](std::string from, std::string to) {
    std::string doc(BuiltInDocument());
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  struct Case {
    std::string name, document, error;
  };
  std::vector<Case> cases = {
      {"version", with(R"("schema_version": 1)", R"("schema_version": 2)"),
       "smartroutestarters: unsupported schema version: 2"},
      {"locale", with(R"("locale": "en")", R"("locale": "EN")"), R"(smartroutestarters: unsupported locale "EN")"},
      {"wrong type", with(R"("revision": 1, "name": "Everyday)", R"("revision": "1", "name": "Everyday)"), ""},
      {"no collections", with(R"("collections": [)", R"("collections": [], "x": [)"),
       "smartroutestarters: catalog has an invalid collection count"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.document);
    ASSERT_FALSE(s.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
  // A starter with a tab in its name is dropped; the others stay.
  auto dropped = Parse(with("\"name\": \"Creative and Code\"", "\"name\": \"Creative\\tand Code\""));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->Collections[0].Starters.size(), 1u);
  // A rule target in other case makes its starter unusable.
  auto upper = Parse(with(R"("then": {"target_hint": "The model you want to try."})", R"("then": {"target": "Router"})"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->Collections[1].Starters.size(), 2u);
  auto router = Parse(with(R"("then": {"target_hint": "The model you want to try."})", R"("then": {"target": "router"})"));
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->Collections[1].Starters.size(), 3u);
}

}  // namespace
}  // namespace halyx::smartroutestarters
