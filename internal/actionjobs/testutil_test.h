// A real SQLite state store in a temporary directory for the queue tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::actionjobs::testutil {

class TempStore {
 public:
  TempStore() {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir_.file("state.db"));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    if (opened) store_ = std::make_shared<store::SQLiteStore>(std::move(*opened));
  }
  // The folder goes after the store is closed.
  ~TempStore() {
    if (store_) (void)store_->Close();
  }
  const std::shared_ptr<store::SQLiteStore>& get() const { return store_; }
  store::SQLiteStore& operator*() const { return *store_; }

 private:
  halyx::testing::TempDir dir_{"halyx-actionjobs"};
  std::shared_ptr<store::SQLiteStore> store_;
};

}  // namespace halyx::actionjobs::testutil
