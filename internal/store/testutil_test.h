// Helpers shared by the store tests: temporary folders, raw access to a
// database file behind the store's back, and file contents.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::store::testutil {

using TempDir = halyx::testing::TempDir;

using halyx::testing::read_file;

// A plain connection to a database file, for setting up fixtures and looking
// at what the store wrote.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Rows of a query, each row's columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) line += "|";
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
          line += "NULL";
        else
          line += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

inline int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace halyx::store::testutil

namespace halyx::store::testutil {

// A store on a fresh file in its own temporary folder, its current time read
// from the clock when one is given.
struct TestStore {
  TempDir dir;
  std::string path = dir.file("halyx.db");
  SQLiteStore store;
  explicit TestStore(std::shared_ptr<timex::Clock> clock = nullptr) {
    auto s = SQLiteStore::OpenSQLite(ctx::background(), path, {.clock = std::move(clock)});
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    store = *s;
  }
  ~TestStore() { (void)store.Close(); }
  RawDB raw() { return RawDB(path); }
};

inline timex::Time at(std::string_view text) {
  auto t = timex::parse_rfc3339(text);
  if (!t) ADD_FAILURE() << "bad time " << text;
  return t ? *t : timex::Time();
}

}  // namespace halyx::store::testutil
