#include "internal/telemetrystore/central_analytics.h"

#include "internal/store/sql_conditions.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kSatelliteColumns =
    "id, installation_id, name, token_id, enrolled_at, last_report_at, last_seen_version, engine_versions, backlog, "
    "revoked_at";

// The unique installation index names this column when it refuses a write.
constexpr std::string_view kInstallationIndexColumn = "central_analytics_satellites.installation_id";

errs::Error centralAnalyticsInstallationConflict(const errs::Error& err) {
  if (err.message().find(kInstallationIndexColumn) == std::string::npos) return err;
  return errs::errorf("{}: {}", ErrCentralAnalyticsInstallationConflict, err.message());
}

errs::Status scanCentralAnalyticsSatellite(sqlite::Row& row, domain::CentralAnalyticsSatellite& sat) {
  std::string enrolled, lastReport, engines, revoked;
  if (auto st = row.scan(sat.ID, sat.InstallationID, sat.Name, sat.TokenID, enrolled, lastReport,
                         sat.LastSeenVersion, engines, sat.Backlog, revoked);
      !st)
    return st;
  auto e = parseSQLiteTime(enrolled);
  if (!e) return errs::fail(e.error());
  sat.EnrolledAt = *e;
  auto lr = parseOptionalTimeText(lastReport);
  if (!lr) return errs::fail(lr.error());
  sat.LastReportAt = *lr;
  sat.EngineVersions.clear();
  if (auto st = decodeJSON(engines, sat.EngineVersions); !st) return st;
  auto rv = parseOptionalTimeText(revoked);
  if (!rv) return errs::fail(rv.error());
  sat.RevokedAt = *rv;
  return {};
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> findCentralAnalyticsSatelliteBy(const SQLiteStore& s,
                                                                            const ctx::Context& c,
                                                                            std::string_view column,
                                                                            std::string_view value) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::CentralAnalyticsSatellite sat;
  auto found = (*db)->query_row(
      c, fmt::format("SELECT {} FROM central_analytics_satellites WHERE {} = ? LIMIT 1", kSatelliteColumns, column),
      {value}, [&](sqlite::Row& row) { return scanCentralAnalyticsSatellite(row, sat); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::CentralAnalyticsSatellite>();
  return std::optional<domain::CentralAnalyticsSatellite>(std::move(sat));
}

// Whole seconds in UTC without zone: the first 19 characters of stored time text.
std::string centralAnalyticsExportSecond(timex::Time t) { return timex::format_rfc3339(t).substr(0, 19); }

}  // namespace

std::string optionalTimeText(const std::optional<timex::Time>& t) {
  if (!t || t->is_zero()) return {};
  return sqliteTime(*t);
}

errs::Result<std::optional<timex::Time>> parseOptionalTimeText(std::string_view text) {
  if (text.empty()) return std::optional<timex::Time>();
  auto t = parseSQLiteTime(text);
  if (!t) return errs::fail(t.error());
  return std::optional<timex::Time>(*t);
}

std::pair<std::string, sqlite::Args> centralAnalyticsCursorPredicate(const domain::CentralAnalyticsCursor& after,
                                                                     timex::Time before) {
  SQLConditions where;
  if (!after.CreatedAt.is_zero()) {
    const std::string second = centralAnalyticsExportSecond(after.CreatedAt);
    where.add("substr(created_at, 1, 19) >= ?", {second});
    where.add("(substr(created_at, 1, 19), id) > (?, ?)", {second, after.ID});
  }
  if (!before.is_zero()) where.add("substr(created_at, 1, 19) < ?", {centralAnalyticsExportSecond(before)});
  return {where.where(), std::move(where.args)};
}

errs::Result<std::vector<domain::CentralAnalyticsSatellite>> ListCentralAnalyticsSatellites(const SQLiteStore& s,
                                                                                           const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::vector<domain::CentralAnalyticsSatellite> out;
  auto st = (*db)->query(
      c, fmt::format("SELECT {} FROM central_analytics_satellites ORDER BY name ASC, id ASC", kSatelliteColumns),
      sqlite::Args{}, [&](sqlite::Row& row) -> errs::Status {
        domain::CentralAnalyticsSatellite sat;
        if (auto s1 = scanCentralAnalyticsSatellite(row, sat); !s1) return s1;
        out.push_back(std::move(sat));
        return {};
      });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatellite(const SQLiteStore& s,
                                                                                           const ctx::Context& c,
                                                                                           std::string_view id) {
  return findCentralAnalyticsSatelliteBy(s, c, "id", id);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatelliteByTokenID(
    const SQLiteStore& s, const ctx::Context& c, std::string_view tokenID) {
  return findCentralAnalyticsSatelliteBy(s, c, "token_id", tokenID);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> PinCentralAnalyticsSatelliteInstallation(
    SQLiteStore& s, const ctx::Context& c, std::string_view satelliteID, std::string_view installationID) {
  if (textfmt::trim_space(satelliteID).empty() || textfmt::trim_space(installationID).empty())
    return errs::fail("central analytics satellite and installation ids are required");
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c,
                       "UPDATE central_analytics_satellites SET installation_id = ? WHERE id = ? AND "
                       "installation_id = ''",
                       {installationID, satelliteID});
  if (!r) return errs::fail(centralAnalyticsInstallationConflict(r.error()));
  return FindCentralAnalyticsSatellite(s, c, satelliteID);
}

errs::Status PutCentralAnalyticsSatellite(SQLiteStore& s, const ctx::Context& c,
                                          const domain::CentralAnalyticsSatellite& sat) {
  if (textfmt::trim_space(sat.ID).empty()) return errs::fail("central analytics satellite id is required");
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  // A satellite without engine versions is stored like one whose map is absent.
  const std::string engines = sat.EngineVersions.empty() ? "null" : encodeJSONLenient(sat.EngineVersions);
  auto r = (*db)->exec(
      c,
      "INSERT INTO central_analytics_satellites (id, installation_id, name, token_id, enrolled_at, last_report_at, "
      "last_seen_version, backlog, revoked_at, engine_versions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET installation_id = excluded.installation_id, name = excluded.name, "
      "token_id = excluded.token_id, last_report_at = excluded.last_report_at, "
      "last_seen_version = excluded.last_seen_version, backlog = excluded.backlog, revoked_at = excluded.revoked_at, "
      "engine_versions = excluded.engine_versions",
      {sat.ID, sat.InstallationID, sat.Name, sat.TokenID, sqliteTime(sat.EnrolledAt), optionalTimeText(sat.LastReportAt),
       sat.LastSeenVersion, sat.Backlog, optionalTimeText(sat.RevokedAt), engines});
  if (!r) return errs::fail(centralAnalyticsInstallationConflict(r.error()));
  return {};
}

errs::Result<std::optional<domain::CentralAnalyticsReporting>> GetCentralAnalyticsReporting(const SQLiteStore& s,
                                                                                           const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::CentralAnalyticsReporting rep;
  auto found = (*db)->query_row(
      c,
      "SELECT collector_installation_id, collector_name, satellite_id, url_candidates_json, token_ref, created_at, "
      "updated_at, last_report_at, last_error, cloud_collector_instance_id FROM central_analytics_reporting "
      "WHERE id = 'default'",
      sqlite::Args{}, [&](sqlite::Row& row) -> errs::Status {
        std::string urls, created, updated, lastReport;
        if (auto st = row.scan(rep.CollectorInstallationID, rep.CollectorName, rep.SatelliteID, urls, rep.TokenRef,
                               created, updated, lastReport, rep.LastError, rep.CloudCollectorInstanceID);
            !st)
          return st;
        if (auto st = decodeJSON(urls, rep.URLCandidates); !st) return st;
        auto cr = parseSQLiteTime(created);
        if (!cr) return errs::fail(cr.error());
        rep.CreatedAt = *cr;
        auto up = parseSQLiteTime(updated);
        if (!up) return errs::fail(up.error());
        rep.UpdatedAt = *up;
        auto lr = parseOptionalTimeText(lastReport);
        if (!lr) return errs::fail(lr.error());
        rep.LastReportAt = *lr;
        return {};
      });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::CentralAnalyticsReporting>();
  return std::optional<domain::CentralAnalyticsReporting>(std::move(rep));
}

errs::Status PutCentralAnalyticsReporting(SQLiteStore& s, const ctx::Context& c,
                                          const domain::CentralAnalyticsReporting& rep) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(
      c,
      "INSERT INTO central_analytics_reporting (id, collector_installation_id, collector_name, satellite_id, "
      "url_candidates_json, token_ref, created_at, updated_at, last_report_at, last_error, "
      "cloud_collector_instance_id) VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET collector_installation_id = excluded.collector_installation_id, "
      "collector_name = excluded.collector_name, satellite_id = excluded.satellite_id, "
      "url_candidates_json = excluded.url_candidates_json, token_ref = excluded.token_ref, "
      "updated_at = excluded.updated_at, last_report_at = excluded.last_report_at, last_error = excluded.last_error, "
      "cloud_collector_instance_id = excluded.cloud_collector_instance_id",
      {rep.CollectorInstallationID, rep.CollectorName, rep.SatelliteID, encodeJSONLenient(rep.URLCandidates),
       rep.TokenRef, sqliteTime(rep.CreatedAt), sqliteTime(rep.UpdatedAt), optionalTimeText(rep.LastReportAt),
       rep.LastError, rep.CloudCollectorInstanceID});
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Status DeleteCentralAnalyticsReporting(SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite central analytics reporting delete"));
  auto r = tx->exec(c, "DELETE FROM central_analytics_reporting WHERE id = 'default'");
  if (!r) return errs::fail(r.error());
  r = tx->exec(c, "DELETE FROM central_analytics_cursor WHERE id = 'default'");
  if (!r) return errs::fail(r.error());
  return tx->commit(c);
}

errs::Result<std::optional<domain::CentralAnalyticsCursor>> GetCentralAnalyticsCursor(const SQLiteStore& s,
                                                                                     const ctx::Context& c,
                                                                                     std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string created, eventID;
  auto found = (*db)->query_row(c,
                                "SELECT last_sent_created_at, last_sent_id FROM central_analytics_cursor WHERE id = ?",
                                {id}, [&](sqlite::Row& row) { return row.scan(created, eventID); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::CentralAnalyticsCursor>();
  domain::CentralAnalyticsCursor cursor;
  cursor.ID = std::move(eventID);
  if (!created.empty()) {
    auto t = parseSQLiteTime(created);
    if (!t) return errs::fail(t.error());
    cursor.CreatedAt = *t;
  }
  return std::optional<domain::CentralAnalyticsCursor>(std::move(cursor));
}

errs::Status PutCentralAnalyticsCursor(SQLiteStore& s, const ctx::Context& c, std::string_view id,
                                       const domain::CentralAnalyticsCursor& cursor) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  const std::string created = cursor.CreatedAt.is_zero() ? std::string() : sqliteTime(cursor.CreatedAt);
  auto r = (*db)->exec(c,
                       "INSERT INTO central_analytics_cursor (id, last_sent_created_at, last_sent_id, updated_at) "
                       "VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                       "last_sent_created_at = excluded.last_sent_created_at, last_sent_id = excluded.last_sent_id, "
                       "updated_at = excluded.updated_at",
                       {id, created, cursor.ID, sqliteTime(s.now())});
  if (!r) return errs::fail(r.error());
  return {};
}

}  // namespace halyx::telemetrystore
