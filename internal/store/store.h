// The state store: the one SQLite database of the runtime service, its
// numbered migrations and the operations over its tables.
//
// SQLiteStore is a handle: copies share one open database, its change
// counters and its telemetry write slot. Every operation blocks its caller
// (run it on a worker thread, never on an event loop) and takes a context that
// ends waiting early. One store object answers every store interface
// (interfaces.h); the managed-settings store wraps it by deriving from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/store/sqlite.h"
#include "internal/timex/timex.h"

namespace halyx::store {

// ---- migrations

struct sqliteMigration {
  int64_t version = 0;
  std::string name;
  std::vector<std::string> statements;
};

inline constexpr int64_t currentSQLiteSchemaVersion = 103;
inline constexpr int sqliteMaxOpenConnections = 16;
inline constexpr int sqliteMaxIdleConnections = 16;
// The largest number of rows one prune statement deletes.
inline constexpr int64_t sqlitePruneChunkRows = 5000;

// The 103 migrations in ascending order (built once, at first use).
const std::vector<sqliteMigration>& sqliteMigrations();

struct sqliteMigrationRelocation {
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  std::string name;
};
// Migrations that older builds recorded under other numbers.
const std::vector<sqliteMigrationRelocation>& legacySQLiteMigrationRelocations();

// The statements of the tool-activity migration: its tables, indexes and the
// triggers that fill and bound them, the caps written into the bound triggers.
std::vector<std::string> toolActivityMigrationStatements();

// Whether a path names a private in-memory database (one connection serves it).
bool sqliteInMemoryDatabase(std::string_view path);
// The connection string: the path, then "?" or "&", then the four connection settings.
std::string sqliteDSN(std::string_view path);

// Options of OpenSQLite beyond the path; the defaults are those of the service.
struct SQLiteOptions {
  // The clock of every "current time" the store writes.
  std::shared_ptr<timex::Clock> clock;
};

// ---- the telemetry write slot: a queue of capacity one holding one token

class TelemetryWriteSlot {
 public:
  // Waits for the token until the context ends (then returns its error).
  errs::Status acquire(const ctx::Context& c);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool available_ = true;
};

// ---- the usage-overview cache guard (the cache itself belongs to the usage records)

struct UsageOverviewCacheState {
  std::mutex mu;
  bool closed = false;
  uint64_t revision = 0;
};

// ---- JSON column codec

// Compact JSON of a value, or "encode json: %w" when it cannot be encoded (a
// number that is not finite). An absent optional, map or list gives "null".
template <class T>
errs::Result<std::string> encodeJSON(const T& value);
// Nothing at all ("no value") is written as "{}".
inline errs::Result<std::string> encodeJSON(std::nullptr_t) { return std::string("{}"); }
// Like encodeJSON but never fails: a value that cannot be encoded gives "".
template <class T>
std::string encodeJSONLenient(const T& value);
// Decodes column text: "" reads as "{}", "null" gives an absent value;
// failures are "decode json: %w".
template <class T>
errs::Status decodeJSON(std::string_view text, T& out);

// ---- partial counts

// Operations that delete in several statements (pruning) report, with their
// error, how many rows were already gone: the error keeps the cause's message
// and identity and carries this detail.
struct PartialCount {
  int64_t deleted = 0;
};
errs::Error with_partial_count(const errs::Error& err, int64_t deleted);
// The rows deleted before a failing statement (0 when the error carries none).
int64_t partial_count(const errs::Error& err);

// ---- time text

// Stored time text: UTC, RFC 3339, up to nine fractional digits, trailing zeros dropped.
std::string sqliteTime(timex::Time t);
// The value to bind for an optional time: SQL NULL, or the stored time text.
sqlite::Value sqliteOptionalTime(const std::optional<timex::Time>& t);
// Reads an optional stored time: NULL or "" give none; other text must parse.
errs::Result<std::optional<timex::Time>> parseSQLiteOptionalTime(const std::optional<std::string>& text);
// Reads a stored time; unparsable text is the parser's error.
errs::Result<timex::Time> parseSQLiteTime(std::string_view text);

// ---- the store

class SQLiteStore {
 public:
  // A store that is not open; every operation fails (Close succeeds).
  SQLiteStore() = default;
  virtual ~SQLiteStore() = default;
  SQLiteStore(const SQLiteStore&) = default;
  SQLiteStore& operator=(const SQLiteStore&) = default;

  // Opens (creating when missing) and migrates the database at path.
  static errs::Result<SQLiteStore> OpenSQLite(const ctx::Context& c, std::string_view path, SQLiteOptions opts = {});

  // Closes every connection; the store must not be used afterwards.
  errs::Status Close();

  // Copies the write-ahead log into the database file, then refreshes the
  // query planner's statistics.
  errs::Status Maintain(const ctx::Context& c);

  // Deletes, in chunks of at most 5000 rows, the rows of a table whose
  // created_at text is below the cut-off's text. The table name is one of the
  // store's own fixed names, never outside input.
  errs::Result<int64_t> pruneRowsInChunks(const ctx::Context& c, std::string_view table, timex::Time before);
  errs::Result<int64_t> PruneResponseRoutes(const ctx::Context& c, timex::Time before);
  errs::Result<int64_t> PruneAuditEvents(const ctx::Context& c, timex::Time before);

  // The change counters: moved after writes of catalogue records and of tokens.
  uint64_t CatalogVersion() const;
  uint64_t TokenVersion() const;

  // The telemetry writers take the slot before their transaction and give it
  // back on every way out; waiting ends with the context.
  errs::Status acquireTelemetryWrite(const ctx::Context& c);
  void releaseTelemetryWrite();

  // ---- package internals (for the store's own files and tests)

  struct Core;
  bool is_open() const { return core_ != nullptr; }
  sqlite::DB& db() const;
  timex::Time now() const;
  // The database handle; fails with the closed-store error when none is open.
  errs::Result<sqlite::DB*> database() const;
  void bump_catalog_version();
  void bump_token_version();
  UsageOverviewCacheState& usage_overview_cache() const;
  // Raises the usage-overview cache revision and drops stale entries; the caller holds its mutex.
  void invalidateUsageOverviewCacheLocked();

 protected:
  explicit SQLiteStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;

 private:
  errs::Status migrate(const ctx::Context& c);
};

struct SQLiteStore::Core {
  std::unique_ptr<sqlite::DB> db;
  std::shared_ptr<timex::Clock> clock;
  std::atomic<uint64_t> catalogVersion{0};
  std::atomic<uint64_t> tokenVersion{0};
  TelemetryWriteSlot telemetryWriteSlot;
  UsageOverviewCacheState usageOverviewCache;
};

// The error of operations on a store that is not open.
inline const errs::Error ErrStoreClosed = errs::sentinel("sqlite store is not open");

// Internal steps of opening, exposed for tests.
errs::Result<std::map<int64_t, std::string>> loadAppliedSQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx);
errs::Result<std::map<int64_t, std::string>> relocateLegacySQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx,
                                                                           std::map<int64_t, std::string> applied);
errs::Status validateAppliedSQLiteMigrations(const std::map<int64_t, std::string>& applied);

}  // namespace halyx::store

#include "internal/store/json_codec.h"
