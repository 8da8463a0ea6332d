// The statement builders and row helpers every record file of the store
// shares: insert and upsert texts from a column list, one statement run for
// its effect or its changed-row count, one row by key, every row of a query.
// Table and column names here are the store's own constants, never input.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace halyx::store {

using Cols = std::vector<std::string_view>;

inline std::string join_cols(const Cols& cols, std::string_view sep = ", ") {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += sep;
    out += cols[i];
  }
  return out;
}

inline std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// "col = excluded.col" for every column but the skipped ones.
inline std::string set_excluded(const Cols& cols, const Cols& skip) {
  std::string out;
  for (auto col : cols) {
    if (std::find(skip.begin(), skip.end(), col) != skip.end()) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{0} = excluded.{0}", col);
  }
  return out;
}

inline std::string insert_sql(std::string_view table, const Cols& cols) {
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, join_cols(cols), placeholders(cols.size()));
}

// An insert-or-update on one key (one column or several, comma-separated)
// that replaces every column but the key and the kept ones.
inline std::string upsert_sql(std::string_view table, const Cols& cols, std::string_view key, const Cols& kept = {}) {
  Cols skip = kept;
  skip.push_back(key);
  return fmt::format("{} ON CONFLICT({}) DO UPDATE SET {}", insert_sql(table, cols), key, set_excluded(cols, skip));
}

// An insert-or-update on a key that replaces only the listed columns.
inline std::string upsert_only_sql(std::string_view table, const Cols& cols, std::string_view key,
                                   const Cols& updated) {
  std::string set;
  for (auto col : updated) {
    if (!set.empty()) set += ", ";
    set += fmt::format("{0} = excluded.{0}", col);
  }
  return fmt::format("{} ON CONFLICT({}) DO UPDATE SET {}", insert_sql(table, cols), key, set);
}

// Runs one statement for its effect.
inline errs::Status run(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                        std::vector<sqlite::Value> args) {
  auto r = e.exec(c, sql, std::span<const sqlite::Value>(args));
  if (!r) return errs::fail(r.error());
  return {};
}

// Runs one statement and answers the rows it changed.
inline errs::Result<int64_t> run_count(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                                       std::vector<sqlite::Value> args) {
  auto r = e.exec(c, sql, std::span<const sqlite::Value>(args));
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

// Stored time text into a record's field; the parser's error otherwise.
inline errs::Status parse_time_into(std::string_view text, timex::Time& out) {
  auto t = parseSQLiteTime(text);
  if (!t) return errs::fail(t.error());
  out = *t;
  return {};
}
// An optional time column (NULL or "" is none) into a record's field.
inline errs::Status parse_optional_time_into(const std::optional<std::string>& text, std::optional<timex::Time>& out) {
  auto t = parseSQLiteOptionalTime(text);
  if (!t) return errs::fail(t.error());
  out = *t;
  return {};
}

template <class T>
using Scanner = errs::Result<T> (*)(sqlite::Row&);

// One row by key: nullopt when there is none.
template <class T>
errs::Result<std::optional<T>> find_one(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                                        std::initializer_list<sqlite::Value> args, Scanner<T> scan) {
  std::optional<T> out;
  auto found = e.query_row(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    auto r = scan(row);
    if (!r) return errs::fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!found) return errs::fail(found.error());
  return out;
}

// Every row, in the statement's order; the first bad row fails the listing.
template <class T>
errs::Result<std::vector<T>> list_all(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                                      std::span<const sqlite::Value> args, Scanner<T> scan) {
  std::vector<T> out;
  auto st = e.query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    auto r = scan(row);
    if (!r) return errs::fail(r.error());
    out.push_back(std::move(*r));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

// Like list_all, with the failing step named: a row that does not read fails
// as "<row_step>: <cause>" (the scanner's own error when row_step is empty),
// the statement as "<query_step>: <cause>".
template <class T>
errs::Result<std::vector<T>> list_all_steps(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                                            std::span<const sqlite::Value> args, Scanner<T> scan,
                                            std::string_view row_step, std::string_view query_step) {
  std::vector<T> out;
  errs::Error row_err;
  auto st = e.query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    auto r = scan(row);
    if (!r) {
      row_err = row_step.empty() ? r.error() : errs::wrap(r.error(), row_step);
      return errs::fail(row_err);
    }
    out.push_back(std::move(*r));
    return {};
  });
  if (row_err) return errs::fail(row_err);
  if (!st) return errs::fail(errs::wrap(st.error(), query_step));
  return out;
}

template <class T>
errs::Result<std::vector<T>> list_all(const ctx::Context& c, sqlite::Execer& e, std::string_view sql,
                                      std::initializer_list<sqlite::Value> args, Scanner<T> scan) {
  return list_all<T>(c, e, sql, std::span<const sqlite::Value>(args.begin(), args.size()), scan);
}

template <class T>
errs::Result<std::vector<T>> list_all(const ctx::Context& c, sqlite::Execer& e, std::string_view sql, Scanner<T> scan) {
  return list_all<T>(c, e, sql, std::span<const sqlite::Value>(), scan);
}

}  // namespace halyx::store

// Early returns of the record files: a failed row scan, status or column
// encoding, and the open database of a store operation.
#ifndef TRY_SCAN
#define TRY_SCAN(...) \
  if (auto st_ = row.scan(__VA_ARGS__); !st_) return errs::fail(st_.error())
#endif
#ifndef TRY_STATUS
#define TRY_STATUS(expr) \
  if (auto st_ = (expr); !st_) return errs::fail(st_.error())
#endif
#ifndef TRY_COLUMN
#define TRY_COLUMN(var, expr) \
  auto var = (expr);          \
  if (!var) return errs::fail(var.error())
#endif
#ifndef TRY_DB
#define TRY_DB(var)                                 \
  auto var##_r = database();                        \
  if (!var##_r) return errs::fail(var##_r.error()); \
  sqlite::DB& var = **var##_r
#endif
