// The usage overview: every section of the overview read in one call, with a
// small cache of recent answers that stays exact while no usage event is
// written and serves an answer at most 2 s longer once the tables changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"
#include "internal/timex/timex.h"

namespace halyx::telemetrystore {

struct UsageOverviewQuery {
  domain::UsageEventFilter Filter;
  // "hour" gives hourly buckets; anything else daily ones.
  std::string Granularity;
  // Seconds east of UTC added to event times for hourly buckets.
  int64_t OffsetSeconds = 0;
  std::string GroupBy;
  int64_t BreakdownLimit = 0;
  int64_t TopProvidersLimit = 0;
  int64_t TopModelsLimit = 0;
  int64_t ToolsLimit = 0;
  int64_t RoutesLimit = 0;
  int64_t AccelerationLimit = 0;
  int64_t PerformanceLimit = 0;
};

struct UsageOverviewSections {
  domain::UsageSummary Summary;
  std::vector<domain::UsageDailyBucket> Daily;
  std::vector<domain::UsageBreakdownRow> Breakdown;
  std::vector<domain::UsageBreakdownRow> TopProviders;
  std::vector<domain::UsageBreakdownRow> TopModels;
  std::vector<domain::UsageToolRow> Tools;
  std::vector<domain::UsageRouteRow> Routes;
  domain::UsageAccelerationStats Acceleration;
  std::optional<domain::UsagePerformanceStats> Performance;
  // One row per provider and model over recorded usage, for cost estimates.
  std::vector<domain::UsageBreakdownRow> PriceRows;
};

// The failure of one section; the error keeps the cause in its chain.
struct UsageOverviewSectionError {
  std::string Section;
  errs::Error Err;
  std::string Error() const;
};

inline const errs::Error& errSQLiteUsageOverviewClosed = errs::sentinel("sqlite usage overview store is closed");

inline constexpr size_t usageOverviewCacheMaxKeys = 32;
inline constexpr int64_t usageOverviewCacheMaxSectionRows = 500;
inline constexpr size_t usageOverviewCacheMaxPriceRows = 2000;
inline constexpr size_t usageOverviewCacheMaxDailyBuckets = 366;
inline constexpr size_t usageOverviewCacheMaxTotalRows = 1100;
inline constexpr size_t usageOverviewCacheMaxStringBytes = 262144;
inline constexpr timex::Duration usageOverviewCacheStaleWindow = std::chrono::seconds(2);

// The overview, from the cache or read afresh.
errs::Result<UsageOverviewSections> UsageOverview(const SQLiteStore& s, const ctx::Context& c,
                                                  const UsageOverviewQuery& query);
// Every section from the database, without the cache.
errs::Result<UsageOverviewSections> readUsageOverview(const SQLiteStore& s, const ctx::Context& c,
                                                      const UsageOverviewQuery& query);

// The usage writers bracket every commit: begin before, finish right after
// (told whether usage events changed).
void beginUsageOverviewCommit(const SQLiteStore& s);
void finishUsageOverviewCommit(const SQLiteStore& s, bool invalidate);

// Replaces the overview clock (tests); null restores the system clock.
void setUsageOverviewClock(const SQLiteStore& s, std::shared_ptr<timex::Clock> clock);

std::string usageOverviewKey(const UsageOverviewQuery& query);
bool usageOverviewCacheable(const UsageOverviewQuery& query, const UsageOverviewSections& sections);
bool usageOverviewStringsWithinBudget(const UsageOverviewQuery& query, const UsageOverviewSections& sections);

}  // namespace halyx::telemetrystore
