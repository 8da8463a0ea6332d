// The submitter id that shared benchmark results carry: made once, from the
// cryptographic random source, at its first use, and kept for the life of the
// database. It names no user, machine or account.

#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/store/records.h"

namespace halyx::store {

namespace {
constexpr size_t kSubmitterRandomBytes = 16;
}  // namespace

errs::Result<std::string> SQLiteStore::BenchmarkSubmitterID(const ctx::Context& c) {
  unsigned char random[kSubmitterRandomBytes];
  if (!entropy::read(random, sizeof random))
    return errs::fail(errs::wrap(errs::New("random source failed"), "create benchmark submitter"));
  std::string candidate = "s_" + hashing::hex(random);
  TRY_DB(db);
  // The first candidate to reach the database stays; every later one is dropped.
  auto inserted = run(c, db,
                      "INSERT INTO benchmark_share_identity (id, submitter, created_at) VALUES (1, ?, ?) "
                      "ON CONFLICT(id) DO NOTHING",
                      {candidate, sqliteTime(now())});
  if (!inserted) return errs::fail(errs::wrap(inserted.error(), "create benchmark submitter"));
  std::string submitter;
  auto found = db.query_row(c, "SELECT submitter FROM benchmark_share_identity WHERE id = 1", {},
                            [&](sqlite::Row& row) { return row.scan(submitter); });
  if (!found) return errs::fail(errs::wrap(found.error(), "read benchmark submitter"));
  if (!*found) return errs::fail(errs::wrap(errs::New("no row"), "read benchmark submitter"));
  return submitter;
}

}  // namespace halyx::store
