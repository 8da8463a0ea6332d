// Gauge sources (one per provider account the spend and quota gauges read)
// and the latest reading stored for each. Deleting a source removes, through
// the cascading foreign keys, everything recorded for it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/gauge_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Source ids one latest-snapshot query binds at most.
inline constexpr size_t maxGaugeSnapshotQueryIDs = 500;

// Every source, by id ascending.
errs::Result<std::vector<domain::GaugeSource>> ListGaugeSources(const SQLiteStore& s, const ctx::Context& c);
// The source with this id; none when there is no such row.
errs::Result<std::optional<domain::GaugeSource>> FindGaugeSource(const SQLiteStore& s, const ctx::Context& c,
                                                                 std::string_view id);
// Inserts or updates the source; the first write's creation time stays.
errs::Status PutGaugeSource(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSource& source);
// Like PutGaugeSource, in one transaction; with activate the source becomes
// the active account of its provider and every other account of that
// provider inactive.
errs::Status PutGaugeAccount(SQLiteStore& s, const ctx::Context& c, domain::GaugeSource source, bool activate);
// Whether a row was removed; its snapshot, history, activity, scan index
// entries and the alert events of the account go with it.
errs::Result<bool> DeleteGaugeSource(SQLiteStore& s, const ctx::Context& c, std::string_view id);
// The last reading written for the source; none when there is none.
errs::Result<std::optional<domain::GaugeSnapshot>> FindLatestGaugeSnapshot(const SQLiteStore& s,
                                                                           const ctx::Context& c,
                                                                           std::string_view sourceID);
// The latest readings of the given sources (ids trimmed, blanks and repeats
// dropped), keyed by source id; sources without a reading are left out.
errs::Result<std::map<std::string, domain::GaugeSnapshot>> ListLatestGaugeSnapshots(
    const SQLiteStore& s, const ctx::Context& c, std::span<const std::string> sourceIDs);

// ---- steps shared with the other gauge records

// A source as it is written: creation and update times default to now, a
// blank adapter id becomes the id. configJSON receives the configuration's
// JSON text ("null" without a configuration).
domain::GaugeSource prepareGaugeSource(domain::GaugeSource source, timex::Time now, std::string& configJSON);
// NULL or blank text is no time; other text must parse whole (the parser's
// error unwrapped).
errs::Result<std::optional<timex::Time>> parseGaugeOptionalTime(const std::optional<std::string>& text);
// Decodes a stored reading.
errs::Result<domain::GaugeSnapshot> decodeGaugeSnapshot(std::string_view payload);

}  // namespace halyx::telemetrystore
