// Data-protection statistics: per-UTC-day counters of what the sensitive-data
// checks found and did, written in batches under the telemetry write slot and
// summed over a range of days for the statistics view.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// The categories statistics are kept for; any other stored name reads as "other".
const std::vector<std::string>& dataProtectionStatCategories();

// Checks an event and returns it in stored form: categories trimmed, "_"
// written "-", lower-cased, de-duplicated and sorted; time in UTC.
errs::Result<domain::DataProtectionStatEvent> normalizeDataProtectionStatEvent(domain::DataProtectionStatEvent event);
errs::Result<std::vector<domain::DataProtectionStatEvent>> normalizeDataProtectionStatEvents(
    std::span<const domain::DataProtectionStatEvent> events);

errs::Status RecordDataProtectionStat(SQLiteStore& s, const ctx::Context& c,
                                      const domain::DataProtectionStatEvent& event);
// All or nothing: an invalid event refuses the batch before any write.
errs::Status RecordDataProtectionStats(SQLiteStore& s, const ctx::Context& c,
                                       std::span<const domain::DataProtectionStatEvent> events);
// The sums of the days fromDay to toDay ("YYYY-MM-DD", inclusive).
errs::Result<domain::DataProtectionStats> DataProtectionStats(const SQLiteStore& s, const ctx::Context& c,
                                                              std::string_view fromDay, std::string_view toDay);
errs::Status validateDataProtectionStatsRange(std::string_view fromDay, std::string_view toDay);

}  // namespace halyx::telemetrystore
