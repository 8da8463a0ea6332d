// Reads over the usage events: the one filter-to-SQL builder, totals, hourly
// and daily series, breakdowns, tools, Smart Route lanes, acceleration, and
// the per-provider-and-model aggregates the overview derives its sections from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// The provider kinds that run on this machine, as a parenthesised SQL list.
inline constexpr std::string_view usageLocalProviderKindsSQL =
    "('openai-compatible-local','ollama','llamacpp','mlx','cliproxy','foundationmodels','cluster','vexa')";

// The WHERE clause of a usage filter (empty, or starting with " WHERE ") and
// its parameters; prefix (such as "e.") goes in front of every column name.
std::pair<std::string, sqlite::Args> usageSQLitePredicates(const domain::UsageEventFilter& filter,
                                                            std::string_view columnPrefix = {});
// Appends a condition to a clause built by usageSQLitePredicates.
std::string usageAppendCondition(std::string clause, std::string_view condition);

// The text a time bound is compared with: whole seconds without fraction and
// zone ("2026-03-01T10:20:30"), so that it sorts before every stored time of
// its second; otherwise the stored form.
std::string usageTimeBound(timex::Time t);

// Reads the eight counters a usage query selects from column i on, and sets
// the cache hit rate from them.
errs::Status usageScanTotals(sqlite::Row& row, int i, domain::UsageSummary& totals);

errs::Result<domain::UsageSummary> UsageSummary(const SQLiteStore& s, const ctx::Context& c,
                                                const domain::UsageEventFilter& filter);
errs::Result<std::vector<domain::UsageDailyBucket>> ListUsageHourly(const SQLiteStore& s, const ctx::Context& c,
                                                                    const domain::UsageEventFilter& filter,
                                                                    int64_t offsetSeconds);
errs::Result<std::vector<domain::UsageDailyBucket>> ListUsageDaily(const SQLiteStore& s, const ctx::Context& c,
                                                                   const domain::UsageEventFilter& filter);
// Fails with "invalid usage event: unsupported group-by %q" for an unknown grouping.
errs::Result<std::vector<domain::UsageBreakdownRow>> UsageBreakdown(const SQLiteStore& s, const ctx::Context& c,
                                                                    const domain::UsageEventFilter& filter,
                                                                    std::string_view groupBy);
errs::Result<std::vector<domain::UsageToolRow>> UsageTopTools(const SQLiteStore& s, const ctx::Context& c,
                                                              const domain::UsageEventFilter& filter);
errs::Result<std::vector<domain::UsageRouteRow>> UsageRoutes(const SQLiteStore& s, const ctx::Context& c,
                                                             const domain::UsageEventFilter& filter);
errs::Result<domain::UsageAccelerationStats> UsageAcceleration(const SQLiteStore& s, const ctx::Context& c,
                                                               const domain::UsageEventFilter& filter);
domain::UsageAccelerationStats buildUsageAccelerationStats(std::vector<domain::UsageAccelerationRow> rows);

// One aggregate row of the overview: the totals of one provider and model,
// apart for events with and without reported usage.
struct usageEntityAggregate {
  std::string providerID;
  std::string modelID;
  bool recorded = false;
  domain::UsageSummary totals;
};
errs::Result<std::vector<usageEntityAggregate>> usageEntityAggregates(const SQLiteStore& s, const ctx::Context& c,
                                                                     const domain::UsageEventFilter& filter);
domain::UsageSummary usageSummaryFromAggregates(const std::vector<usageEntityAggregate>& aggregates);
std::vector<domain::UsageBreakdownRow> usageBreakdownFromAggregates(const std::vector<usageEntityAggregate>& aggregates,
                                                                    std::string_view groupBy, bool recordedOnly,
                                                                    int64_t limit);

}  // namespace halyx::telemetrystore
