// A real SQLite state store in a temporary directory for the queue tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "internal/store/store.h"

namespace halyx::actionjobs::testutil {

class TempStore {
 public:
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-actionjobs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), (dir_ / "state.db").string());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (opened) store_ = std::make_shared<store::SQLiteStore>(std::move(*opened));
  }
  ~TempStore() {
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::shared_ptr<store::SQLiteStore>& get() const { return store_; }
  store::SQLiteStore& operator*() const { return *store_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::SQLiteStore> store_;
};

}  // namespace halyx::actionjobs::testutil
