// A store in a temporary folder and record builders for the telemetry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/domain/telemetry_records.h"
#include "internal/telemetrystore/store_layer.h"
#include "internal/store/testutil_test.h"

namespace halyx::telemetrystore::telemetrytest {

using store::testutil::RawDB;
using store::testutil::TempDir;

class TelemetryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("halyx.db");
    auto s = SQLiteStore::OpenSQLite(ctx::background(), path_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  void TearDown() override { (void)store_.Close(); }

  SQLiteStore& store() { return store_; }
  const std::string& path() const { return path_; }
  // Statements the store ran so far.
  uint64_t statements() { return store_.db().statement_count(); }

  TempDir dir_;
  std::string path_;
  SQLiteStore store_;
};

// Sets the zone of local days for the rest of the test process.
inline void set_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// One time helper for every store test, so that tests of both fixtures can share a translation unit.
using store::testutil::at;

inline domain::UsageEvent usage_event(std::string id, std::string_view created = "2026-03-01T10:00:00Z") {
  domain::UsageEvent e;
  e.ID = std::move(id);
  e.Endpoint = "openai.chat_completions";
  e.CreatedAt = at(created);
  e.Success = true;
  e.UsageRecorded = true;
  e.Status = 200;
  return e;
}

}  // namespace halyx::telemetrystore::telemetrytest
