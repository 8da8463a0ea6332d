#include "internal/telemetrystore/gauge_budgets.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kGaugeBudgetColumns =
    "id, project_label, currency, budget_limit, basis, period, warning_percent, enabled, created_at, updated_at";

constexpr std::string_view kGaugeScanIndexColumns = "source_id, path_hash, file_size, file_mod_time, points_json, updated_at";

bool gaugeDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool gaugeHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

errs::Status scanGaugeBudget(sqlite::Row& row, domain::GaugeProjectBudget& b) {
  std::string created, updated;
  if (auto st = row.scan(b.ID, b.Project, b.Currency, b.Limit, b.Basis, b.Period, b.WarningPercent, b.Enabled, created,
                         updated);
      !st)
    return st;
  auto c = parseSQLiteTime(created);
  if (!c) return errs::fail(c.error());
  b.CreatedAt = *c;
  auto u = parseSQLiteTime(updated);
  if (!u) return errs::fail(u.error());
  b.UpdatedAt = *u;
  return {};
}

errs::Status scanGaugeScanIndexEntry(sqlite::Row& row, domain::GaugeScanIndexEntry& e) {
  std::string modTime, points, updated;
  if (auto st = row.scan(e.SourceID, e.PathHash, e.Size, modTime, points, updated); !st) return st;
  auto m = parseSQLiteTime(modTime);
  if (!m) return errs::fail(m.error());
  e.ModTime = *m;
  auto u = parseSQLiteTime(updated);
  if (!u) return errs::fail(u.error());
  e.UpdatedAt = *u;
  e.Points.reset();
  if (auto st = decodeJSON(points, e.Points); !st) return st;
  return {};
}

}  // namespace

errs::Status validateStoredGaugeBudget(const domain::GaugeProjectBudget& b) {
  if (textfmt::trim_space(b.ID).empty() || b.ID.size() > maxGaugeBudgetIDBytes ||
      textfmt::trim_space(b.Project).empty() || b.Project.size() > maxGaugeBudgetProjectBytes || b.Currency != "USD" ||
      !(b.Limit > 0) || !(b.WarningPercent > 0 && b.WarningPercent <= 100) || b.CreatedAt.is_zero() ||
      b.UpdatedAt.is_zero())
    return errs::fail("invalid gauge budget");
  if (b.Basis != "actual" && b.Basis != "estimated" && b.Basis != "actual_plus_estimated")
    return errs::fail("invalid gauge budget basis");
  if (b.Period != "daily" && b.Period != "monthly") return errs::fail("invalid gauge budget period");
  return {};
}

bool gaugeAbsoluteWorkspace(std::string_view w) {
  if (!w.empty() && w.front() == '/') return true;
  return w.size() >= 3 && gaugeDriveLetter(w[0]) && w[1] == ':' && (w[2] == '\\' || w[2] == '/');
}

errs::Status validateGaugeScanIndexEntry(const domain::GaugeScanIndexEntry& e) {
  const size_t points = e.Points ? e.Points->size() : 0;
  if (textfmt::trim_space(e.SourceID).empty() || e.SourceID.size() > maxGaugeScanIndexSourceIDBytes ||
      e.PathHash.size() != 64 || e.Size < 0 || e.ModTime.is_zero() || e.UpdatedAt.is_zero() ||
      points > maxGaugeScanIndexPoints)
    return errs::fail("invalid gauge scan index entry");
  for (char ch : e.PathHash)
    if (!gaugeHexDigit(ch)) return errs::fail("invalid gauge scan index path hash");
  if (e.Points) {
    for (const auto& p : *e.Points) {
      if (gaugeAbsoluteWorkspace(p.Workspace) || p.Workspace.size() > maxGaugeScanIndexLabelBytes ||
          p.Project.size() > maxGaugeScanIndexLabelBytes || p.Session.size() > maxGaugeScanIndexLabelBytes)
        return errs::fail("invalid gauge scan index activity point");
    }
  }
  return {};
}

errs::Result<std::vector<domain::GaugeProjectBudget>> ListGaugeBudgets(const SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::vector<domain::GaugeProjectBudget> out;
  auto st = (*db)->query(
      c, fmt::format("SELECT {} FROM gauge_project_budgets ORDER BY project_label ASC, id ASC", kGaugeBudgetColumns),
      sqlite::Args{}, [&](sqlite::Row& row) -> errs::Status {
        domain::GaugeProjectBudget b;
        if (auto s1 = scanGaugeBudget(row, b); !s1) return s1;
        out.push_back(std::move(b));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<domain::GaugeProjectBudget>> FindGaugeBudget(const SQLiteStore& s, const ctx::Context& c,
                                                                        std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::GaugeProjectBudget b;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM gauge_project_budgets WHERE id = ?", kGaugeBudgetColumns),
                                {id}, [&](sqlite::Row& row) { return scanGaugeBudget(row, b); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::GaugeProjectBudget>();
  return std::optional<domain::GaugeProjectBudget>(std::move(b));
}

errs::Status PutGaugeBudget(SQLiteStore& s, const ctx::Context& c, const domain::GaugeProjectBudget& b) {
  if (auto st = validateStoredGaugeBudget(b); !st) return st;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(
      c,
      "INSERT INTO gauge_project_budgets (id, project_label, currency, budget_limit, basis, period, warning_percent, "
      "enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET project_label = excluded.project_label, currency = excluded.currency, "
      "budget_limit = excluded.budget_limit, basis = excluded.basis, period = excluded.period, "
      "warning_percent = excluded.warning_percent, enabled = excluded.enabled, updated_at = excluded.updated_at",
      {b.ID, b.Project, b.Currency, b.Limit, b.Basis, b.Period, b.WarningPercent, b.Enabled, sqliteTime(b.CreatedAt),
       sqliteTime(b.UpdatedAt)});
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<bool> DeleteGaugeBudget(SQLiteStore& s, const ctx::Context& c, std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM gauge_project_budgets WHERE id = ?", {id});
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Result<domain::GaugeProjectSpend> GaugeProjectSpend(const SQLiteStore& s, const ctx::Context& c,
                                                          std::string_view project, timex::Time start,
                                                          timex::Time end) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::GaugeProjectSpend out;
  int64_t actualRows = 0, estimatedRows = 0;
  auto found = (*db)->query_row(
      c,
      "SELECT COALESCE(SUM(actual_cost_usd), 0), COALESCE(SUM(estimated_cost_usd), 0), COUNT(actual_cost_usd), "
      "COUNT(estimated_cost_usd) FROM gauge_activity_points WHERE project = ? AND bucket_start >= ? AND "
      "bucket_start < ?",
      {project, sqliteTime(start), sqliteTime(end)},
      [&](sqlite::Row& row) { return row.scan(out.Actual, out.Estimated, actualRows, estimatedRows); });
  if (!found) return errs::fail(found.error());
  out.HasActual = actualRows > 0;
  out.HasEstimated = estimatedRows > 0;
  return out;
}

errs::Result<std::vector<domain::GaugeScanIndexEntry>> ListGaugeScanIndex(const SQLiteStore& s, const ctx::Context& c,
                                                                          std::string_view sourceID) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::vector<domain::GaugeScanIndexEntry> out;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT {} FROM gauge_scan_index WHERE source_id = ? ORDER BY path_hash ASC LIMIT ?",
                  kGaugeScanIndexColumns),
      {sourceID, maxGaugeScanIndexEntries}, [&](sqlite::Row& row) -> errs::Status {
        domain::GaugeScanIndexEntry e;
        if (auto s1 = scanGaugeScanIndexEntry(row, e); !s1) return s1;
        out.push_back(std::move(e));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Status PutGaugeScanIndex(SQLiteStore& s, const ctx::Context& c, const domain::GaugeScanIndexEntry& e) {
  if (auto st = validateGaugeScanIndexEntry(e); !st) return st;
  auto points = encodeJSON(e.Points);
  if (!points) return errs::fail(points.error());
  if (points->size() > maxGaugeScanIndexPayloadBytes) return errs::fail("gauge scan index payload is too large");
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c,
                       "INSERT INTO gauge_scan_index (source_id, path_hash, file_size, file_mod_time, points_json, "
                       "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(source_id, path_hash) DO UPDATE SET "
                       "file_size = excluded.file_size, file_mod_time = excluded.file_mod_time, "
                       "points_json = excluded.points_json, updated_at = excluded.updated_at",
                       {e.SourceID, e.PathHash, e.Size, sqliteTime(e.ModTime), std::move(*points),
                        sqliteTime(e.UpdatedAt)});
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<int64_t> PruneGaugeScanIndex(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM gauge_scan_index WHERE updated_at < ?", {sqliteTime(before)});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

}  // namespace halyx::telemetrystore
