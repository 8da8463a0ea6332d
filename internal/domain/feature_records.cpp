#include "internal/domain/feature_records.h"

#include <algorithm>

namespace halyx::domain {

bool ValidSearchProviderKind(std::string_view kind) {
  return std::find(SearchProviderKinds.begin(), SearchProviderKinds.end(), kind) != SearchProviderKinds.end();
}

}  // namespace halyx::domain
