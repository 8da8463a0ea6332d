// Fleet analytics bookkeeping: on a collector the registry of enrolled
// satellites, on a satellite its one binding to a collector, and on both the
// export cursors that remember the last usage event handed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/central_analytics_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// A second active enrolment of one machine installation.
inline const errs::Error& ErrCentralAnalyticsInstallationConflict =
    errs::sentinel("machine is already enrolled as another fleet satellite");

// By name, then id.
errs::Result<std::vector<domain::CentralAnalyticsSatellite>> ListCentralAnalyticsSatellites(const SQLiteStore& s,
                                                                                           const ctx::Context& c);
errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatellite(const SQLiteStore& s,
                                                                                           const ctx::Context& c,
                                                                                           std::string_view id);
// The first satellite that reports with this client token.
errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatelliteByTokenID(
    const SQLiteStore& s, const ctx::Context& c, std::string_view tokenID);
// Pins the satellite to the installation while it has none, then returns the
// satellite as stored (its installation may differ from the one asked for).
errs::Result<std::optional<domain::CentralAnalyticsSatellite>> PinCentralAnalyticsSatelliteInstallation(
    SQLiteStore& s, const ctx::Context& c, std::string_view satelliteID, std::string_view installationID);
// Inserts or updates the satellite; the first enrolment time stays.
errs::Status PutCentralAnalyticsSatellite(SQLiteStore& s, const ctx::Context& c,
                                          const domain::CentralAnalyticsSatellite& satellite);

errs::Result<std::optional<domain::CentralAnalyticsReporting>> GetCentralAnalyticsReporting(const SQLiteStore& s,
                                                                                           const ctx::Context& c);
// Inserts or updates the binding; the first creation time stays. Times come
// from the caller.
errs::Status PutCentralAnalyticsReporting(SQLiteStore& s, const ctx::Context& c,
                                          const domain::CentralAnalyticsReporting& reporting);
// Removes the binding and resets the satellite's export cursor, together.
errs::Status DeleteCentralAnalyticsReporting(SQLiteStore& s, const ctx::Context& c);

// The cursor of an export stream ("default" or "self").
errs::Result<std::optional<domain::CentralAnalyticsCursor>> GetCentralAnalyticsCursor(const SQLiteStore& s,
                                                                                     const ctx::Context& c,
                                                                                     std::string_view id);
errs::Status PutCentralAnalyticsCursor(SQLiteStore& s, const ctx::Context& c, std::string_view id,
                                       const domain::CentralAnalyticsCursor& cursor);

// ---- shared with the usage export and the fleet reads

// The stored text of an optional time: "" when absent or zero.
std::string optionalTimeText(const std::optional<timex::Time>& t);
// "" is no time; other text must parse.
errs::Result<std::optional<timex::Time>> parseOptionalTimeText(std::string_view text);
// The WHERE clause (empty, or starting with " WHERE ") over usage_events that
// selects the events after the cursor in export order, created before the
// second of the bound (zero: no bound), and its values.
std::pair<std::string, sqlite::Args> centralAnalyticsCursorPredicate(const domain::CentralAnalyticsCursor& after,
                                                                     timex::Time before);

}  // namespace halyx::telemetrystore
