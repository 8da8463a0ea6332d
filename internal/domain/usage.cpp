#include "internal/domain/usage.h"

#include <algorithm>

#include "internal/textfmt/textfmt.h"

namespace halyx::domain {

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view id) {
  return std::find(list->begin(), list->end(), id) != list->end();
}

}  // namespace

std::string NormalizeEndUser(std::string_view value) {
  const std::string_view trimmed = textfmt::trim_space(value);
  if (trimmed.empty() || trimmed.size() > MaxEndUserLength) return {};
  for (size_t i = 0; i < trimmed.size();) {
    const auto [rune, len] = textfmt::decode_rune(trimmed, i);
    if (rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) return {};
    i += len;
  }
  return std::string(trimmed);
}

std::string UsageDay(timex::Time t) { return timex::local_date(t); }

bool IsValidUsageTaskType(std::string_view type) {
  return std::find(UsageTaskTypes.begin(), UsageTaskTypes.end(), type) != UsageTaskTypes.end();
}

bool FleetUsageFilter::IncludesInstance(std::string_view id) const {
  if (!InstanceID.empty() && InstanceID != id) return false;
  return !InstanceIDs || contains(InstanceIDs, id);
}

bool FleetUsageFilter::IncludesToken(std::string_view id) const { return !TokenIDs || contains(TokenIDs, id); }

}  // namespace halyx::domain
