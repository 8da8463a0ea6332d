// The tool records over a state store in a temporary folder, for the tests.
#pragma once

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"
#include "internal/toolstore/toolstore.h"

namespace halyx::toolstore::testutil {

using store::testutil::at;

struct ToolTestStore : store::testutil::TestStore {
  SQLiteToolStore tools{store};
};

inline const ctx::Context bg = ctx::background();

}  // namespace halyx::toolstore::testutil
