// The fleet's daily admin-guard and data-protection counters: each report
// replaces the counters of its instance and day (and rule), and the fleet
// overview rolls them up by rule, instance and day.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/central_analytics_records.h"
#include "internal/domain/usage.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Replaces the counters of each row's instance, day and rule, all rows in one
// transaction under the telemetry write slot. The same day's (and rule's)
// counters of the installation's other enrolments are deleted.
errs::Status UpsertFleetGuardDaily(SQLiteStore& s, const ctx::Context& c, std::span<const domain::FleetGuardDaily> rows);
// The same for the data-protection counters of each instance and day.
errs::Status UpsertFleetDataProtectionDaily(SQLiteStore& s, const ctx::Context& c,
                                            std::span<const domain::FleetDataProtectionDaily> rows);
// Totals and rows by rule and by instance within the filter's days and instances.
errs::Result<domain::CentralAnalyticsGuard> FleetGuardRollup(const SQLiteStore& s, const ctx::Context& c,
                                                            const domain::FleetUsageFilter& filter);
// Totals and rows by instance and by day; sums saturate at the 64-bit range.
errs::Result<domain::CentralAnalyticsDataProtection> FleetDataProtectionRollup(const SQLiteStore& s,
                                                                              const ctx::Context& c,
                                                                              const domain::FleetUsageFilter& filter);

// ---- steps

// The scope clause of both rollups (empty, or starting with " WHERE ").
std::pair<std::string, sqlite::Args> fleetRollupScopeSQL(const domain::FleetUsageFilter& filter);
// Blocked descending, then would-be descending, then key.
std::vector<domain::CentralAnalyticsGuardRow> sortedGuardRows(std::map<std::string, domain::CentralAnalyticsGuardRow> rows);
// Detected descending, then key.
std::vector<domain::CentralAnalyticsDataProtectionRow> sortedDataProtectionRows(
    std::map<std::string, domain::CentralAnalyticsDataProtectionRow> rows);
// Day ascending.
std::vector<domain::CentralAnalyticsDataProtectionDay> sortedDataProtectionDays(
    std::map<std::string, domain::CentralAnalyticsDataProtectionDay> days);
int64_t saturatingAddInt64(int64_t a, int64_t b);

}  // namespace halyx::telemetrystore
