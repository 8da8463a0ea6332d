// A store on a fixed clock and record builders for the gauge tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "internal/domain/gauge_records.h"
#include "internal/telemetrystore/gauge_sources.h"
#include "internal/telemetrystore/store_layer.h"
#include "internal/store/testutil_test.h"

namespace halyx::telemetrystore::gaugetest {

using store::testutil::RawDB;
using store::testutil::TempDir;

using store::testutil::at;

// Sets the zone of local days for the rest of the test process.
inline void set_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

inline domain::GaugeSource gauge_source(const std::string& id, const std::string& provider = "openai") {
  domain::GaugeSource src;
  src.ID = id;
  src.Kind = "billing";
  src.ProviderID = provider;
  src.AuthMode = "api_key";
  src.Enabled = true;
  src.Active = true;
  src.Status = "ready";
  return src;
}

class GaugeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("halyx.db");
    auto s = SQLiteStore::OpenSQLite(ctx::background(), path_, SQLiteOptions{clock_});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  void TearDown() override { (void)store_.Close(); }

  SQLiteStore& store() { return store_; }
  RawDB raw() { return RawDB(path_); }
  // Statements the store ran so far.
  uint64_t statements() { return store_.db().statement_count(); }

  // Writes a plain source with the given id and provider.
  void put_source(const std::string& id, const std::string& provider = "openai") {
    auto st = PutGaugeSource(store_, ctx::background(), gauge_source(id, provider));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::shared_ptr<timex::FakeClock> clock_ = std::make_shared<timex::FakeClock>(at("2026-03-01T12:00:00.25Z"));

  TempDir dir_;
  std::string path_;
  SQLiteStore store_;
};

inline domain::GaugeWindow gauge_window(const std::string& id, double remaining) {
  domain::GaugeWindow w;
  w.ID = id;
  w.RemainingPercent = remaining;
  w.UsedPercent = 100 - remaining;
  w.ForecastState = "unknown";
  return w;
}

inline domain::GaugeSnapshot gauge_snapshot(const std::string& id, const std::string& source,
                                            std::string_view observed) {
  domain::GaugeSnapshot snap;
  snap.ID = id;
  snap.SourceID = source;
  snap.ObservedAt = at(observed);
  snap.Health.State = "healthy";
  return snap;
}

inline domain::GaugeActivityPoint activity_point(const std::string& id, std::string_view start,
                                                 std::string_view end) {
  domain::GaugeActivityPoint p;
  p.ID = id;
  p.AccountID = "acct";
  p.ProviderID = "openai";
  p.BucketStart = at(start);
  p.BucketEnd = at(end);
  p.Provenance = "locally_observed";
  p.Confidence = "high";
  return p;
}

}  // namespace halyx::telemetrystore::gaugetest
