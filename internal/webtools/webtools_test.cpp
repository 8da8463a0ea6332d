#include "internal/webtools/webtools.h"

#include <mutex>

#include <boost/json/array.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/http/body.h"
#include "internal/rawjson/rawjson.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::webtools {
namespace {

using ::testing::HasSubstr;

TEST(WebToolTexts, SearchResultsAndPages) {
  searchgateway::WebSearchResponse none;
  none.Metadata.Query = "say \"hi\"\n";
  EXPECT_EQ(formatSearchResults(none), R"(No results for "say \"hi\"\n".)");

  searchgateway::WebSearchResponse some;
  some.Metadata.Query = "cats";
  some.Items = {{.URL = "https://a.example/1", .Title = "One", .Description = "About one.",
                 .PublishedAt = "2024-03-05T08:00:00Z"},
                {.URL = "https://b.example/2", .Title = "Two"}};
  EXPECT_EQ(formatSearchResults(some),
            "Search results for \"cats\":\n\n1. One\n   URL: https://a.example/1\n   Published: 2024-03-05\n"
            "   About one.\n\n2. Two\n   URL: https://b.example/2");

  searchgateway::WebFetchResponse page;
  page.URL = "https://a.example/";
  page.Content = "body";
  EXPECT_EQ(formatFetchedPage(page), "Source: https://a.example/\n\nbody");
  page.Title = "T";
  page.Truncated = true;
  EXPECT_EQ(formatFetchedPage(page),
            "# T\nSource: https://a.example/\n\nbody\n\n[The page was longer; the text above is cut short.]");
}

TEST(WebToolTexts, FailureTables) {
  using searchgateway::AllFailedError;
  using searchgateway::Attempt;
  struct Case {
    errs::Error err;
    std::string text;
  };
  std::vector<Case> search = {
      {errs::typed(AllFailedError{{Attempt{"local", "SEARCH_PROVIDER_NOT_READY"}}}),
       "Local search is getting ready. Try the search again in a few seconds."},
      {errs::typed(AllFailedError{{Attempt{"local", "SEARCH_PROVIDER_NOT_READY"}, Attempt{"b", "SEARCH_PROVIDER_AUTH_FAILED"}}}),
       "No search provider could answer. Try again later or with a different query."},
      {errs::typed(AllFailedError{{Attempt{"b", "X"}, Attempt{"local", "SEARCH_ENGINE_CHECKSUM_MISMATCH"}}}),
       "Local search could not be installed. Open Web Search on this machine and retry the local search setup."},
      {errs::wrap(searchgateway::ErrNoProviders, "search"), "Web search is turned off on this machine."},
  };
  for (const auto& c : search) {
    auto got = webSearchToolFailure(c.err);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Text, c.text);
    EXPECT_TRUE(got->IsError);
  }
  EXPECT_FALSE(webSearchToolFailure(ctx::ErrCanceled).has_value());

  std::vector<Case> fetch = {
      {searchgateway::ErrFetchInvalidURL, "The url must be an absolute http or https address."},
      {searchgateway::ErrFetchBlockedAddress,
       "This address is on a private or local network, which web.fetch does not read."},
      {searchgateway::ErrFetchUnsupportedContent, "The page is not text or HTML."},
      {errs::typed(searchgateway::FetchStatusError{404}), "The page answered with HTTP 404."},
      {ctx::ErrDeadlineExceeded, "The page took too long to answer."},
      {errs::New("reset"), "The page could not be read."},
  };
  for (const auto& c : fetch) EXPECT_EQ(webFetchToolMessage(c.err), c.text);
}

TEST(WebToolTexts, Definitions) {
  auto tools = webGatewayTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].ID, "web.search");
  EXPECT_EQ(tools[0].Description,
            "Search the web. Returns the title, URL, and a short description of each result. Use hlx_web__fetch to "
            "read a result in full.");
  EXPECT_EQ(tools[1].ID, "web.fetch");
  for (const auto& t : tools) {
    EXPECT_TRUE(rawjson::valid(t.InputSchema)) << t.ID;
    EXPECT_TRUE(rawjson::valid(t.Annotations)) << t.ID;
  }
}

// A search provider on loopback that answers in the shape of every kind.
struct FakeWeb {
  std::mutex mu;
  int searches = 0;
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request&) {
    {
      std::lock_guard lock(mu);
      ++searches;
    }
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(R"({"web":{"results":[{"url":"https://a.example/1","title":"First [hit]"},)"
                  R"({"url":"https://a.example/1#again","title":"Dup"},{"url":"https://b.example/2","title":"Second"}]}})");
  }};
};

struct GatewayFixture : ::testing::Test {
  halyx::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"))));
  std::shared_ptr<credentials::Vault> vault = credentials::NewMemoryVault();
  FakeWeb web;
  std::shared_ptr<searchgateway::Manager> gateway = std::make_shared<searchgateway::Manager>(
      searchgateway::ManagerOptions{.Store = db,
                                    .Vault = vault,
                                    .PageFetcher = std::make_shared<searchgateway::Fetcher>(
                                        searchgateway::NewPublicOnlyClient())});
  struct Recorded {
    std::string tool;
    int64_t bytes;
    std::string code;
  };
  std::mutex mu;
  std::vector<Recorded> recorded;
  WebToolRecorder recorder() {
    return [this](std::string_view tool, timex::Time, int64_t bytes, std::string_view code) {
      std::lock_guard lock(mu);
      recorded.push_back({std::string(tool), bytes, std::string(code)});
    };
  }

  void SetUp() override {
    auto local = db->FindSearchProvider(ctx::background(), "local");
    ASSERT_TRUE(local && *local);
    auto off = **local;
    off.Enabled = false;
    ASSERT_TRUE(db->PutSearchProvider(ctx::background(), off));
  }
  void addBrave() {
    domain::SearchProvider p;
    p.ID = p.Name = p.Kind = "brave";
    p.BaseURL = web.server.base_url();
    p.Enabled = true;
    p.Priority = 10;
    p.CreatedAt = p.UpdatedAt = timex::now();
    p.CredentialRef = credentials::SearchProviderRef("brave");
    ASSERT_TRUE(vault->Store(ctx::background(), p.CredentialRef, *credentials::NewSecret("k")));
    ASSERT_TRUE(db->PutSearchProvider(ctx::background(), p));
  }
};

TEST_F(GatewayFixture, McpToolsCallTheGateway) {
  auto off = callWebTool(*gateway, ctx::background(), "search", R"({"query":"cats"})");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Text, "Web search is turned off on this machine.");
  EXPECT_TRUE(off->IsError);

  struct Case {
    std::string name, args, text;
  };
  std::vector<Case> refusals = {
      {"search", R"({"query":"q","limit":"3"})", "Arguments must be a JSON object with a query."},
      {"search", R"([1])", "Arguments must be a JSON object with a query."},
      {"search", R"({"query":"q","limit":21})", "Invalid arguments: limit must be between 1 and 20."},
      {"search", R"({"query":"q","freshness":"Week"})",
       "Invalid arguments: options.freshness must be day, week, month, or year."},
      {"fetch", R"({"url":3})", "Arguments must be a JSON object with a url."},
      {"fetch", R"({"url":"https://a.example","maxCharacters":200001})", "maxCharacters is out of range."},
      {"fetch", R"({"url":"https://a.example","maxCharacters":-1})", "maxCharacters is out of range."},
      {"fetch", R"({"url":")" + web.server.base_url() + R"(/p"})",
       "This address is on a private or local network, which web.fetch does not read."},
  };
  for (const auto& c : refusals) {
    auto got = callWebTool(*gateway, ctx::background(), c.name, c.args);
    ASSERT_TRUE(got.has_value()) << c.args;
    EXPECT_EQ(got->Text, c.text) << c.args;
    EXPECT_TRUE(got->IsError);
  }
  EXPECT_FALSE(callWebTool(*gateway, ctx::background(), "other", "{}").has_value());

  addBrave();
  auto found = callWebTool(*gateway, ctx::background(), "search", R"({"query":"cats","limit":0,"extra":true})");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_FALSE(found->IsError);
  EXPECT_THAT(found->Text, HasSubstr("Search results for \"cats\":\n\n1. First [hit]\n   URL: https://a.example/1"));
}

TEST_F(GatewayFixture, PresetToolsRecordAndNeverFail) {
  PresetSearchTools tools(gateway, recorder());
  auto [offText, offSources] = tools.Search(ctx::background(), "cats", "");
  EXPECT_EQ(offText, "Web search is turned off on this machine.");
  EXPECT_TRUE(offSources.empty());

  auto [emptyText, emptySources] = tools.Search(ctx::background(), "", "");
  EXPECT_EQ(emptyText, "Search failed: query is required.");

  addBrave();
  auto [text, sources] = tools.Search(ctx::background(), std::string(1000, 'q'), "hour");
  EXPECT_THAT(text, HasSubstr("1. First [hit]"));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].URL, "https://a.example/1");

  auto [pageText, page] = tools.Fetch(ctx::background(), web.server.base_url() + "/x");
  EXPECT_EQ(pageText, "This address is on a private or local network, which web.fetch does not read.");
  EXPECT_FALSE(page.has_value());

  std::lock_guard lock(mu);
  ASSERT_EQ(recorded.size(), 3u);  // the refused query is not recorded
  EXPECT_EQ(recorded[0].tool, "search");
  EXPECT_EQ(recorded[0].code, "SEARCH_FAILED");
  EXPECT_EQ(recorded[1].code, "");
  EXPECT_GT(recorded[1].bytes, 0);
  EXPECT_EQ(recorded[2].tool, "fetch");
  EXPECT_EQ(recorded[2].code, "WEB_FETCH_FAILED");
}

std::string completion(std::string_view message, std::string_view finish) {
  return R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":)" + std::string(message) +
         R"(,"finish_reason":")" + std::string(finish) + R"("}],"usage":{"total_tokens":2}})";
}

providers::Response jsonAnswer(int status, std::string body) {
  providers::Response r;
  r.StatusCode = status;
  r.Headers.set("Content-Type", "application/json");
  r.Body = http::string_body(std::move(body));
  return r;
}

TEST_F(GatewayFixture, PresetRequestsRunThroughTheLoopWhenTheyMay) {
  addBrave();
  PresetWebSearch loop(gateway);
  domain::Preset preset;
  preset.WebSearch = domain::PresetWebSearch{.Enabled = true};
  domain::Model model;
  std::vector<std::string> sent;
  std::vector<providers::Response> answers;
  auto invoke = [&](const ctx::Context&, providers::Bytes body) -> errs::Result<providers::Response> {
    sent.emplace_back(body.view());
    auto r = std::move(answers.front());
    answers.erase(answers.begin());
    return r;
  };
  std::vector<bool> header;
  auto setHeader = [&](bool on) { header.push_back(on); };
  auto call = [&](std::string body, std::string_view endpoint = "openai.chat_completions") {
    PresetCall c;
    c.Preset = &preset;
    c.Model = &model;
    c.Endpoint = endpoint;
    c.Body = providers::Bytes(std::move(body));
    c.Invoke = invoke;
    c.Record = recorder();
    return c;
  };

  // The loop serves the request: a search, then the answer with sources.
  answers.push_back(jsonAnswer(
      200, completion(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"web_search","arguments":"{\"query\":\"cats\"}"}}]})",
                      "tool_calls")));
  answers.push_back(jsonAnswer(200, completion(R"({"role":"assistant","content":"Cats."})", "stop")));
  auto invoker = loop.invokerFor(call(R"({"messages":[{"role":"user","content":"cats?"}]})"), setHeader);
  ASSERT_TRUE(invoker);
  auto r = invoker(ctx::background());
  ASSERT_TRUE(r.has_value());
  auto body = http::read_all(*r->Body);
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr(R"x("content":"Cats.\n\nSources:\n- [First (hit)](https://a.example/1)\n- [Second](https://b.example/2)")x"));
  EXPECT_THAT(*body, HasSubstr(R"("finish_reason":"stop")"));
  EXPECT_THAT(*body, HasSubstr(R"("usage":{"total_tokens":4})"));
  EXPECT_EQ(header, std::vector<bool>{true});
  EXPECT_EQ(sent.size(), 2u);

  // A request that declares web_search itself is sent once, unchanged.
  header.clear();
  sent.clear();
  std::string own = R"({"messages":[],"tools":[{"type":"function","function":{"name":"web_search"}}]})";
  answers.push_back(jsonAnswer(200, "{}"));
  invoker = loop.invokerFor(call(own), setHeader);
  ASSERT_TRUE(invoker);
  ASSERT_TRUE(invoker(ctx::background()).has_value());
  EXPECT_EQ(sent, std::vector<std::string>{own});
  EXPECT_EQ(header, (std::vector<bool>{true, false}));

  // A target that refuses tools is asked once more without them, unless the
  // model is known to take tools.
  header.clear();
  sent.clear();
  answers.push_back(jsonAnswer(400, R"({"error":"tools"})"));
  answers.push_back(jsonAnswer(200, "{}"));
  invoker = loop.invokerFor(call(R"({"messages":[]})"), setHeader);
  auto retried = invoker(ctx::background());
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->StatusCode, 200);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"messages":[]})");
  EXPECT_EQ(header, (std::vector<bool>{true, false}));

  model.Metadata["supportedParameters"] = boost::json::array{"tools"};
  answers.clear();
  answers.push_back(jsonAnswer(400, R"({"error":"tools"})"));
  invoker = loop.invokerFor(call(R"({"messages":[]})"), setHeader);
  auto kept = invoker(ctx::background());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->StatusCode, 400);

  // No loop: search off, a model known to take no tools, another family, an
  // explicit upstream path.
  header.clear();
  model.Metadata["supportedParameters"] = boost::json::array{"temperature"};
  EXPECT_FALSE(loop.invokerFor(call("{}"), setHeader));
  model.Metadata.clear();
  EXPECT_FALSE(loop.invokerFor(call("{}", "openai.embeddings"), setHeader));
  auto pathCall = call("{}");
  pathCall.UpstreamPath = "/v1/x";
  EXPECT_FALSE(loop.invokerFor(pathCall, setHeader));
  preset.WebSearch->Enabled = false;
  EXPECT_FALSE(loop.invokerFor(call("{}"), setHeader));
  EXPECT_TRUE(header.empty());
  loop.Close();
}

}  // namespace
}  // namespace halyx::webtools
