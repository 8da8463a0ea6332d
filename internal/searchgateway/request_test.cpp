#include <gtest/gtest.h>

#include "internal/searchgateway/request.h"

namespace halyx::searchgateway {
namespace {

TEST(NormalizeRequest, ChecksInOrderWithExactMessages) {
  auto with = [](WebSearchOptions o) { return WebSearchRequest{.Query = "q", .Options = std::move(o)}; };
  std::vector<std::string> many(33, "example.com");
  struct Case {
    WebSearchRequest in;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{.Query = "   "}, "query is required"},
           {{.Query = std::string(1025, 'x')}, "query must be 1024 characters or fewer"},
           {{.Query = "q", .Limit = -1}, "limit must be between 1 and 20"},
           {{.Query = "q", .Limit = 21}, "limit must be between 1 and 20"},
           {with({.IncludeDomains = many}), "domain filters accept at most 32 domains"},
           {with({.IncludeDomains = {"example.com/path"}, .Freshness = "Day"}),
            "domain filters must be domain names such as example.com"},
           {with({.ExcludeDomains = {"localhost"}}), "domain filters must be domain names such as example.com"},
           {with({.ExcludeDomains = {"user@example.com"}}), "domain filters must be domain names such as example.com"},
           {with({.ExcludeDomains = {"example.com:8080"}}), "domain filters must be domain names such as example.com"},
           {with({.Freshness = "Day"}), "options.freshness must be day, week, month, or year"},
           {with({.SafeSearch = "none"}), "options.safeSearch must be off, moderate, or strict"},
           {with({.Content = "html"}), "options.content must be none or markdown"},
           {with({.Country = "usa"}), "options.country must be a two-letter country code"},
           {with({.Country = "u1"}), "options.country must be a two-letter country code"},
           {with({.Language = "e"}), "options.language must be a two-letter language code"},
       }) {
    auto got = NormalizeRequest(c.in);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }

  // 1024 multi-byte characters are accepted.
  std::string long_query;
  for (int i = 0; i < 1024; ++i) long_query += "\u00e9";
  EXPECT_TRUE(NormalizeRequest({.Query = long_query}).has_value());

  auto ok = NormalizeRequest({.Query = "  hi ",
                              .Provider = " brave ",
                              .Options = WebSearchOptions{.IncludeDomains = {" HTTPS://www.Example.com/ ", "example.com"},
                                                          .Country = " US ",
                                                          .Language = ""}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Query, "hi");
  EXPECT_EQ(ok->Provider, "brave");
  EXPECT_EQ(ok->Limit, 10);
  EXPECT_EQ(ok->Options->IncludeDomains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(ok->Options->Country, "us");
  EXPECT_TRUE(ok->Options->Language.empty());
}

TEST(TextHelpers, DatesSnippetsAndErrors) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"2024-03-05T10:00:00+02:00", "2024-03-05T08:00:00Z"},
           {"2024-03-05T10:00:00.987Z", "2024-03-05T10:00:00Z"},
           {"2024-03-05T10:00:00", "2024-03-05T10:00:00Z"},
           {"2024-03-05 10:00:00", "2024-03-05T10:00:00Z"},
           {" 2024-03-05 ", "2024-03-05T00:00:00Z"},
           {"03/05/2024", "2024-03-05T00:00:00Z"},
           {"MAR 5, 2024", "2024-03-05T00:00:00Z"},
           {"5 Mar 2024", "2024-03-05T00:00:00Z"},
           {"yesterday", ""},
           {"2 days ago", ""},
           {"2024-02-30", ""},
       }) {
    EXPECT_EQ(normalize_date(in), want) << in;
  }

  auto at = [](const char* t) { return *timex::parse_rfc3339(t); };
  EXPECT_EQ(freshness_start("month", true, at("2024-03-31T12:00:00Z")), "2024-03-02");
  EXPECT_EQ(freshness_start("month", true, at("2023-03-31T12:00:00Z")), "2023-03-03");
  EXPECT_EQ(freshness_start("year", false, at("2024-02-29T08:30:00Z")), "2023-03-01T08:30:00Z");
  EXPECT_EQ(freshness_start("week", false, at("2024-03-05T00:00:00Z")), "2024-02-27T00:00:00Z");
  EXPECT_EQ(freshness_start("decade", false, at("2024-03-05T00:00:00Z")), "");

  std::string t299(299, 'a');
  EXPECT_EQ(snippet_of("  " + t299 + "\n"), t299);
  EXPECT_EQ(snippet_of(std::string(400, 'b')), std::string(300, 'b') + "\u2026");
  std::string words;
  while (words.size() < 400) words += "word ";
  auto cut = snippet_of(words);
  EXPECT_TRUE(cut.ends_with("word\u2026")) << cut;

  EXPECT_EQ(provider_error("SEARCH_PROVIDER_KEY_MISSING").message(), "SEARCH_PROVIDER_KEY_MISSING");
  EXPECT_EQ(provider_error("SEARCH_PROVIDER_AUTH_FAILED", 401).message(), "SEARCH_PROVIDER_AUTH_FAILED (HTTP 401)");
  EXPECT_EQ(provider_error_code(errs::New("other")), "SEARCH_PROVIDER_UNAVAILABLE");
  EXPECT_FALSE(AllFailedError{}.NotReady());
  EXPECT_FALSE((AllFailedError{{{"local", "SEARCH_PROVIDER_NOT_READY"}, {"b", "SEARCH_PROVIDER_UNAVAILABLE"}}}.NotReady()));
  EXPECT_TRUE((AllFailedError{{{"local", "SEARCH_PROVIDER_NOT_READY"}}}.NotReady()));
}

}  // namespace
}  // namespace halyx::searchgateway
