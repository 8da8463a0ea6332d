// The feature records' views of the store, handed out by the composition root.
#include "internal/app/root.h"

namespace halyx::app {

FeatureStores featureStores(const std::shared_ptr<store::SQLiteStore>& st) {
  if (!st) return {};
  return FeatureStores{st, st, st, st, st, st, st, st, st, st, st, st, st, st, st, st, st};
}

}  // namespace halyx::app
