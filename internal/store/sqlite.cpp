#include "internal/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "internal/textfmt/textfmt.h"

namespace halyx::store::sqlite {

namespace {

errs::Error sqlite_error(int rc, int extended, std::string message) {
  SqliteError detail{rc & 0xff, extended, message};
  return errs::typed(std::move(message), std::move(detail));
}

// Sets the context of the running statement on a connection for one scope.
class CtxScope {
 public:
  CtxScope(const ctx::Context*& slot, const ctx::Context* c) : slot_(slot), saved_(slot) { slot_ = c; }
  ~CtxScope() { slot_ = saved_; }

 private:
  const ctx::Context*& slot_;
  const ctx::Context* saved_;
};

errs::Status bind_all(sqlite3_stmt* stmt, std::span<const Value> args, sqlite3* db) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size()))
    return errs::fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            if (v.empty()) return sqlite3_bind_zeroblob(stmt, idx, 0);
            return sqlite3_bind_blob64(stmt, idx, v.data(), v.size(), SQLITE_STATIC);
          }
        },
        args[i].get());
    if (rc != SQLITE_OK) return errs::fail(sqlite_error(rc, sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
  }
  return {};
}

std::string_view type_name_of(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_TEXT:
      return "string";
    case SQLITE_BLOB:
      return "[]uint8";
    default:
      return "NULL";
  }
}

}  // namespace

// ---- errors

bool has_code(const errs::Error& err, int code) {
  const auto* d = errs::as<SqliteError>(err);
  return d && d->code == code;
}

bool is_constraint(const errs::Error& err) { return has_code(err, SQLITE_CONSTRAINT); }

// ---- rows

int Row::column_count() const { return sqlite3_column_count(stmt_); }
bool Row::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

errs::Error Row::null_error(int i, std::string_view type) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return errs::New(fmt::format("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", i,
                               textfmt::quote(name ? name : ""), type));
}

errs::Status Row::scan_one(int i, std::string& out) {
  if (is_null(i)) return errs::fail(null_error(i, "string"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  out.assign(p ? p : "", static_cast<size_t>(n));
  return {};
}

errs::Status Row::scan_one(int i, int64_t& out) {
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return errs::fail(null_error(i, "int64"));
  if (t == SQLITE_INTEGER) {
    out = sqlite3_column_int64(stmt_, i);
    return {};
  }
  if (t == SQLITE_FLOAT) {
    double d = sqlite3_column_double(stmt_, i);
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  } else {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    int n = sqlite3_column_bytes(stmt_, i);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(p, p + n, v);
    if (ec == std::errc() && end == p + n && n > 0) {
      out = v;
      return {};
    }
  }
  const char* name = sqlite3_column_name(stmt_, i);
  return errs::fail(fmt::format("sql: Scan error on column index {}, name {}: converting {} to int64: invalid syntax", i,
                                textfmt::quote(name ? name : ""), type_name_of(t)));
}

errs::Status Row::scan_one(int i, int& out) {
  int64_t v = 0;
  auto st = scan_one(i, v);
  if (!st) return st;
  if (v < INT32_MIN || v > INT32_MAX) {
    const char* name = sqlite3_column_name(stmt_, i);
    return errs::fail(fmt::format("sql: Scan error on column index {}, name {}: value out of range", i,
                                  textfmt::quote(name ? name : "")));
  }
  out = static_cast<int>(v);
  return {};
}

errs::Status Row::scan_one(int i, double& out) {
  int t = sqlite3_column_type(stmt_, i);
  if (t == SQLITE_NULL) return errs::fail(null_error(i, "float64"));
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
    out = sqlite3_column_double(stmt_, i);
    return {};
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  double v = 0;
  auto [end, ec] = std::from_chars(p, p + n, v);
  if (ec == std::errc() && end == p + n && n > 0) {
    out = v;
    return {};
  }
  const char* name = sqlite3_column_name(stmt_, i);
  return errs::fail(fmt::format("sql: Scan error on column index {}, name {}: converting {} to float64: invalid syntax",
                                i, textfmt::quote(name ? name : ""), type_name_of(t)));
}

errs::Status Row::scan_one(int i, bool& out) {
  int64_t v = 0;
  auto st = scan_one(i, v);
  if (!st) return st;
  out = v != 0;
  return {};
}

errs::Status Row::scan_one(int i, Blob& out) {
  if (is_null(i)) {
    out.clear();
    return {};
  }
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  out.assign(p, p + n);
  return {};
}

// ---- execer helpers

errs::Result<bool> Execer::query_row(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                                     const RowFunc& fn) {
  bool found = false;
  auto st = query(c, sql, args, [&](Row& row) -> errs::Status {
    if (found) return {};  // only the first row counts
    found = true;
    return fn(row);
  });
  if (!st) return errs::fail(st.error());
  return found;
}

// ---- connections

int busy_handler(void* p, int count) {
  auto* c = static_cast<Conn*>(p);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_since_ = now;
  auto elapsed = now - c->busy_since_;
  if (elapsed >= c->busy_timeout_) return 0;
  if (c->ctx_ && c->ctx_->done()) return 0;
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  std::chrono::steady_clock::duration delay = std::chrono::milliseconds(count < 12 ? kDelays[count] : 100);
  delay = std::min(delay, std::chrono::duration_cast<std::chrono::steady_clock::duration>(c->busy_timeout_ - elapsed));
  if (c->ctx_) {
    if (c->ctx_->wait_for(delay)) return 0;
  } else {
    std::this_thread::sleep_for(delay);
  }
  return 1;
}

int progress_handler(void* p) {
  auto* c = static_cast<Conn*>(p);
  return (c->ctx_ && c->ctx_->done()) ? 1 : 0;
}

Conn::Conn(sqlite3* handle, std::chrono::milliseconds busy_timeout) : db_(handle), busy_timeout_(busy_timeout) {
  sqlite3_busy_handler(db_, &busy_handler, this);
  sqlite3_progress_handler(db_, 1000, &progress_handler, this);
}

Conn::~Conn() { (void)close(); }

errs::Status Conn::close() {
  if (!db_) return {};
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return errs::fail(sqlite_error(rc, rc, sqlite3_errstr(rc)));
  return {};
}

errs::Error Conn::last_error(int rc) const {
  return sqlite_error(rc, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

errs::Result<sqlite3_stmt*> Conn::prepare_owned(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return errs::fail(last_error(rc));
  if (!stmt) return errs::fail("sql: empty statement");
  return stmt;
}

errs::Result<sqlite3_stmt*> Conn::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (cache_.size() >= 256) {
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return errs::fail(last_error(rc));
  if (!stmt) return errs::fail("sql: empty statement");
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

errs::Result<ExecResult> Conn::run(const ctx::Context& c, std::string_view sql, std::span<const Value> args,
                                   const RowFunc* each) {
  if (c.done()) return errs::fail(c.err());
  auto stmt = cached(sql);
  if (!stmt) return errs::fail(stmt.error());
  if (sqlite3_stmt_busy(*stmt)) {
    // The cached statement is still stepping (a query over the same text is
    // open on this connection): use a statement of its own.
    auto own = prepare_owned(sql);
    if (!own) return errs::fail(own.error());
    auto r = run_stmt(c, *own, args, each);
    sqlite3_finalize(*own);
    return r;
  }
  return run_stmt(c, *stmt, args, each);
}

errs::Result<ExecResult> Conn::run_stmt(const ctx::Context& c, sqlite3_stmt* stmt, std::span<const Value> args,
                                        const RowFunc* each) {
  if (c.done()) return errs::fail(c.err());
  CtxScope scope(ctx_, &c);
  sqlite3_reset(stmt);
  auto done = [&] {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  };
  if (auto st = bind_all(stmt, args, db_); !st) {
    done();
    return errs::fail(st.error());
  }
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (each) {
        Row row(stmt);
        auto st = (*each)(row);
        if (!st) {
          done();
          return errs::fail(st.error());
        }
      }
      continue;
    }
    if (rc == SQLITE_DONE) break;
    auto err = last_error(rc);
    done();
    if (c.done()) return errs::fail(c.err());
    return errs::fail(err);
  }
  ExecResult r{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  done();
  return r;
}

errs::Status Conn::exec_script(const ctx::Context& c, std::string_view sql) {
  if (c.done()) return errs::fail(c.err());
  CtxScope scope(ctx_, &c);
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (c.done()) return errs::fail(c.err());
    return errs::fail(last_error(rc));
  }
  return {};
}

// ---- leases

Lease::Lease(DB* db, std::unique_ptr<Conn> conn) : db_(db), conn_(std::move(conn)) {}
Lease::Lease(Lease&& o) noexcept : db_(o.db_), conn_(std::move(o.conn_)), bad_(o.bad_) { o.db_ = nullptr; }
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    conn_ = std::move(o.conn_);
    bad_ = o.bad_;
    o.db_ = nullptr;
  }
  return *this;
}
Lease::~Lease() { release(); }
void Lease::release() {
  if (conn_ && db_) db_->give_back(std::move(conn_), bad_);
  conn_.reset();
  db_ = nullptr;
  bad_ = false;
}

// ---- database

DB::DB(std::string filename, Options opts) : filename_(std::move(filename)), opts_(std::move(opts)) {}

DB::~DB() { (void)close(); }

errs::Result<std::unique_ptr<DB>> DB::open(std::string filename, Options opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle < 0) opts.max_idle = 0;
  std::unique_ptr<DB> db(new DB(std::move(filename), std::move(opts)));
  auto conn = db->connect();
  if (!conn) return errs::fail(conn.error());
  std::lock_guard lock(db->mu_);
  db->num_open_ = 1;
  db->idle_.push_back(std::move(*conn));
  return db;
}

errs::Result<std::unique_ptr<Conn>> DB::connect() {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(filename_.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    int ext = handle ? sqlite3_extended_errcode(handle) : rc;
    if (handle) sqlite3_close_v2(handle);
    return errs::fail(sqlite_error(rc, ext, std::move(msg)));
  }
  auto conn = std::make_unique<Conn>(handle, opts_.busy_timeout);
  ctx::Context bg;
  for (const auto& stmt : opts_.connection_statements) {
    // Switching a new file's journal mode can meet another connection that
    // is doing the same; SQLite then reports busy without waiting, so the
    // wait happens here, bounded by the busy timeout.
    auto deadline = std::chrono::steady_clock::now() + opts_.busy_timeout;
    for (;;) {
      auto r = conn->run(bg, stmt, {}, nullptr);
      if (r) break;
      if (!has_code(r.error(), SQLITE_BUSY) || std::chrono::steady_clock::now() >= deadline)
        return errs::fail(r.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return conn;
}

errs::Result<Lease> DB::acquire(const ctx::Context& c) {
  ctx::Registration reg;
  bool registered = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errs::fail(ErrClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (num_open_ < opts_.max_open) {
      ++num_open_;
      lock.unlock();
      auto conn = connect();
      if (!conn) {
        lock.lock();
        --num_open_;
        cv_.notify_one();
        return errs::fail(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    if (c.done()) return errs::fail(c.err());
    if (!registered) {
      lock.unlock();
      reg = c.on_done([this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
      });
      registered = true;
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

void DB::give_back(std::unique_ptr<Conn> conn, bool bad) {
  std::unique_lock lock(mu_);
  if (closed_ || bad || static_cast<int>(idle_.size()) >= opts_.max_idle) {
    --num_open_;
    lock.unlock();
    cv_.notify_one();
    (void)conn->close();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

errs::Status DB::close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    num_open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  errs::Error first;
  for (auto& c : idle) {
    auto st = c->close();
    if (!st && !first) first = st.error();
  }
  if (first) return errs::fail(first);
  return {};
}

bool DB::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int DB::open_connections() const {
  std::lock_guard lock(mu_);
  return num_open_;
}

void DB::set_statement_hook(StatementHook hook) {
  std::shared_ptr<const StatementHook> p;
  if (hook) p = std::make_shared<const StatementHook>(std::move(hook));
  std::atomic_store(&hook_, std::move(p));
}

errs::Error DB::before_statement(std::string_view sql, size_t nargs) {
  statements_.fetch_add(1, std::memory_order_relaxed);
  auto hook = std::atomic_load(&hook_);
  if (hook && *hook) return (*hook)(sql, nargs);
  return {};
}

errs::Result<ExecResult> DB::exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) {
  auto lease = acquire(c);
  if (!lease) return errs::fail(lease.error());
  if (auto e = before_statement(sql, args.size())) return errs::fail(e);
  return lease->get()->run(c, sql, args, nullptr);
}

errs::Status DB::query(const ctx::Context& c, std::string_view sql, std::span<const Value> args, const RowFunc& each) {
  auto lease = acquire(c);
  if (!lease) return errs::fail(lease.error());
  if (auto e = before_statement(sql, args.size())) return errs::fail(e);
  auto r = lease->get()->run(c, sql, args, &each);
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<Tx> DB::begin(const ctx::Context& c, TxMode mode) {
  auto lease = acquire(c);
  if (!lease) return errs::fail(lease.error());
  std::string_view sql = mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto e = before_statement(sql, 0)) return errs::fail(e);
  auto r = lease->get()->run(c, sql, {}, nullptr);
  if (!r) return errs::fail(r.error());
  return Tx(this, std::move(*lease));
}

// ---- transactions

Tx::Tx(DB* db, Lease lease) : db_(db), lease_(std::move(lease)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)rollback();
    db_ = o.db_;
    lease_ = std::move(o.lease_);
    prepared_ = std::move(o.prepared_);
  }
  return *this;
}

void Tx::release() {
  for (auto& p : prepared_) {
    if (*p) sqlite3_finalize(*p);
    *p = nullptr;
  }
  prepared_.clear();
  lease_.release();
}

Tx::~Tx() { (void)rollback(); }

errs::Result<ExecResult> Tx::exec(const ctx::Context& c, std::string_view sql, std::span<const Value> args) {
  if (!lease_) return errs::fail(ErrTxDone);
  if (auto e = db_->before_statement(sql, args.size())) return errs::fail(e);
  return lease_->run(c, sql, args, nullptr);
}

errs::Status Tx::query(const ctx::Context& c, std::string_view sql, std::span<const Value> args, const RowFunc& each) {
  if (!lease_) return errs::fail(ErrTxDone);
  if (auto e = db_->before_statement(sql, args.size())) return errs::fail(e);
  auto r = lease_->run(c, sql, args, &each);
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<Prepared> Tx::prepare(const ctx::Context& c, std::string_view sql) {
  if (!lease_) return errs::fail(ErrTxDone);
  if (c.done()) return errs::fail(c.err());
  auto stmt = lease_->prepare_owned(sql);
  if (!stmt) return errs::fail(stmt.error());
  auto shared = std::make_shared<sqlite3_stmt*>(*stmt);
  prepared_.push_back(shared);
  return Prepared(db_, lease_.get(), std::move(shared), std::string(sql));
}

errs::Status Tx::commit(const ctx::Context& c) {
  if (!lease_) return errs::fail(ErrTxDone);
  if (c.done()) {
    (void)rollback();
    return errs::fail(c.err());
  }
  for (auto& p : prepared_) {
    if (*p) sqlite3_finalize(*p);
    *p = nullptr;
  }
  prepared_.clear();
  ctx::Context bg;
  errs::Error err = db_->before_statement("COMMIT", 0);
  if (!err) {
    auto r = lease_->run(bg, "COMMIT", {}, nullptr);
    if (!r) err = r.error();
  }
  if (err) {
    (void)rollback();
    return errs::fail(err);
  }
  release();
  return {};
}

errs::Status Tx::rollback() {
  if (!lease_) return {};
  for (auto& p : prepared_) {
    if (*p) sqlite3_finalize(*p);
    *p = nullptr;
  }
  prepared_.clear();
  errs::Status result;
  if (sqlite3_get_autocommit(lease_->handle()) == 0) {
    ctx::Context bg;
    auto r = lease_->run(bg, "ROLLBACK", {}, nullptr);
    if (!r) {
      result = errs::fail(r.error());
      if (sqlite3_get_autocommit(lease_->handle()) == 0) lease_.discard();
    }
  }
  release();
  return result;
}

// ---- prepared statements

Prepared::Prepared(DB* db, Conn* conn, std::shared_ptr<sqlite3_stmt*> stmt, std::string sql)
    : db_(db), conn_(conn), stmt_(std::move(stmt)), sql_(std::move(sql)) {}

Prepared::Prepared(Prepared&& o) noexcept
    : db_(o.db_), conn_(o.conn_), stmt_(std::move(o.stmt_)), sql_(std::move(o.sql_)) {}

Prepared& Prepared::operator=(Prepared&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    conn_ = o.conn_;
    stmt_ = std::move(o.stmt_);
    sql_ = std::move(o.sql_);
  }
  return *this;
}

Prepared::~Prepared() { close(); }

void Prepared::close() {
  if (stmt_ && *stmt_) {
    sqlite3_finalize(*stmt_);
    *stmt_ = nullptr;
  }
  stmt_.reset();
}

errs::Result<ExecResult> Prepared::exec(const ctx::Context& c, std::string_view, std::span<const Value> args) {
  if (!stmt_ || !*stmt_) return errs::fail("sql: statement is closed");
  if (auto e = db_->before_statement(sql_, args.size())) return errs::fail(e);
  return conn_->run_stmt(c, *stmt_, args, nullptr);
}

errs::Status Prepared::query(const ctx::Context& c, std::string_view, std::span<const Value> args,
                             const RowFunc& each) {
  if (!stmt_ || !*stmt_) return errs::fail("sql: statement is closed");
  if (auto e = db_->before_statement(sql_, args.size())) return errs::fail(e);
  auto r = conn_->run_stmt(c, *stmt_, args, &each);
  if (!r) return errs::fail(r.error());
  return {};
}

}  // namespace halyx::store::sqlite
