#include <sqlite3.h>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::httpapi {
namespace {

using namespace std::chrono_literals;

// Another connection holding the database's write lock, so the server's own
// usage writer cannot finish while it is held.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~WriteLockHolder() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

TEST(ServerClose, AUsageWriterThatStopsWithinItsGraceIsNoLongerRunning) {
  testing::TempDir dir;
  auto st = testing::open_store(dir);
  auto server = Server::NewServer(ServerConfig{}, st);
  WriteLockHolder lock(dir.path() + "/halyx.db");
  domain::UsageEvent event;
  event.ID = "use_1";
  event.RequestID = "req-1";
  event.Endpoint = "openai.chat_completions";
  event.CreatedAt = timex::now();
  server->usageRecorder()->Record(event);
  std::this_thread::sleep_for(50ms);  // the writer now waits on the lock

  auto [c, cancel] = ctx::with_timeout(ctx::background(), 100ms);
  auto closed = server->Close(c);
  cancel();
  // The cancelled write ends within the grace: the deadline is reported, the
  // store may be closed.
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errs::is(closed.error(), ctx::ErrDeadlineExceeded));
  EXPECT_FALSE(errs::is(closed.error(), ErrTelemetryShutdownIncomplete)) << closed.error().message();
  lock.release();
}

TEST(ServerClose, ABlockedStoreWriteLeavesTelemetryIncomplete) {
  testing::TempDir dir;
  auto st = testing::open_store(dir);
  const std::string secret = "hlx_close_test_secret_0123456789abcdef";
  domain::Token token;
  token.ID = "tok_closetest1";
  token.Name = "close test";
  token.Role = "admin";
  token.Hash = tokenHash(secret);
  token.TokenPrefix = secret.substr(0, 8);
  token.CreatedAt = timex::now();
  auto put = st->PutToken(ctx::background(), token);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  auto server = Server::NewServer(ServerConfig{}, st);
  auto handler = server->Handler();
  WriteLockHolder lock(dir.path() + "/halyx.db");
  // An authenticated call schedules its token's last-used write, which now
  // waits on the held lock.
  auto r = http::RequestBuilder("GET", "/v1/settings").header("Authorization", "Bearer " + secret).build();
  http::RecordingWriter w;
  handler(w, r);
  std::this_thread::sleep_for(50ms);

  auto [c, cancel] = ctx::with_timeout(ctx::background(), 100ms);
  auto closed = server->Close(c);
  cancel();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errs::is(closed.error(), ErrTelemetryShutdownIncomplete)) << closed.error().message();
  EXPECT_NE(closed.error().message().find("telemetry shutdown incomplete"), std::string::npos);
  lock.release();
  // Once the lock is gone the write finishes, and a second close waits for it.
  auto again = server->Close(ctx::background());
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(ServerClose, SuppliedRecordersAreNotClosed) {
  testing::TempDir dir;
  auto st = testing::open_store(dir);
  ServerConfig cfg;
  cfg.UsageRecorder = std::make_shared<usage::NopRecorder>();
  auto server = Server::NewServer(cfg, st);
  auto closed = server->Close(ctx::background());
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
}

}  // namespace
}  // namespace halyx::httpapi
