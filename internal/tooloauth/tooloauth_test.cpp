#include "internal/tooloauth/tooloauth.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "internal/http/url.h"
#include "testing/fakemcpoauth/fakemcpoauth.h"

namespace halyx::tooloauth {
namespace {

const ctx::Context bg = ctx::background();

std::shared_ptr<httpclient::Client> noRedirectClient() {
  httpclient::Options o;
  o.redirects = httpclient::Redirects::DontFollow;
  return std::make_shared<httpclient::Client>(o);
}

TEST(TokenTest, ExpiryAndAuthorizationHeader) {
  auto now = timex::Time::from_unix(1800000000);
  struct Case {
    timex::Time expiry;
    bool expired;
  } expiries[] = {
      {timex::Time(), false},
      {now + std::chrono::seconds(5), true},
      {now + std::chrono::seconds(15), false},
      {now - std::chrono::seconds(1), true},
  };
  for (const auto& c : expiries) {
    Token t{"at", "", "", c.expiry, 0};
    EXPECT_EQ(t.expired(now), c.expired) << timex::format_rfc3339(c.expiry);
    EXPECT_EQ(t.valid(now), !c.expired);
  }
  struct Type {
    std::string stored;
    std::string header;
  } types[] = {{"", "Bearer at"}, {"BEARER", "Bearer at"}, {"mac", "MAC at"}, {"Basic", "Basic at"},
               {"DPoP", "DPoP at"}};
  for (const auto& c : types) EXPECT_EQ((Token{"at", c.stored, "", {}, 0}.authorization()), c.header);
  EXPECT_FALSE((Token{"", "", "", {}, 0}.valid(now)));
}

TEST(ChallengeTest, ParsesSchemesAndQuotedParameters) {
  auto got = parseChallenges({R"(Basic realm="x", Bearer error="insufficient_scope", scope="a b",)"
                              R"( resource_metadata="https://h/.well-known/oauth-protected-resource")",
                              "Bearer realm=plain"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].scheme, "basic");
  EXPECT_EQ(got[1].scheme, "bearer");
  EXPECT_EQ(got[1].param("error"), "insufficient_scope");
  EXPECT_EQ(got[1].param("scope"), "a b");
  EXPECT_EQ(got[1].param("resource_metadata"), "https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(got[2].param("realm"), "plain");
}

TEST(AddressTest, HTTPSUnlessLoopbackAndNoPrivateLiterals) {
  struct Case {
    std::string url;
    bool loopback_allowed;
    bool ok;
  } cases[] = {
      {"https://auth.example.com/token", false, true},
      {"http://auth.example.com/token", false, false},
      {"http://127.0.0.1:8080/token", true, true},
      {"http://localhost/token", true, true},
      {"http://127.0.0.1:8080/token", false, false},
      {"https://[::1]/token", false, false},
      {"https://10.1.2.3/token", false, false},
      {"https://192.168.1.1/token", true, false},
      {"https://169.254.169.254/latest", false, false},
      {"https://100.64.0.1/token", false, false},
      {"https://224.0.0.1/token", false, false},
      {"https://0.0.0.0/token", false, false},
      {"https://[fd00::1]/token", false, false},
      {"https://8.8.8.8/token", false, true},
      {"not a url", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOAuthAddress(c.url, c.loopback_allowed).has_value(), c.ok) << c.url;
}

TEST(PKCETest, S256OfTheVerifier) {
  // Computed independently: base64url(sha256(verifier)) without padding.
  EXPECT_EQ(s256Challenge("dBjftJeZ4CVP-mJ92K1RtFpX5j7Yh_ivLy9B6mfPyMk"),
            "O784XvZFTyQKF6e9WEyauMI-qaaPVQuU2wivSTyoCGs");
  auto a = newPKCE();
  auto b = newPKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->challenge, s256Challenge(a->verifier));
}

struct Probe {
  int status;
  std::vector<std::string> challenges;
};
Probe probe(httpclient::Doer& http, const std::string& url) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  auto resp = http.Do(bg, std::move(req));
  EXPECT_TRUE(resp.has_value());
  if (!resp) return {};
  (void)httpclient::read_body(*resp);
  return {resp->status, resp->header.values("WWW-Authenticate")};
}

AuthorizationResult resultOf(const std::string& redirect) {
  auto u = boost::urls::parse_uri(redirect);
  auto q = http::parse_query(u->encoded_query()).values;
  return {q.get("code"), q.get("state"), q.get("iss")};
}

TEST(FlowTest, DiscoversRegistersAndExchangesTheCode) {
  testing::FakeMCPOAuth fake({});
  auto http = noRedirectClient();
  auto p = probe(*http, fake.url());
  ASSERT_EQ(p.status, 401);
  std::string seen_auth;
  FlowConfig config{http, "http://localhost:3939/v1/tool-oauth/callback", fake.url(), p.status, p.challenges,
                    [&](const std::string& auth_url) -> errs::Result<AuthorizationResult> {
                      seen_auth = auth_url;
                      return resultOf(fake.approve(auth_url));
                    }};
  auto got = authorize(bg, config);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const auto& r = **got;
  EXPECT_EQ(r.client.ClientID, "client-1");
  EXPECT_EQ(r.client.ClientSecret, "secret-1");
  EXPECT_EQ(r.client.Style, AuthStyleInHeader);
  EXPECT_EQ(r.client.TokenURL, fake.base() + "/token");
  EXPECT_EQ(r.client.Scopes, (std::vector<std::string>{"tools:read", "offline_access"}));
  EXPECT_TRUE(r.token.AccessToken.starts_with("at-"));
  EXPECT_FALSE(r.token.RefreshToken.empty());
  auto q = fake.lastAuthorization();
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["resource"], fake.url());
  EXPECT_EQ(q["scope"], "tools:read offline_access");
  EXPECT_EQ(q["redirect_uri"], "http://localhost:3939/v1/tool-oauth/callback");
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(fake.registrations(), 1);
  EXPECT_EQ(fake.codeExchanges(), 1);
}

TEST(FlowTest, RefusesMismatchedStateOrIssuerAndUnaskedForbidden) {
  struct Case {
    std::string name;
    bool iss_supported;
    std::function<void(AuthorizationResult&)> tamper;
  } cases[] = {
      {"state", true, [](AuthorizationResult& r) { r.state += "x"; }},
      {"issuer", true, [](AuthorizationResult& r) { r.iss = "https://other.example"; }},
      {"issuer not advertised", false, [](AuthorizationResult& r) { r.iss = "http://127.0.0.1"; }},
  };
  for (const auto& c : cases) {
    testing::FakeMCPOAuth fake({.iss_supported = c.iss_supported});
    auto http = noRedirectClient();
    auto p = probe(*http, fake.url());
    FlowConfig config{http, "http://localhost:1/cb", fake.url(), p.status, p.challenges,
                      [&](const std::string& auth_url) -> errs::Result<AuthorizationResult> {
                        auto r = resultOf(fake.approve(auth_url));
                        c.tamper(r);
                        return r;
                      }};
    EXPECT_FALSE(authorize(bg, config).has_value()) << c.name;
    EXPECT_EQ(fake.codeExchanges(), 0) << c.name;
  }
  // A 403 that asks for no more scope authorizes nothing.
  testing::FakeMCPOAuth forbidden({.challenge_status = 403, .challenge = "Bearer error=\"invalid_token\""});
  auto http = noRedirectClient();
  auto p = probe(*http, forbidden.url());
  bool fetched = false;
  FlowConfig config{http, "http://localhost:1/cb", forbidden.url(), p.status, p.challenges,
                    [&](const std::string&) -> errs::Result<AuthorizationResult> {
                      fetched = true;
                      return errs::fail("unexpected");
                    }};
  auto got = authorize(bg, config);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fetched);
  EXPECT_EQ(forbidden.registrations(), 0);
}

TEST(TokenEndpointTest, RefreshUsesTheAuthStyleAndRefusesRedirects) {
  testing::FakeMCPOAuth fake({.auth_method = "client_secret_post"});
  auto http = noRedirectClient();
  auto p = probe(*http, fake.url());
  FlowConfig config{http, "http://localhost:1/cb", fake.url(), p.status, p.challenges,
                    [&](const std::string& auth_url) -> errs::Result<AuthorizationResult> {
                      return resultOf(fake.approve(auth_url));
                    }};
  auto got = authorize(bg, config);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->client.Style, AuthStyleInParams);
  auto now = timex::now();
  auto refreshed = refreshToken(*http, bg, (*got)->client, (*got)->token.RefreshToken, now);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_NE(refreshed->AccessToken, (*got)->token.AccessToken);
  EXPECT_EQ(refreshed->Expiry, now + std::chrono::seconds(3600));
  EXPECT_EQ(fake.refreshes(), 1);
  EXPECT_FALSE(refreshToken(*http, bg, (*got)->client, "", now).has_value());

  testing::LoopbackServer redirecting([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", "http://127.0.0.1:1/token");
    w.write_header(307);
  });
  ClientConfig moved = (*got)->client;
  moved.TokenURL = redirecting.base_url() + "/token";
  auto refused = refreshToken(*http, bg, moved, "rt", now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errs::is(refused.error(), ErrRedirectRefused));
}

}  // namespace
}  // namespace halyx::tooloauth
