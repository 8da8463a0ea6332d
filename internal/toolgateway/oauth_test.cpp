#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "internal/http/url.h"
#include "internal/toolgateway/remote.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolstore/fixture_test.h"
#include "testing/fakemcpoauth/fakemcpoauth.h"

namespace halyx::toolgateway {
namespace {

using toolstore::testutil::bg;

std::string signInRefPrefix(std::string_view integration, std::string_view token) {
  return fmt::format("credential://tool-integration/{}/{}/oauth-", integration, token);
}

OAuthCredential sample() {
  OAuthCredential c;
  c.ClientID = "client-1";
  c.AuthURL = "https://auth.example/authorize";
  c.TokenURL = "https://auth.example/token";
  c.Token.AccessToken = "at";
  return c;
}

TEST(OAuthCredentialTest, EncodingLeavesEmptyMembersOutAndReadsBack) {
  auto full = sample();
  full.ClientSecret = "s";
  full.AuthStyle = 2;
  full.Scopes = {"a", "offline_access"};
  full.Token = {"at", "bearer", "rt", timex::Time::from_unix(1800000000, 500000000), 3600};
  struct Case {
    OAuthCredential credential;
    std::string want;
  } cases[] = {
      {sample(),
       R"({"clientId":"client-1","authUrl":"https://auth.example/authorize","tokenUrl":"https://auth.example/token",)"
       R"("token":{"access_token":"at","expiry":"0001-01-01T00:00:00Z"}})"},
      {full,
       R"({"clientId":"client-1","clientSecret":"s","authUrl":"https://auth.example/authorize",)"
       R"("tokenUrl":"https://auth.example/token","authStyle":2,"scopes":["a","offline_access"],)"
       R"("token":{"access_token":"at","token_type":"bearer","refresh_token":"rt",)"
       R"("expiry":"2027-01-15T08:00:00.5Z","expires_in":3600}})"},
  };
  for (const auto& c : cases) {
    auto text = EncodeOAuthCredential(c.credential);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
    auto back = decodeOAuthCredential(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.credential);
  }
  auto incomplete = sample();
  incomplete.Token.AccessToken.clear();
  EXPECT_TRUE(errs::is(EncodeOAuthCredential(incomplete).error(), ErrOAuthCredentialIncomplete));
  struct Bad {
    std::string text;
    const errs::Error* want;
  } bad[] = {
      {"not json", &errStoredOAuthInvalid},
      {R"({"clientId":1})", &errStoredOAuthInvalid},
      {R"({"clientId":"c","authUrl":"a","tokenUrl":"t"})", &errStoredOAuthIncomplete},
      {R"({"clientId":"c","authUrl":"a","tokenUrl":"t","token":{"access_token":""}})", &errStoredOAuthIncomplete},
  };
  for (const auto& b : bad) {
    auto got = decodeOAuthCredential(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_TRUE(errs::is(got.error(), *b.want)) << b.text << ": " << got.error().message();
  }
}

class TokenSignInTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();
  testing::FakeMCPOAuth fake{{.rotate_refresh = false}};
  std::shared_ptr<Manager> manager = std::make_shared<Manager>(store, vault);
  domain::ToolIntegration integration;

  void SetUp() override {
    integration.ID = "remote";
    integration.Name = "Remote";
    integration.Transport = std::string(domain::ToolTransportStreamableHTTP);
    integration.URL = fake.url();
    integration.AuthMode = std::string(domain::ToolAuthModePerToken);
    integration.Enabled = true;
    integration.CreatedAt = integration.UpdatedAt = timex::Time::from_unix(1700000000);
    ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
  }

  // A real sign-in against the fake authorization server.
  OAuthCredential signIn() {
    httpclient::Options o;
    o.redirects = httpclient::Redirects::DontFollow;
    auto http = std::make_shared<httpclient::Client>(o);
    httpclient::Request req;
    req.method = "POST";
    req.url = fake.url();
    auto resp = http->Do(bg, std::move(req));
    EXPECT_TRUE(resp.has_value());
    (void)httpclient::read_body(*resp);
    tooloauth::FlowConfig config{http, "http://localhost:3939/v1/tool-oauth/callback", fake.url(), resp->status,
                                 resp->header.values("WWW-Authenticate"),
                                 [&](const std::string& auth_url) -> errs::Result<tooloauth::AuthorizationResult> {
                                   std::string redirect = fake.approve(auth_url);
                                   auto u = boost::urls::parse_uri(redirect);
                                   auto q = http::parse_query(u->encoded_query()).values;
                                   return tooloauth::AuthorizationResult{q.get("code"), q.get("state"), q.get("iss")};
                                 }};
    auto got = tooloauth::authorize(bg, config);
    EXPECT_TRUE(got && *got);
    const auto& r = **got;
    return OAuthCredential{r.client.ClientID, r.client.ClientSecret, r.client.AuthURL, r.client.TokenURL,
                           r.client.Style,    r.client.Scopes,       r.token};
  }

  std::optional<domain::ToolTokenSignIn> row(std::string_view token) {
    auto found = store->FindToolTokenSignIn(bg, integration.ID, token);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  OAuthCredential stored(std::string_view token) {
    auto r = row(token);
    auto secret = vault->Resolve(bg, r->CredentialRef);
    EXPECT_TRUE(secret.has_value());
    auto cred = decodeOAuthCredential(secret->Value());
    EXPECT_TRUE(cred.has_value());
    return *cred;
  }
  domain::ToolIntegration asCaller(std::string token) {
    auto i = integration;
    i.CallerTokenID = std::move(token);
    return i;
  }
};

TEST_F(TokenSignInTest, CallsWithoutASignInNeverReachTheServer) {
  for (std::string token : {"", "  ", "tok_never_signed"}) {
    auto listed = manager->ListIntegrationTools(bg, asCaller(token));
    ASSERT_FALSE(listed.has_value()) << token;
    EXPECT_TRUE(errs::is(listed.error(), ErrAuthenticationRequired)) << listed.error().message();
  }
  EXPECT_TRUE(fake.mcpAuthorizations().empty());
}

TEST_F(TokenSignInTest, SavingTwiceKeepsOneRecordAndDropsTheOldSecret) {
  auto first_cred = signIn();
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", first_cred).has_value());
  auto first = row("tok_alice_01");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->CredentialRef.starts_with(signInRefPrefix("remote", "tok_alice_01")));
  EXPECT_EQ(first->CredentialRef.size(), signInRefPrefix("remote", "tok_alice_01").size() + 36);

  auto second_cred = signIn();
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", second_cred).has_value());
  auto second = row("tok_alice_01");
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_NE(second->CredentialRef, first->CredentialRef);
  EXPECT_TRUE(credentials::IsNotFound(vault->Resolve(bg, first->CredentialRef).error()));
  EXPECT_EQ(stored("tok_alice_01").Token.AccessToken, second_cred.Token.AccessToken);

  // The later sign-in's token is the one the calls use.
  auto result = manager->Call(bg, asCaller("tok_alice_01"), "whoami", "{}");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(rawjson::write(*result).find("token " + second_cred.Token.AccessToken), std::string::npos);
  for (const auto& h : fake.mcpAuthorizations()) {
    if (!h.empty()) {
      EXPECT_EQ(h, "Bearer " + second_cred.Token.AccessToken);
    }
  }

  // An incomplete credential writes nothing.
  auto bad = second_cred;
  bad.ClientID.clear();
  EXPECT_TRUE(errs::is(manager->SaveTokenSignIn(bg, integration.ID, "tok_bob_0001", bad).error(),
                       ErrOAuthCredentialIncomplete));
  EXPECT_FALSE(row("tok_bob_0001").has_value());
}

TEST_F(TokenSignInTest, DeleteRemovesSecretAndRecordOrTheOlderReference) {
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", signIn()).has_value());
  auto ref = row("tok_alice_01")->CredentialRef;
  ASSERT_TRUE(manager->DeleteTokenSignIn(bg, integration.ID, "tok_alice_01").has_value());
  EXPECT_FALSE(row("tok_alice_01").has_value());
  EXPECT_TRUE(credentials::IsNotFound(vault->Resolve(bg, ref).error()));

  auto legacy = legacyTokenSignInRef("remote", "tok_old_0001");
  EXPECT_EQ(legacy, "credential://tool-integration/remote/token/tok_old_0001/oauth");
  ASSERT_TRUE(vault->Store(bg, legacy, *credentials::NewSecret("{}")).has_value());
  ASSERT_TRUE(manager->DeleteTokenSignIn(bg, integration.ID, "tok_old_0001").has_value());
  EXPECT_TRUE(credentials::IsNotFound(vault->Resolve(bg, legacy).error()));
  // Nothing to delete is no failure.
  EXPECT_TRUE(manager->DeleteTokenSignIn(bg, integration.ID, "tok_old_0001").has_value());
}

TEST_F(TokenSignInTest, AnExpiringTokenIsRefreshedOnceAndKeepsItsRefreshToken) {
  auto cred = signIn();
  std::string old_refresh = cred.Token.RefreshToken;
  // Five seconds left counts as expired.
  cred.Token.Expiry = timex::now() + std::chrono::seconds(5);
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", cred).has_value());
  fake.expireAccessTokens();
  auto ref = row("tok_alice_01")->CredentialRef;

  std::vector<errs::Result<ToolResult>> results(2, errs::fail("not run"));
  {
    std::jthread a([&] { results[0] = manager->Call(bg, asCaller("tok_alice_01"), "whoami", "{}"); });
    std::jthread b([&] { results[1] = manager->Call(bg, asCaller("tok_alice_01"), "whoami", "{}"); });
  }
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(fake.refreshes(), 1);
  auto now_stored = stored("tok_alice_01");
  EXPECT_NE(now_stored.Token.AccessToken, cred.Token.AccessToken);
  EXPECT_EQ(now_stored.Token.RefreshToken, old_refresh);
  // A refresh keeps the reference.
  EXPECT_EQ(row("tok_alice_01")->CredentialRef, ref);
  for (const auto& r : results) {
    EXPECT_NE(rawjson::write(*r).find("token " + now_stored.Token.AccessToken), std::string::npos);
  }

  // Fifteen seconds left is used as it is.
  auto fresh = now_stored;
  fresh.Token.Expiry = timex::now() + std::chrono::seconds(15);
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", fresh).has_value());
  manager->ForgetIntegration(integration.ID);
  ASSERT_TRUE(manager->Call(bg, asCaller("tok_alice_01"), "whoami", "{}").has_value());
  EXPECT_EQ(fake.refreshes(), 1);
}

TEST_F(TokenSignInTest, AnExpiredTokenWithoutRefreshTokenFailsTheCall) {
  auto cred = signIn();
  cred.Token.RefreshToken.clear();
  cred.Token.Expiry = timex::now() - std::chrono::seconds(1);
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, integration.ID, "tok_alice_01", cred).has_value());
  size_t requests = fake.mcpAuthorizations().size();
  auto listed = manager->ListIntegrationTools(bg, asCaller("tok_alice_01"));
  EXPECT_FALSE(listed.has_value());
  EXPECT_EQ(fake.refreshes(), 0);
  EXPECT_EQ(fake.mcpAuthorizations().size(), requests);
}

}  // namespace
}  // namespace halyx::toolgateway

namespace halyx::toolgateway {
namespace {

TEST_F(TokenSignInTest, ARedirectingServerFailsThePerTokenCall) {
  testing::LoopbackServer moved([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Location", "http://127.0.0.1:1/mcp");
    w.write_header(307);
  });
  integration.ID = "moved";
  integration.URL = moved.base_url() + "/mcp";
  ASSERT_TRUE(store->PutToolIntegration(bg, integration).has_value());
  auto cred = sample();
  cred.Token.TokenType = "BEARER";
  ASSERT_TRUE(manager->SaveTokenSignIn(bg, "moved", "tok_alice_01", cred).has_value());
  auto listed = manager->ListIntegrationTools(bg, asCaller("tok_alice_01"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(errs::is(listed.error(), errMCPRedirect)) << listed.error().message();
}

}  // namespace
}  // namespace halyx::toolgateway
