#include <gtest/gtest.h>

#include <mutex>

#include "internal/credentials/credentials.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/searchapi/search_api.h"
#include "internal/toolstore/toolstore.h"
#include "testing/loopback/loopback.h"

namespace halyx::searchapi {
namespace {

using namespace httpapi::testing;
namespace json = boost::json;

const std::string kToken = "search-secret";

// Stands in for the cloud search providers: records each request and answers
// by path.
struct FakeProviders {
  struct Seen {
    std::string method, path, auth, body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  int brave_status = 401;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    auto body = http::read_all(*r.body);
    {
      std::lock_guard lock(mu);
      seen.push_back({r.method, r.path, r.header.get("Authorization") + r.header.get("X-Subscription-Token"),
                      body ? *body : ""});
    }
    w.header().set("Content-Type", "application/json");
    if (r.path == "/res/v1/web/search") {
      w.write_header(brave_status);
      (void)w.write(R"({"web":{"results":[{"url":"https://brave.example/a","title":"A"}]}})");
      return;
    }
    w.write_header(200);
    (void)w.write(R"({"results":[
      {"url":" https://www.example.com/one/ ","title":"  One   page ","content":"first"},
      {"url":"http://www.example.com/one#frag","title":"duplicate"},
      {"url":"mailto:someone@example.com","title":"mail"},
      {"url":"https://other.example/two","title":"","content":"second","published_date":"03/05/2024"}]})");
  }};
  size_t calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class SearchRoutes : public ::testing::Test {
 protected:
  void start(std::shared_ptr<searchengine::Engine> engine) {
    raw = open_store(dir);
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw, vault);
    Deps d;
    d.Store = raw;
    d.Vault = vault;
    d.Engine = engine;
    d.Gateway = newSearchGateway(raw, vault, nullptr, nullptr, engine);
    d.ToolExecutions = std::make_shared<toolstore::SQLiteToolStore>(*raw);
    api = std::make_shared<SearchAPI>(*server, std::move(d));
    auto registered = server->registerRoutes("search", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void SetUp() override {
    // This platform has no engine release: the local engine is unavailable.
    start(std::make_shared<searchengine::Manager>(searchengine::Options{.Dir = dir.path() + "/engine", .Port = 1}));
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                      body);
  }
  std::vector<domain::ToolExecution> executions() {
    auto list = toolstore::SQLiteToolStore(*raw).ListToolExecutions(ctx::background(), domain::ToolExecutionFilter{});
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<domain::ToolExecution>{};
  }

  TempDir dir;
  std::shared_ptr<credentials::Vault> vault = credentials::NewMemoryVault();
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<SearchAPI> api;
  std::unique_ptr<LiveServer> live;
  FakeProviders fake;
};

TEST_F(SearchRoutes, ListsLocalAndKindsAndManagesProviders) {
  auto list = call("GET", "/v1/search-providers");
  ASSERT_EQ(list.status, 200) << list.body;
  auto data = list.json().at("data").as_array();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("id"), "local");
  EXPECT_EQ(data[0].at("priority"), 1000);
  EXPECT_FALSE(data[0].as_object().contains("baseUrl"));
  std::vector<std::string> kinds;
  auto listed = list.json();
  for (const auto& k : listed.at("kinds").as_array()) kinds.emplace_back(k.at("kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"searxng", "brave", "tavily", "exa", "serper", "perplexity", "jina",
                                             "cloudflare", "linkup", "firecrawl"}));
  EXPECT_EQ(list.json().at("kinds").at(7).at("options"), json::array());

  auto brave = call("POST", "/v1/search-providers", R"({"kind":"brave","credential":"  key-1  "})");
  ASSERT_EQ(brave.status, 201) << brave.body;
  EXPECT_EQ(brave.json().at("id"), "brave");
  EXPECT_EQ(brave.json().at("name"), "Brave Search");
  EXPECT_EQ(brave.json().at("priority"), 10);
  EXPECT_EQ(brave.json().at("credentialConfigured"), true);
  EXPECT_EQ(brave.body.find("credential://"), std::string::npos);
  EXPECT_EQ(vault->Resolve(ctx::background(), credentials::SearchProviderRef("brave"))->Value(), "key-1");
  auto second = call("POST", "/v1/search-providers", R"({"kind":"brave","credential":"k"})");
  EXPECT_EQ(second.json().at("id"), "brave-2");
  EXPECT_EQ(second.json().at("priority"), 20);

  struct Refusal {
    std::string method, target, body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Refusal>{
           {"POST", "/v1/search-providers", R"({"kind":"brave","id":"local","credential":"k"})", 409,
            "This search provider ID is reserved."},
           {"POST", "/v1/search-providers", R"({"kind":"brave","id":"Brave","credential":"k"})", 400,
            "Search provider ID must use lowercase letters, numbers, and hyphens."},
           {"POST", "/v1/search-providers", R"({"kind":"tavily"})", 400, "Enter an API key for this search provider."},
           {"POST", "/v1/search-providers", R"({"kind":"searxng"})", 400, "Enter the address of your SearXNG server."},
           {"POST", "/v1/search-providers", R"({"kind":"cloudflare","credential":"k","settings":{"accountId":"  "}})",
            400, "Search provider setting \"accountId\" is required."},
           {"POST", "/v1/search-providers", R"({"kind":"exa","credential":"k","extra":1})", 400,
            "Request body must be a valid search provider."},
           {"PATCH", "/v1/search-providers/brave", R"({"clearCredential":false})", 400,
            "Search provider update has no changes."},
           {"PATCH", "/v1/search-providers/local", R"({"baseUrl":"http://x.example"})", 400,
            "Local search can only be renamed, turned on, or turned off."},
           {"PATCH", "/v1/search-providers/brave", R"({"baseUrl":"https://other.example"})", 400,
            "Enter the key again when you change the address or account."},
           {"PATCH", "/v1/search-providers/brave", R"({"baseUrl":"https://other.example","clearCredential":true})",
            400, "Enter an API key for this search provider."},
           {"PUT", "/v1/search-providers/order", R"({"ids":["brave","brave-2"]})", 400,
            "List every search provider ID once."},
           {"DELETE", "/v1/search-providers/local", "", 409, "Local search cannot be removed. Turn it off instead."},
           {"GET", "/v1/search-providers/nope", "", 404, "Search provider was not found."},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json().at("error").at("message"), c.message.c_str());
  }

  auto renamed = call("PATCH", "/v1/search-providers/local", R"({"name":"Here","enabled":false})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().at("enabled"), false);
  auto ordered = call("PUT", "/v1/search-providers/order", R"({"ids":["brave-2","local","brave"]})");
  ASSERT_EQ(ordered.status, 200) << ordered.body;
  EXPECT_EQ(ordered.json().at("data").at(0).at("id"), "brave-2");
  EXPECT_EQ(ordered.json().at("data").at(1).at("priority"), 20);
  EXPECT_EQ(call("DELETE", "/v1/search-providers/brave").status, 204);
  EXPECT_FALSE(vault->Resolve(ctx::background(), credentials::SearchProviderRef("brave")).has_value());
}

TEST_F(SearchRoutes, FallsBackCachesAndLogsSearches) {
  auto base = fake.server.base_url();
  ASSERT_EQ(call("PATCH", "/v1/search-providers/local", R"({"enabled":false})").status, 200);
  ASSERT_EQ(call("POST", "/v1/search-providers",
                 R"({"kind":"brave","credential":"bk","baseUrl":")" + base + R"(//"})").status, 201);
  ASSERT_EQ(call("POST", "/v1/search-providers", R"({"kind":"tavily","credential":"tk","baseUrl":")" + base + R"("})")
                .status,
            201);

  auto first = call("POST", "/v1/web/search", R"({"query":" Hello World ","unknown":true,"options":{"country":"US"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto meta = first.json().at("metadata");
  EXPECT_EQ(meta.at("provider"), "tavily");
  EXPECT_EQ(meta.at("fallbackFrom"), (json::array{"brave"}));
  EXPECT_EQ(meta.at("query"), "Hello World");
  EXPECT_FALSE(meta.at("requestId").as_string().empty());
  auto items = first.json().at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << first.body;
  EXPECT_EQ(items[0].at("url"), "https://www.example.com/one/");
  EXPECT_EQ(items[0].at("title"), "One page");
  EXPECT_EQ(items[1].at("title"), "other.example");
  EXPECT_EQ(items[1].at("publishedAt"), "2024-03-05T00:00:00Z");
  {
    std::lock_guard lock(fake.mu);
    ASSERT_EQ(fake.seen.size(), 2u);
    EXPECT_EQ(fake.seen[0].path, "/res/v1/web/search");
    EXPECT_EQ(fake.seen[0].auth, "bk");
    EXPECT_EQ(fake.seen[1].auth, "Bearer tk");
    EXPECT_NE(fake.seen[1].body.find(R"("country":"united states")"), std::string::npos) << fake.seen[1].body;
  }
  auto brave = call("GET", "/v1/search-providers/brave").json();
  EXPECT_EQ(brave.at("lastCheck").at("status"), "failed");
  EXPECT_EQ(brave.at("lastCheck").at("code"), "SEARCH_PROVIDER_AUTH_FAILED");
  EXPECT_EQ(call("GET", "/v1/search-providers/tavily").json().at("lastCheck").at("status"), "passed");

  auto again = call("POST", "/v1/web/search", R"({"query":"hello world","options":{"country":"us"}})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().at("metadata").at("cached"), true);
  EXPECT_EQ(again.json().at("metadata").at("fallbackFrom"), (json::array{"brave"}));
  EXPECT_EQ(fake.calls(), 2u);

  // Naming the failed provider goes to it again, cache or not; a change of
  // the provider list empties the cache.
  fake.brave_status = 200;
  auto named = call("POST", "/v1/web/search", R"({"query":"hello world","provider":"brave"})");
  EXPECT_EQ(named.json().at("metadata").at("provider"), "brave");
  EXPECT_EQ(fake.calls(), 3u);

  auto bad = call("POST", "/v1/web/search", R"({"query":"x","limit":21})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().at("error").at("message"), "limit must be between 1 and 20");
  EXPECT_EQ(call("POST", "/v1/web/search", R"({"query":"x","provider":"nope"})").status, 404);

  auto logged = executions();
  ASSERT_EQ(logged.size(), 4u);
  size_t succeeded = 0;
  for (const auto& e : logged) {
    EXPECT_EQ(e.ToolID, "web.search");
    EXPECT_EQ(e.IntegrationID, "web");
    EXPECT_TRUE(e.ID.starts_with("tex_") && e.ID.size() == 36) << e.ID;
    if (e.Status == "succeeded") {
      ++succeeded;
      EXPECT_GT(e.OutputBytes, 0);
    }
  }
  EXPECT_EQ(succeeded, 3u);
}

TEST_F(SearchRoutes, RefusesPrivatePagesAndBadBodies) {
  auto blocked = call("POST", "/v1/web/fetch", R"({"url":"http://127.0.0.1:9/x"})");
  EXPECT_EQ(blocked.status, 403) << blocked.body;
  EXPECT_EQ(blocked.json().at("error").at("code"), "WEB_FETCH_BLOCKED");
  EXPECT_EQ(blocked.json().at("error").at("details").at("reason"), "private_address");
  auto logged = executions();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].ToolID, "web.fetch");
  EXPECT_EQ(logged[0].Status, "failed");
  EXPECT_EQ(logged[0].ErrorCode, "WEB_FETCH_BLOCKED");

  struct Case {
    std::string target, body;
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"/v1/web/fetch", R"({"url":"ftp://example.com/"})", 400, "INVALID_REQUEST"},
           {"/v1/web/fetch", R"({"url":"https://user@example.com/"})", 400, "INVALID_REQUEST"},
           {"/v1/web/fetch", R"({"url":"https://example.com/","maxCharacters":200001})", 400, "INVALID_REQUEST"},
           {"/v1/web/fetch", R"({"url":"https://example.com/","maxCharacters":-1})", 400, "INVALID_REQUEST"},
           {"/v1/web/fetch", R"({"url":"http://[::ffff:127.0.0.1]/"})", 403, "WEB_FETCH_BLOCKED"},
           {"/v1/web/image", R"({"url":"https://example.com/a.png","extra":1})", 400, "INVALID_JSON"},
           {"/v1/web/image", R"({"url":"http://localhost/a.png"})", 403, "WEB_FETCH_BLOCKED"},
           {"/v1/search-engine/actions", R"({"action":"restart"})", 400, "INVALID_REQUEST"},
           {"/v1/search-engine/actions", R"({"action":"start","x":1})", 400, "INVALID_REQUEST"},
           {"/v1/search-engine/actions", R"({"action":"start"})", 409, "SEARCH_GATEWAY_UNAVAILABLE"},
       }) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json().at("error").at("code"), c.code.c_str());
  }
  EXPECT_EQ(call("GET", "/v1/search-engine").body, "{\"state\":\"unavailable\"}\n");
  // Image reads are not logged; page reads are.
  EXPECT_EQ(executions().size(), 4u);
}

TEST_F(SearchRoutes, LocalSearchAnswersByWhatTheEngineCanDo) {
  // On this machine the local engine is unavailable: the search failed.
  auto unavailable = call("POST", "/v1/web/search", R"({"query":"q"})");
  EXPECT_EQ(unavailable.status, 502) << unavailable.body;
  EXPECT_EQ(unavailable.json().at("error").at("message"), "No search provider could answer.");
  EXPECT_EQ(unavailable.json().at("error").at("details").at("attempts"),
            (json::array{json::object{{"provider", "local"}, {"code", "SEARCH_PROVIDER_UNAVAILABLE"}}}));

  // Without any engine the local provider is only "getting ready".
  TearDown();
  live.reset();
  start(nullptr);
  auto starting = call("POST", "/v1/web/search", R"({"query":"q"})");
  EXPECT_EQ(starting.status, 503) << starting.body;
  EXPECT_EQ(starting.header.get("Retry-After"), "10");
  EXPECT_EQ(starting.json().at("error").at("code"), "SEARCH_ENGINE_STARTING");
  ASSERT_EQ(call("PATCH", "/v1/search-providers/local", R"({"enabled":false})").status, 200);
  auto off = call("POST", "/v1/web/search", R"({"query":"q"})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.json().at("error").at("code"), "SEARCH_PROVIDER_DISABLED");
}

}  // namespace
}  // namespace halyx::searchapi
