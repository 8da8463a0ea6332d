// The one small layer over the SQLite C API: connections with their fixed
// settings, a bounded connection pool, prepared statements, transactions and
// row scanning. Nothing outside this package sees a sqlite3 handle.
//
// Every call takes a context. A statement whose context ends stops at the next
// check of SQLite's progress handler; a connection that waits for another
// writer's lock waits at most the busy timeout and gives up early when the
// context ends. Calls block the calling thread: they belong on worker threads,
// never on an event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halyx::store::sqlite {

// The detail carried by errors that SQLite reported.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  std::string message;
  std::string Error() const { return message; }
};

// True when err came from SQLite with this primary result code.
bool has_code(const errs::Error& err, int code);
// True when err is a constraint violation (unique, primary key, foreign key, check, not null).
bool is_constraint(const errs::Error& err);

// The error of a pool or statement used after Close.
inline const errs::Error& ErrClosed = errs::sentinel("sql: database is closed");
// The error of a transaction used after its commit or rollback.
inline const errs::Error& ErrTxDone = errs::sentinel("sql: transaction has already been committed or rolled back");

using Blob = std::vector<uint8_t>;

// One bound argument: SQL NULL, a 64-bit integer, a double, text or a blob.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  Value(std::optional<std::string> v) {
    if (v) v_ = std::move(*v);
  }

  const Variant& get() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

using Args = std::vector<Value>;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_rowid = 0;
};

// The current row of a query. scan copies the columns, in order, into the
// destinations: std::string, int64_t, int, double, bool (any non-zero
// integer), Blob, or std::optional of these for nullable columns. A NULL in a
// non-optional destination, or a text that is not a number in a numeric one,
// fails the scan.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <class... D>
  errs::Status scan(D&... dest) {
    int i = 0;
    errs::Status st;
    ((st = st ? scan_one(i++, dest) : st), ...);
    return st;
  }

  int column_count() const;
  bool is_null(int i) const;

  errs::Status scan_one(int i, std::string& out);
  errs::Status scan_one(int i, int64_t& out);
  errs::Status scan_one(int i, int& out);
  errs::Status scan_one(int i, double& out);
  errs::Status scan_one(int i, bool& out);
  errs::Status scan_one(int i, Blob& out);
  template <class T>
  errs::Status scan_one(int i, std::optional<T>& out) {
    if (is_null(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto st = scan_one(i, v);
    if (!st) return st;
    out = std::move(v);
    return {};
  }

 private:
  errs::Error null_error(int i, std::string_view type) const;
  sqlite3_stmt* stmt_;
};

// Called once per row; an error ends the query with that error.
using RowFunc = std::function<errs::Status(Row&)>;

// Runs statements: the database (each statement committed on its own), an
// open transaction, or one prepared statement.
class Execer {
 public:
  virtual ~Execer() = default;
  virtual errs::Result<ExecResult> exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) = 0;
  // Runs a query and calls each for every row, in order.
  virtual errs::Status query(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                             const RowFunc& each) = 0;

  errs::Result<ExecResult> exec(const ctx::Context& c, std::string_view sql, std::initializer_list<Value> args = {}) {
    return exec(c, sql, std::span<const Value>(args.begin(), args.size()));
  }
  errs::Status query(const ctx::Context& c, std::string_view sql, std::initializer_list<Value> args,
                     const RowFunc& each) {
    return query(c, sql, std::span<const Value>(args.begin(), args.size()), each);
  }
  // Reads the first row, if any, with fn; the result tells whether there was one.
  errs::Result<bool> query_row(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                               const RowFunc& fn);
  errs::Result<bool> query_row(const ctx::Context& c, std::string_view sql, std::initializer_list<Value> args,
                               const RowFunc& fn) {
    return query_row(c, sql, std::span<const Value>(args.begin(), args.size()), fn);
  }
};

// Observes every statement before it runs (its text and number of arguments);
// a non-empty error makes the statement fail with it instead. Tests count and
// break statements with it.
using StatementHook = std::function<errs::Error(std::string_view sql, size_t nargs)>;

struct Options {
  int max_open = 16;
  int max_idle = 16;
  std::chrono::milliseconds busy_timeout{5000};
  // Statements every new connection runs, in order, after the busy timeout is set.
  std::vector<std::string> connection_statements;
};

class DB;
class Conn;

// A connection borrowed from the pool; given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(DB* db, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn* get() const { return conn_.get(); }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Marks the connection unusable: it is closed instead of going back to the pool.
  void discard() { bad_ = true; }
  void release();

 private:
  DB* db_ = nullptr;
  std::unique_ptr<Conn> conn_;
  bool bad_ = false;
};

class Tx;
class Prepared;

// A database: a pool of connections to one SQLite file (or in-memory database).
class DB final : public Execer {
 public:
  // Opens the first connection at once, so that a file that cannot be opened
  // fails here. Open with SQLite's URI names enabled ("file:x.db?mode=memory").
  static errs::Result<std::unique_ptr<DB>> open(std::string filename, Options opts);
  ~DB() override;

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  using Execer::exec;
  using Execer::query;
  errs::Result<ExecResult> exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) override;
  errs::Status query(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                     const RowFunc& each) override;

  // Begins a transaction on a connection of its own. Immediate transactions
  // take the write lock at once (waiting for it up to the busy timeout), so a
  // writer never fails later on a lock upgrade.
  enum class TxMode { Deferred, Immediate };
  errs::Result<Tx> begin(const ctx::Context& c, TxMode mode = TxMode::Immediate);

  // Borrows a connection (waiting while all are in use, until the context ends).
  errs::Result<Lease> acquire(const ctx::Context& c);

  // Closes every connection; later calls fail with ErrClosed. Connections in
  // use are closed when they are given back.
  errs::Status close();
  bool closed() const;

  void set_statement_hook(StatementHook hook);
  // Statements run since the database was opened (a test and benchmark probe).
  uint64_t statement_count() const { return statements_.load(std::memory_order_relaxed); }
  // Connections currently open (in use or idle).
  int open_connections() const;
  const Options& options() const { return opts_; }

  // internal: called by statements and leases
  errs::Error before_statement(std::string_view sql, size_t nargs);
  void give_back(std::unique_ptr<Conn> conn, bool bad);

 private:
  DB(std::string filename, Options opts);
  errs::Result<std::unique_ptr<Conn>> connect();

  std::string filename_;
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int num_open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> statements_{0};
  std::shared_ptr<const StatementHook> hook_;
};

// A transaction on one borrowed connection. Destroying an open transaction
// rolls it back.
class Tx final : public Execer {
 public:
  Tx() = default;
  Tx(DB* db, Lease lease);
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  using Execer::exec;
  using Execer::query;
  errs::Result<ExecResult> exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) override;
  errs::Status query(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                     const RowFunc& each) override;

  // Prepares one statement in this transaction, to run many times.
  errs::Result<Prepared> prepare(const ctx::Context& c, std::string_view sql);

  // Commits; when the context has already ended the transaction is rolled back
  // and the context's error returned.
  errs::Status commit(const ctx::Context& c);
  // Rolls back; nothing (no error) when the transaction already ended.
  errs::Status rollback();
  bool active() const { return lease_ ? true : false; }

 private:
  // Ends the transaction's hold on its connection: statements prepared in it
  // are finalised first, so none outlives the transaction on a pooled connection.
  void release();
  DB* db_ = nullptr;
  Lease lease_;
  std::vector<std::shared_ptr<sqlite3_stmt*>> prepared_;
};

// One statement prepared in a transaction. As an Execer it ignores the
// statement text it is given and runs its own statement with the arguments.
class Prepared final : public Execer {
 public:
  Prepared() = default;
  Prepared(DB* db, Conn* conn, std::shared_ptr<sqlite3_stmt*> stmt, std::string sql);
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared() override;

  using Execer::exec;
  using Execer::query;
  errs::Result<ExecResult> exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) override;
  errs::Status query(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                     const RowFunc& each) override;
  void close();

 private:
  DB* db_ = nullptr;
  Conn* conn_ = nullptr;
  // Shared with the transaction, which finalises it (and nulls it) when it ends.
  std::shared_ptr<sqlite3_stmt*> stmt_;
  std::string sql_;
};

// One open SQLite connection with a cache of prepared statements.
class Conn {
 public:
  Conn(sqlite3* handle, std::chrono::milliseconds busy_timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs one statement (cached) to completion with its rows passed to each.
  errs::Result<ExecResult> run(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                               const RowFunc* each);
  // Runs a statement owned by the caller (reset before and after).
  errs::Result<ExecResult> run_stmt(const ctx::Context& c, sqlite3_stmt* stmt, std::span<const Value> args,
                                    const RowFunc* each);
  // Runs text that may hold several statements, without arguments or caching.
  errs::Status exec_script(const ctx::Context& c, std::string_view sql);
  // A new statement that the caller owns (sqlite3_finalize).
  errs::Result<sqlite3_stmt*> prepare_owned(std::string_view sql);

  errs::Status close();
  errs::Error last_error(int rc) const;

 private:
  friend int busy_handler(void*, int);
  friend int progress_handler(void*);
  errs::Result<sqlite3_stmt*> cached(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_;
  // The context of the statement running now (null when none).
  const ctx::Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_{};
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace halyx::store::sqlite
