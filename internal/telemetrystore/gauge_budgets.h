// Gauge project budgets with the spend query they are measured by, and the
// scan index in which the session-log scanners remember what each file held.
// Both records are validated before they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/gauge_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

inline constexpr size_t maxGaugeBudgetIDBytes = 160;
inline constexpr size_t maxGaugeBudgetProjectBytes = 320;
inline constexpr size_t maxGaugeScanIndexSourceIDBytes = 160;
inline constexpr size_t maxGaugeScanIndexPoints = 10000;
inline constexpr size_t maxGaugeScanIndexLabelBytes = 320;
inline constexpr size_t maxGaugeScanIndexPayloadBytes = 8 * 1024 * 1024;
inline constexpr int64_t maxGaugeScanIndexEntries = 50000;

// Every budget, by project then id.
errs::Result<std::vector<domain::GaugeProjectBudget>> ListGaugeBudgets(const SQLiteStore& s, const ctx::Context& c);
errs::Result<std::optional<domain::GaugeProjectBudget>> FindGaugeBudget(const SQLiteStore& s, const ctx::Context& c,
                                                                        std::string_view id);
// Validates, then inserts or updates; the first write's creation time stays.
errs::Status PutGaugeBudget(SQLiteStore& s, const ctx::Context& c, const domain::GaugeProjectBudget& budget);
errs::Result<bool> DeleteGaugeBudget(SQLiteStore& s, const ctx::Context& c, std::string_view id);
// The actual and estimated costs of the project's activity points whose bucket
// starts in [start, end), over every source.
errs::Result<domain::GaugeProjectSpend> GaugeProjectSpend(const SQLiteStore& s, const ctx::Context& c,
                                                          std::string_view project, timex::Time start,
                                                          timex::Time end);

// The source's entries by path hash, at most 50,000.
errs::Result<std::vector<domain::GaugeScanIndexEntry>> ListGaugeScanIndex(const SQLiteStore& s, const ctx::Context& c,
                                                                          std::string_view sourceID);
// Validates, then inserts or replaces the entry of (source, path hash).
errs::Status PutGaugeScanIndex(SQLiteStore& s, const ctx::Context& c, const domain::GaugeScanIndexEntry& entry);
// Deletes the entries last updated before the cut-off.
errs::Result<int64_t> PruneGaugeScanIndex(SQLiteStore& s, const ctx::Context& c, timex::Time before);

// ---- steps

errs::Status validateStoredGaugeBudget(const domain::GaugeProjectBudget& budget);
errs::Status validateGaugeScanIndexEntry(const domain::GaugeScanIndexEntry& entry);
// A path that starts at a root: "/..." or a drive letter, a colon and a separator.
bool gaugeAbsoluteWorkspace(std::string_view workspace);

}  // namespace halyx::telemetrystore
