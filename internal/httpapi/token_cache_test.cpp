#include <sqlite3.h>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::httpapi {
namespace {

domain::Token stored_token(std::string id, std::string_view secret) {
  domain::Token t;
  t.ID = std::move(id);
  t.Name = "cache test";
  t.Role = "admin";
  t.Hash = tokenHash(secret);
  t.TokenPrefix = std::string(secret.substr(0, 8));
  t.CreatedAt = timex::now();
  // Recently used, so no last-used write follows the calls.
  t.LastUsedAt = timex::now();
  return t;
}

// Changes a token's row over a connection of its own, as nothing in the
// service ever would: the store does not learn of it.
void change_role_behind_the_store(const std::string& db_path, std::string_view id, std::string_view role) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::string sql = fmt::format("UPDATE halyx_tokens SET role = '{}' WHERE id = '{}'", role, id);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(TokenCache, AKnownTokenIsServedFromMemoryUntilATokenChanges) {
  testing::TempDir dir;
  auto st = testing::open_store(dir);
  const std::string secret = "hlx_cache_test_secret_0123456789abcdef";
  ASSERT_TRUE(st->PutToken(ctx::background(), stored_token("tok_cache1", secret)).has_value());
  auto server = Server::NewServer(ServerConfig{}, st);
  auto handler = server->Handler();
  auto call = [&] {
    auto r = http::RequestBuilder("GET", "/v1/settings").header("Authorization", "Bearer " + secret).build();
    http::RecordingWriter w;
    handler(w, r);
    return w.code();
  };
  // The frame alone serves no family: an accepted caller meets the route's
  // own answer, never 401.
  int accepted = call();
  ASSERT_NE(accepted, 401);

  // A row the cache does not know changed: the token is still answered from
  // memory, so no read of the database happened.
  change_role_behind_the_store(dir.path() + "/halyx.db", "tok_cache1", "no-such-role");
  EXPECT_EQ(call(), accepted);

  // Any token write through the store is seen by the next call: now the row
  // is read again and its role refused.
  ASSERT_TRUE(st->PutToken(ctx::background(), stored_token("tok_cache2", "hlx_other_secret_0123456789")).has_value());
  int refused = call();
  EXPECT_NE(refused, accepted);
  EXPECT_NE(refused, 0);

  // A revoked token is refused at once.
  ASSERT_TRUE(st->PutToken(ctx::background(), stored_token("tok_cache1", secret)).has_value());
  EXPECT_EQ(call(), accepted);
  ASSERT_TRUE(st->DeleteToken(ctx::background(), "tok_cache1").has_value());
  EXPECT_EQ(call(), 401);
  EXPECT_TRUE(server->Close(ctx::background()).has_value());
}

}  // namespace
}  // namespace halyx::httpapi
