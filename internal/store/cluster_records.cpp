// Saved cluster profiles, written against the version the caller last read,
// and cluster benchmark runs with the setup to restore, paged newest first by
// an opaque cursor. Both keep the whole record as one JSON document; a few
// columns are copied out for ordering, paging and the guarded writes.
#include "internal/base64/base64.h"
#include "internal/store/records.h"
#include "internal/store/sql_conditions.h"

namespace halyx::store {

namespace {

// A run is active while under way or while its setup still has to be (or
// failed to be) restored.
constexpr std::string_view kBenchmarkActiveSQL =
    "(state IN ('queued', 'preparing', 'running', 'stopping', 'restoring') OR "
    "restore_state IN ('pending', 'failed'))";

// The position after the last run of a page.
struct benchmarkCursor {
  std::string At;
  std::string ID;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("at", &benchmarkCursor::At), jsonx::field("id", &benchmarkCursor::ID));
  }
};

struct benchmarkQuery {
  int64_t limit = 0;
  std::optional<benchmarkCursor> cursor;
};

errs::Result<benchmarkQuery> parseBenchmarkQuery(const ClusterBenchmarkQuery& q) {
  benchmarkQuery out;
  out.limit = q.Limit == 0 ? DefaultClusterBenchmarkPageLimit : q.Limit;
  if (out.limit < 1 || out.limit > MaxClusterBenchmarkPageLimit) return errs::fail(ErrClusterBenchmarkCursor);
  if (q.Cursor.empty()) return out;
  if (q.Cursor.size() > MaxClusterBenchmarkCursorLength) return errs::fail(ErrClusterBenchmarkCursor);
  auto raw = base64::decode(q.Cursor, base64::Form::RawURL);
  if (!raw) return errs::fail(ErrClusterBenchmarkCursor);
  auto cursor = jsonx::decode<benchmarkCursor>(*raw);
  if (!cursor || cursor->ID.empty() || !timex::parse_rfc3339(cursor->At)) return errs::fail(ErrClusterBenchmarkCursor);
  out.cursor = std::move(*cursor);
  return out;
}

domain::ClusterBenchmarkPage benchmarkPage(std::vector<domain::ClusterBenchmarkRun> runs, int64_t limit) {
  domain::ClusterBenchmarkPage page;
  if (static_cast<int64_t>(runs.size()) > limit) {
    runs.resize(static_cast<size_t>(limit));
    page.NextCursor =
        base64::encode(jsonx::encode(benchmarkCursor{runs.back().StartedAt, runs.back().ID}), base64::Form::RawURL);
  }
  page.Data = std::move(runs);
  return page;
}

errs::Result<domain::ClusterProfile> scanClusterProfile(sqlite::Row& row) {
  std::string json;
  TRY_SCAN(json);
  domain::ClusterProfile p;
  TRY_STATUS(jsonx::decode_into(json, p));
  return p;
}

errs::Result<ClusterBenchmarkRecord> decodeBenchmarkRecord(std::string_view json) {
  ClusterBenchmarkRecord record;
  TRY_STATUS(jsonx::decode_into(json, record));
  return record;
}

}  // namespace

// ---- profiles

errs::Result<domain::ClusterProfile> SQLiteStore::SaveClusterProfile(const ctx::Context& c,
                                                                     const domain::ClusterProfile& given,
                                                                     int64_t expected) {
  domain::ClusterProfile profile = given;
  profile.Version = expected + 1;
  TRY_COLUMN(json, encodeJSON(profile));
  TRY_DB(db);
  errs::Result<int64_t> changed;
  if (expected == 0) {
    changed = run_count(c, db,
                        "INSERT INTO cluster_profiles (id, name, version, profile_json) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(id) DO NOTHING",
                        {profile.ID, profile.Name, profile.Version, *json});
  } else {
    // One conditional statement: of two savers holding one version, one wins.
    changed = run_count(c, db,
                        "UPDATE cluster_profiles SET name = ?, version = ?, profile_json = ? "
                        "WHERE id = ? AND version = ?",
                        {profile.Name, profile.Version, *json, profile.ID, expected});
  }
  if (!changed) return errs::fail(changed.error());
  if (*changed != 1) return errs::fail(ErrClusterProfileConflict);
  return profile;
}

errs::Result<std::optional<domain::ClusterProfile>> SQLiteStore::FindClusterProfile(const ctx::Context& c,
                                                                                    std::string_view id) {
  TRY_DB(db);
  return find_one<domain::ClusterProfile>(c, db, "SELECT profile_json FROM cluster_profiles WHERE id = ?", {id},
                                          scanClusterProfile);
}

errs::Result<std::vector<domain::ClusterProfile>> SQLiteStore::ListClusterProfiles(const ctx::Context& c) {
  TRY_DB(db);
  return list_all<domain::ClusterProfile>(c, db, "SELECT profile_json FROM cluster_profiles ORDER BY name, id",
                                          scanClusterProfile);
}

errs::Status SQLiteStore::DeleteClusterProfile(const ctx::Context& c, std::string_view id, int64_t expected) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(tx.error());
  int64_t version = 0;
  auto found = tx->query_row(c, "SELECT version FROM cluster_profiles WHERE id = ?", {id},
                             [&](sqlite::Row& row) { return row.scan(version); });
  if (!found) return errs::fail(found.error());
  if (!*found) return tx->commit(c);
  if (version != expected) return errs::fail(ErrClusterProfileConflict);
  TRY_STATUS(run(c, *tx, "DELETE FROM cluster_profiles WHERE id = ? AND version = ?", {id, expected}));
  return tx->commit(c);
}

// ---- benchmarks

errs::Status SQLiteStore::PutClusterBenchmark(const ctx::Context& c, const ClusterBenchmarkRecord& record) {
  TRY_COLUMN(json, encodeJSON(record));
  TRY_DB(db);
  const auto& run_ = record.Run;
  return run(
      c, db,
      "INSERT INTO cluster_benchmarks (id, started_at, state, restore_state, record_json) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET started_at = excluded.started_at, state = excluded.state, "
      "restore_state = excluded.restore_state, record_json = excluded.record_json",
      {run_.ID, run_.StartedAt, run_.State, run_.RestoreState, *json});
}

errs::Result<std::optional<ClusterBenchmarkRecord>> SQLiteStore::FindClusterBenchmark(const ctx::Context& c,
                                                                                      std::string_view id) {
  TRY_DB(db);
  std::optional<std::string> json;
  auto found = db.query_row(c, "SELECT record_json FROM cluster_benchmarks WHERE id = ?", {id},
                            [&](sqlite::Row& row) -> errs::Status {
                              std::string text;
                              if (auto st = row.scan(text); !st) return st;
                              json = std::move(text);
                              return {};
                            });
  if (!found) return errs::fail(found.error());
  if (!json) return std::optional<ClusterBenchmarkRecord>();
  TRY_COLUMN(record, decodeBenchmarkRecord(*json));
  return std::optional<ClusterBenchmarkRecord>(std::move(*record));
}

errs::Result<domain::ClusterBenchmarkPage> SQLiteStore::ListClusterBenchmarks(const ctx::Context& c,
                                                                              const ClusterBenchmarkQuery& query) {
  TRY_COLUMN(q, parseBenchmarkQuery(query));
  TRY_DB(db);
  SQLConditions w;
  if (query.ActiveOnly) w.add(std::string(kBenchmarkActiveSQL));
  if (q->cursor)
    w.add("(started_at < ? OR (started_at = ? AND id < ?))", {q->cursor->At, q->cursor->At, q->cursor->ID});
  std::string sql = "SELECT record_json FROM cluster_benchmarks" + w.where() + " ORDER BY started_at DESC, id DESC";
  appendSQLPage(sql, w.args, q->limit + 1, 0);
  std::vector<domain::ClusterBenchmarkRun> runs;
  auto st = db.query(c, sql, std::span<const sqlite::Value>(w.args), [&](sqlite::Row& row) -> errs::Status {
    std::string json;
    if (auto s = row.scan(json); !s) return s;
    auto record = decodeBenchmarkRecord(json);
    if (!record) return errs::fail(record.error());
    runs.push_back(std::move(record->Run));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return benchmarkPage(std::move(runs), q->limit);
}

errs::Status SQLiteStore::DeleteClusterBenchmark(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  static const std::string sql =
      fmt::format("DELETE FROM cluster_benchmarks WHERE id = ? AND NOT {}", kBenchmarkActiveSQL);
  TRY_COLUMN(deleted, run_count(c, db, sql, {id}));
  if (*deleted > 0) return {};
  TRY_COLUMN(existing, FindClusterBenchmark(c, id));
  if (*existing) return errs::fail(ErrClusterBenchmarkActive);
  return {};
}

}  // namespace halyx::store
