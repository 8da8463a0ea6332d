// Opening the database, bringing its schema up to date, and closing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "internal/fileio/fileio.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::store {

namespace {

constexpr std::string_view kConnectionSettings =
    "_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=synchronous(FULL)";

// The file name SQLite opens and the connection statements, taken from the
// connection string: its "_pragma=" settings leave the name.
struct ParsedDSN {
  std::string filename;
  std::chrono::milliseconds busy_timeout{5000};
  std::vector<std::string> statements;
};

ParsedDSN parse_dsn(std::string_view dsn) {
  ParsedDSN out;
  auto q = dsn.find('?');
  if (q == std::string_view::npos) {
    out.filename = std::string(dsn);
    return out;
  }
  std::string name(dsn.substr(0, q));
  std::string kept;
  std::string_view rest = dsn.substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    constexpr std::string_view kPragma = "_pragma=";
    if (part.starts_with(kPragma)) {
      std::string_view p = part.substr(kPragma.size());
      auto open = p.find('(');
      std::string_view pname = p.substr(0, open);
      std::string_view pval;
      if (open != std::string_view::npos && p.ends_with(")")) pval = p.substr(open + 1, p.size() - open - 2);
      if (pname == "busy_timeout") {
        int ms = 5000;
        std::from_chars(pval.data(), pval.data() + pval.size(), ms);
        out.busy_timeout = std::chrono::milliseconds(ms);
      } else {
        out.statements.push_back(fmt::format("PRAGMA {} = {}", pname, pval));
      }
    } else if (!part.empty()) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out.filename = kept.empty() ? name : name + "?" + kept;
  return out;
}

// A database file of this service holds token hashes and secrets: it is
// created owner-only, and an existing one is narrowed to owner-only.
errs::Status protect_database_file(const std::string& path) {
  if (path.starts_with("file:")) return {};  // SQLite resolves URI names itself
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  return {};
}

}  // namespace

// ---- relocations

const std::vector<sqliteMigrationRelocation>& legacySQLiteMigrationRelocations() {
  static const std::vector<sqliteMigrationRelocation> list = {
      {94, 100, "connected_apps"},
      {95, 100, "connected_apps"},
      {96, 100, "connected_apps"},
      {96, 97, "tool_data_protection"},
      {97, 98, "tool_data_protection_stats"},
      {95, 101, "usage_end_user"},
      {96, 101, "usage_end_user"},
      {97, 101, "usage_end_user"},
      {87, 94, "tool_token_oauth"},
      {88, 90, "route_pack_rules_and_budget"},
      {89, 91, "token_labels"},
      {90, 92, "route_pack_guards_and_targets"},
      {91, 93, "fleet_usage_cost_and_rule"},
      {76, 81, "decision_default_model"},
      {79, 81, "decision_default_model"},
      {77, 82, "retire_local_decisions"},
      {80, 82, "retire_local_decisions"},
      {60, 64, "tools_gateway"},
      {25, 32, "model_placement_profiles"},
      {26, 33, "model_placement_states"},
      {27, 34, "model_benchmark_results"},
      {28, 36, "inference_network_contracts"},
      {29, 37, "inference_network_traces"},
      {30, 38, "inference_network_nodes"},
      {31, 39, "inference_trace_failure_codes"},
      {35, 36, "inference_network_contracts"},
      {36, 37, "inference_network_traces"},
      {37, 38, "inference_network_nodes"},
      {38, 39, "inference_trace_failure_codes"},
      {42, 50, "admin_guard_daily_budget"},
      {43, 51, "admin_guard_model_recommendations"},
      {44, 52, "client_token_budgets"},
  };
  return list;
}

// ---- paths and connection strings

bool sqliteInMemoryDatabase(std::string_view path) {
  if (path == ":memory:") return true;
  std::string lower = textfmt::ascii_lower(path);
  return lower.find("mode=memory") != std::string::npos && lower.find("cache=shared") == std::string::npos;
}

std::string sqliteDSN(std::string_view path) {
  std::string dsn(path);
  dsn += path.find('?') == std::string_view::npos ? '?' : '&';
  dsn += kConnectionSettings;
  return dsn;
}

// ---- time text

std::string sqliteTime(timex::Time t) { return timex::format_rfc3339nano(t); }

sqlite::Value sqliteOptionalTime(const std::optional<timex::Time>& t) {
  if (!t) return sqlite::Value();
  return sqlite::Value(sqliteTime(*t));
}

errs::Result<timex::Time> parseSQLiteTime(std::string_view text) { return timex::parse_rfc3339(text); }

errs::Result<std::optional<timex::Time>> parseSQLiteOptionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<timex::Time>();
  auto t = timex::parse_rfc3339(*text);
  if (!t) return errs::fail(t.error());
  return std::optional<timex::Time>(*t);
}

// ---- the store handle

sqlite::DB& SQLiteStore::db() const { return *core_->db; }

errs::Result<sqlite::DB*> SQLiteStore::database() const {
  if (!core_ || !core_->db) return errs::fail(ErrStoreClosed);
  return core_->db.get();
}

timex::Time SQLiteStore::now() const {
  if (core_ && core_->clock) return core_->clock->now();
  return timex::now();
}

uint64_t SQLiteStore::CatalogVersion() const {
  return core_ ? core_->catalogVersion.load(std::memory_order_acquire) : 0;
}
uint64_t SQLiteStore::TokenVersion() const { return core_ ? core_->tokenVersion.load(std::memory_order_acquire) : 0; }
uint64_t SQLiteStore::TokenCredentialVersion() const {
  return core_ ? core_->tokenCredentialVersion.load(std::memory_order_acquire) : 0;
}
void SQLiteStore::bump_catalog_version() {
  if (core_) core_->catalogVersion.fetch_add(1, std::memory_order_acq_rel);
}
void SQLiteStore::bump_token_version() {
  if (!core_) return;
  core_->tokenCredentialVersion.fetch_add(1, std::memory_order_acq_rel);
  core_->tokenVersion.fetch_add(1, std::memory_order_acq_rel);
}

UsageOverviewCacheState& SQLiteStore::usage_overview_cache() const { return core_->usageOverviewCache; }

void SQLiteStore::invalidateUsageOverviewCacheLocked() {
  if (!core_) return;
  auto& cache = core_->usageOverviewCache;
  ++cache.revision;
  if (cache.drop_stale_locked) cache.drop_stale_locked();
}

errs::Result<SQLiteStore> SQLiteStore::OpenSQLite(const ctx::Context& c, std::string_view path, SQLiteOptions opts) {
  if (path.empty()) return errs::fail("database path is required");
  std::string p(path);
  if (p != ":memory:") {
    auto st = fileio::make_dirs(fileio::parent_dir(p), 0700);
    if (!st) return errs::fail(errs::wrap(st.error(), "create database directory"));
  }
  bool memory = sqliteInMemoryDatabase(p);
  auto dsn = parse_dsn(sqliteDSN(p));
  if (!memory && p != ":memory:") {
    auto st = protect_database_file(dsn.filename);
    if (!st) return errs::fail(errs::wrap(st.error(), "open sqlite database"));
  }
  sqlite::Options o;
  o.max_open = memory ? 1 : sqliteMaxOpenConnections;
  o.max_idle = memory ? 1 : sqliteMaxIdleConnections;
  o.busy_timeout = dsn.busy_timeout;
  o.connection_statements = dsn.statements;
  auto db = sqlite::DB::open(dsn.filename, std::move(o));
  if (!db) return errs::fail(errs::wrap(db.error(), "open sqlite database"));

  auto core = std::make_shared<Core>();
  core->db = std::move(*db);
  core->clock = opts.clock ? opts.clock : timex::system_clock();
  SQLiteStore store(core);
  auto st = store.migrate(c);
  if (!st) {
    (void)store.Close();
    return errs::fail(st.error());
  }
  return store;
}

errs::Status SQLiteStore::Close() {
  if (!core_ || !core_->db) return {};
  {
    std::lock_guard lock(core_->usageOverviewCache.mu);
    core_->usageOverviewCache.closed = true;
    invalidateUsageOverviewCacheLocked();
  }
  return core_->db->close();
}

// ---- migrating

errs::Result<std::map<int64_t, std::string>> loadAppliedSQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx) {
  std::map<int64_t, std::string> applied;
  errs::Error row_err;
  auto st = tx.query(c, "SELECT version, name FROM schema_migrations ORDER BY version", {},
                     [&](sqlite::Row& row) -> errs::Status {
                       int64_t version = 0;
                       std::string name;
                       auto s = row.scan(version, name);
                       if (!s) {
                         row_err = errs::wrap(s.error(), "scan sqlite migration version");
                         return errs::fail(row_err);
                       }
                       applied[version] = std::move(name);
                       return {};
                     });
  if (!st) {
    if (row_err) return errs::fail(row_err);
    return errs::fail(errs::wrap(st.error(), "list sqlite migrations"));
  }
  return applied;
}

errs::Result<std::map<int64_t, std::string>> relocateLegacySQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx,
                                                                           std::map<int64_t, std::string> applied) {
  std::vector<const sqliteMigrationRelocation*> selected;
  for (const auto& r : legacySQLiteMigrationRelocations()) {
    auto it = applied.find(r.fromVersion);
    if (it != applied.end() && it->second == r.name) selected.push_back(&r);
  }
  if (selected.empty()) return applied;

  std::set<int64_t> sources;
  std::map<int64_t, const sqliteMigrationRelocation*> claims;
  for (const auto* r : selected) {
    sources.insert(r->fromVersion);
    auto [it, fresh] = claims.emplace(r->toVersion, r);
    if (!fresh) {
      const auto* earlier = it->second;
      return errs::fail(fmt::format(
          "relocate legacy sqlite migration {} {}: target version {} is also claimed by migration {} {}", r->fromVersion,
          r->name, r->toVersion, earlier->fromVersion, earlier->name));
    }
  }
  for (const auto* r : selected) {
    auto it = applied.find(r->toVersion);
    if (it != applied.end() && !sources.contains(r->toVersion))
      return errs::fail(fmt::format("relocate legacy sqlite migration {} {}: target version {} is already recorded as {}",
                                    r->fromVersion, r->name, r->toVersion, it->second));
  }
  constexpr std::string_view kMove = "UPDATE schema_migrations SET version = ? WHERE version = ? AND name = ?";
  for (const auto* r : selected) {
    auto res = tx.exec(c, kMove, {-r->toVersion, r->fromVersion, r->name});
    if (!res)
      return errs::fail(errs::errorf("prepare legacy sqlite migration {} {} relocation: {}", r->fromVersion, r->name,
                                     res.error()));
  }
  for (const auto* r : selected) {
    auto res = tx.exec(c, kMove, {r->toVersion, -r->toVersion, r->name});
    if (!res)
      return errs::fail(errs::errorf("relocate legacy sqlite migration {} {} to {}: {}", r->fromVersion, r->name,
                                     r->toVersion, res.error()));
  }
  return loadAppliedSQLiteMigrations(c, tx);
}

errs::Status validateAppliedSQLiteMigrations(const std::map<int64_t, std::string>& applied) {
  const auto& list = sqliteMigrations();
  for (const auto& [version, name] : applied) {
    if (version > currentSQLiteSchemaVersion)
      return errs::fail(fmt::format("sqlite schema version {} is newer than this binary supports ({})", version,
                                    currentSQLiteSchemaVersion));
    const sqliteMigration* known = nullptr;
    for (const auto& m : list)
      if (m.version == version) known = &m;
    if (!known) return errs::fail(fmt::format("sqlite schema migration {} is not known to this binary", version));
    if (known->name != name)
      return errs::fail(
          fmt::format("sqlite schema migration {} is recorded as {}, expected {}", version, name, known->name));
  }
  return {};
}

errs::Status SQLiteStore::migrate(const ctx::Context& c) {
  auto& database = db();
  int64_t fk = 0;
  auto found = database.query_row(c, "PRAGMA foreign_keys", {}, [&](sqlite::Row& row) { return row.scan(fk); });
  if (!found) return errs::fail(errs::wrap(found.error(), "read sqlite foreign keys pragma"));
  if (fk != 1) return errs::fail("sqlite foreign keys are not enabled");

  auto tx = database.begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin sqlite migration"));

  auto created = tx->exec(c,
                          "CREATE TABLE IF NOT EXISTS schema_migrations ("
                          "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
  if (!created) return errs::fail(errs::wrap(created.error(), "create sqlite schema_migrations table"));

  auto applied = loadAppliedSQLiteMigrations(c, *tx);
  if (!applied) return errs::fail(applied.error());
  auto relocated = relocateLegacySQLiteMigrations(c, *tx, std::move(*applied));
  if (!relocated) return errs::fail(relocated.error());
  if (auto st = validateAppliedSQLiteMigrations(*relocated); !st) return st;

  for (const auto& m : sqliteMigrations()) {
    if (relocated->contains(m.version)) continue;
    for (const auto& stmt : m.statements) {
      auto r = tx->exec(c, stmt);
      if (!r) return errs::fail(errs::errorf("apply sqlite migration {} {}: {}", m.version, m.name, r.error()));
    }
    auto r = tx->exec(c, "INSERT INTO schema_migrations(version, name, applied_at) VALUES (?, ?, ?)",
                      {m.version, m.name, sqliteTime(now())});
    if (!r) return errs::fail(errs::errorf("record sqlite migration {} {}: {}", m.version, m.name, r.error()));
  }
  auto st = tx->commit(c);
  if (!st) return errs::fail(errs::wrap(st.error(), "commit sqlite migrations"));
  return {};
}

}  // namespace halyx::store
