#include "internal/telemetrystore/gauge_sources.h"

#include <algorithm>
#include <unordered_set>

#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kGaugeSourceColumns =
    "id, adapter_id, kind, provider_id, account_label, auth_mode, enabled, active, credential_ref, config_json, "
    "status, problem_code, last_attempt_at, last_success_at, created_at, updated_at";

constexpr std::string_view kUpsertGaugeSource =
    "INSERT INTO gauge_sources (id, adapter_id, kind, provider_id, account_label, auth_mode, enabled, active, "
    "credential_ref, config_json, status, problem_code, last_attempt_at, last_success_at, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET adapter_id = excluded.adapter_id, kind = excluded.kind, "
    "provider_id = excluded.provider_id, account_label = excluded.account_label, auth_mode = excluded.auth_mode, "
    "enabled = excluded.enabled, active = excluded.active, credential_ref = excluded.credential_ref, "
    "config_json = excluded.config_json, status = excluded.status, problem_code = excluded.problem_code, "
    "last_attempt_at = excluded.last_attempt_at, last_success_at = excluded.last_success_at, "
    "updated_at = excluded.updated_at";

errs::Status putGaugeSource(const ctx::Context& c, sqlite::Execer& db, const domain::GaugeSource& src,
                            const std::string& configJSON) {
  auto r = db.exec(c, kUpsertGaugeSource,
                   {src.ID, src.AdapterID, src.Kind, src.ProviderID, src.Label, src.AuthMode, src.Enabled, src.Active,
                    textfmt::trim_space(src.CredentialRef), configJSON, src.Status,
                    textfmt::trim_space(src.ProblemCode), sqliteOptionalTime(src.LastAttemptAt),
                    sqliteOptionalTime(src.LastSuccessAt), sqliteTime(src.CreatedAt), sqliteTime(src.UpdatedAt)});
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Status scanGaugeSource(sqlite::Row& row, domain::GaugeSource& src) {
  std::string config;
  std::optional<std::string> lastAttempt, lastSuccess;
  std::string created, updated;
  if (auto st = row.scan(src.ID, src.AdapterID, src.Kind, src.ProviderID, src.Label, src.AuthMode, src.Enabled,
                         src.Active, src.CredentialRef, config, src.Status, src.ProblemCode, lastAttempt, lastSuccess,
                         created, updated);
      !st)
    return st;
  if (textfmt::trim_space(src.AdapterID).empty()) src.AdapterID = src.ID;
  src.Config.reset();
  if (auto st = decodeJSON(config, src.Config); !st) return st;
  auto attempt = parseGaugeOptionalTime(lastAttempt);
  if (!attempt) return errs::fail(errs::wrap(attempt.error(), "parse gauge last attempt"));
  src.LastAttemptAt = *attempt;
  auto success = parseGaugeOptionalTime(lastSuccess);
  if (!success) return errs::fail(errs::wrap(success.error(), "parse gauge last success"));
  src.LastSuccessAt = *success;
  auto c = parseSQLiteTime(created);
  if (!c) return errs::fail(errs::wrap(c.error(), "parse gauge created time"));
  src.CreatedAt = *c;
  auto u = parseSQLiteTime(updated);
  if (!u) return errs::fail(errs::wrap(u.error(), "parse gauge updated time"));
  src.UpdatedAt = *u;
  return {};
}

}  // namespace

domain::GaugeSource prepareGaugeSource(domain::GaugeSource src, timex::Time now, std::string& configJSON) {
  // A map of texts always encodes.
  configJSON = encodeJSONLenient(src.Config);
  if (src.CreatedAt.is_zero()) src.CreatedAt = now;
  if (src.UpdatedAt.is_zero()) src.UpdatedAt = now;
  if (textfmt::trim_space(src.AdapterID).empty()) src.AdapterID = src.ID;
  return src;
}

errs::Result<std::optional<timex::Time>> parseGaugeOptionalTime(const std::optional<std::string>& text) {
  if (!text || textfmt::trim_space(*text).empty()) return std::optional<timex::Time>();
  auto t = parseSQLiteTime(*text);
  if (!t) return errs::fail(t.error());
  return std::optional<timex::Time>(*t);
}

errs::Result<domain::GaugeSnapshot> decodeGaugeSnapshot(std::string_view payload) {
  domain::GaugeSnapshot snap;
  if (auto st = decodeJSON(payload, snap); !st) return errs::fail(st.error());
  return snap;
}

errs::Result<std::vector<domain::GaugeSource>> ListGaugeSources(const SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::vector<domain::GaugeSource> out;
  auto st = (*db)->query(c, fmt::format("SELECT {} FROM gauge_sources ORDER BY id ASC", kGaugeSourceColumns), sqlite::Args{},
                         [&](sqlite::Row& row) -> errs::Status {
                           domain::GaugeSource src;
                           if (auto s1 = scanGaugeSource(row, src); !s1) return s1;
                           out.push_back(std::move(src));
                           return {};
                         });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<domain::GaugeSource>> FindGaugeSource(const SQLiteStore& s, const ctx::Context& c,
                                                                 std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::GaugeSource src;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM gauge_sources WHERE id = ?", kGaugeSourceColumns),
                                {id}, [&](sqlite::Row& row) { return scanGaugeSource(row, src); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::GaugeSource>();
  return std::optional<domain::GaugeSource>(std::move(src));
}

errs::Status PutGaugeSource(SQLiteStore& s, const ctx::Context& c, const domain::GaugeSource& source) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string config;
  auto prepared = prepareGaugeSource(source, s.now(), config);
  return putGaugeSource(c, **db, prepared, config);
}

errs::Status PutGaugeAccount(SQLiteStore& s, const ctx::Context& c, domain::GaugeSource source, bool activate) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(tx.error());
  if (activate) {
    source.Active = true;
    auto r = tx->exec(c, "UPDATE gauge_sources SET active = 0 WHERE provider_id = ? AND id <> ?",
                      {source.ProviderID, source.ID});
    if (!r) return errs::fail(r.error());
  }
  std::string config;
  auto prepared = prepareGaugeSource(std::move(source), s.now(), config);
  if (auto st = putGaugeSource(c, *tx, prepared, config); !st) return st;
  return tx->commit(c);
}

errs::Result<bool> DeleteGaugeSource(SQLiteStore& s, const ctx::Context& c, std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM gauge_sources WHERE id = ?", {id});
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Result<std::optional<domain::GaugeSnapshot>> FindLatestGaugeSnapshot(const SQLiteStore& s,
                                                                           const ctx::Context& c,
                                                                           std::string_view sourceID) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::string payload;
  auto found = (*db)->query_row(c, "SELECT payload_json FROM gauge_latest_snapshots WHERE source_id = ?", {sourceID},
                                [&](sqlite::Row& row) { return row.scan(payload); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::GaugeSnapshot>();
  auto snap = decodeGaugeSnapshot(payload);
  if (!snap) return errs::fail(snap.error());
  return std::optional<domain::GaugeSnapshot>(std::move(*snap));
}

errs::Result<std::map<std::string, domain::GaugeSnapshot>> ListLatestGaugeSnapshots(
    const SQLiteStore& s, const ctx::Context& c, std::span<const std::string> sourceIDs) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const auto& raw : sourceIDs) {
    std::string_view id = textfmt::trim_space(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    ids.emplace_back(id);
  }
  std::map<std::string, domain::GaugeSnapshot> out;
  if (ids.empty()) return out;
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  for (size_t start = 0; start < ids.size(); start += maxGaugeSnapshotQueryIDs) {
    const size_t end = std::min(ids.size(), start + maxGaugeSnapshotQueryIDs);
    std::string marks;
    sqlite::Args args;
    args.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    auto st = (*db)->query(
        c, fmt::format("SELECT source_id, payload_json FROM gauge_latest_snapshots WHERE source_id IN ({})", marks),
        args, [&](sqlite::Row& row) -> errs::Status {
          std::string id, payload;
          if (auto s1 = row.scan(id, payload); !s1) return s1;
          auto snap = decodeGaugeSnapshot(payload);
          if (!snap) return errs::fail(snap.error());
          out.insert_or_assign(std::move(id), std::move(*snap));
          return {};
        });
    if (!st) return errs::fail(st.error());
  }
  return out;
}

}  // namespace halyx::telemetrystore
