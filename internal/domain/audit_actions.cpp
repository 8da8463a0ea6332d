#include "internal/domain/audit_actions.h"

#include <algorithm>

namespace halyx::domain {

namespace {
constexpr bool sorted_unique() {
  for (size_t i = 1; i < AuditActions.size(); ++i)
    if (!(AuditActions[i - 1] < AuditActions[i])) return false;
  return true;
}
static_assert(sorted_unique(), "the audit action list must stay sorted and free of duplicates");
}  // namespace

bool IsValidAuditAction(std::string_view action) {
  return std::binary_search(AuditActions.begin(), AuditActions.end(), action);
}

}  // namespace halyx::domain
