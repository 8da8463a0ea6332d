// Upkeep of the database: chunked pruning of time-stamped rows, maintenance
// of the file, and the slot that serialises the bulk telemetry writers.
#include "internal/store/store.h"

namespace halyx::store {

errs::Error with_partial_count(const errs::Error& err, int64_t deleted) {
  if (!err) return err;
  return errs::typed(err.message(), PartialCount{deleted}, {err});
}

int64_t partial_count(const errs::Error& err) {
  const auto* p = errs::as<PartialCount>(err);
  return p ? p->deleted : 0;
}

errs::Status TelemetryWriteSlot::acquire(const ctx::Context& c) {
  ctx::Registration reg;
  bool registered = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (available_) {
      available_ = false;
      return {};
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

void TelemetryWriteSlot::release() {
  {
    std::lock_guard lock(mu_);
    available_ = true;
  }
  cv_.notify_one();
}

errs::Status SQLiteStore::acquireTelemetryWrite(const ctx::Context& c) {
  if (!core_) return {};
  return core_->telemetryWriteSlot.acquire(c);
}

void SQLiteStore::releaseTelemetryWrite() {
  if (core_) core_->telemetryWriteSlot.release();
}

errs::Result<int64_t> SQLiteStore::pruneRowsInChunks(const ctx::Context& c, std::string_view table, timex::Time before) {
  auto db = database();
  if (!db) return errs::fail(db.error());
  std::string cutoff = sqliteTime(before);
  std::string sql = fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE created_at < ? LIMIT ?)",
                                table);
  int64_t total = 0;
  for (;;) {
    auto r = (*db)->exec(c, sql, {cutoff, sqlitePruneChunkRows});
    if (!r) return errs::fail(with_partial_count(r.error(), total));
    total += r->rows_affected;
    if (r->rows_affected < sqlitePruneChunkRows) break;
  }
  return total;
}

errs::Result<int64_t> SQLiteStore::PruneResponseRoutes(const ctx::Context& c, timex::Time before) {
  return pruneRowsInChunks(c, "response_routes", before);
}

errs::Result<int64_t> SQLiteStore::PruneAuditEvents(const ctx::Context& c, timex::Time before) {
  return pruneRowsInChunks(c, "audit_events", before);
}

errs::Status SQLiteStore::Maintain(const ctx::Context& c) {
  auto db = database();
  if (!db) return errs::fail(db.error());
  for (std::string_view stmt : {std::string_view("PRAGMA wal_checkpoint(TRUNCATE)"), std::string_view("PRAGMA optimize")}) {
    auto st = (*db)->query(c, stmt, {}, [](sqlite::Row&) -> errs::Status { return {}; });
    if (!st) return errs::fail(errs::errorf("sqlite maintenance {}: {}", stmt, st.error()));
  }
  return {};
}

}  // namespace halyx::store
