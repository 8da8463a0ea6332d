// The feature records' views of the store, handed out by the composition root.
#include "internal/app/root.h"
#include "internal/toolstore/toolstore.h"

namespace halyx::app {

FeatureStores featureStores(const std::shared_ptr<store::SQLiteStore>& st) {
  if (!st) return {};
  auto tools = std::make_shared<toolstore::SQLiteToolStore>(*st);
  return FeatureStores{tools, tools, tools, st, st, st, st, st, st, st, st, st, st, st, st, st, st};
}

}  // namespace halyx::app
