// The SQLite state store as the router's store. The store object answers
// every view the router asks for (catalogue, pools, settings in force, and the
// privacy locks of Smart Route conversations with their secret), so the router
// is built over it as it is.
#pragma once

#include <memory>

#include "internal/store/store.h"

namespace halyx::gateway {

// The store view to build the router over (NewRouterWithOptions).
inline std::shared_ptr<store::SQLiteStore> NewSQLiteRouterStore(std::shared_ptr<store::SQLiteStore> store) {
  return store;
}

}  // namespace halyx::gateway
