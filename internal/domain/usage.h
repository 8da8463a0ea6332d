// Rules of the usage records: the end-user label, the usage day, the usage
// and fleet filters, and the task and search-provider vocabularies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timex/timex.h"

namespace halyx::domain {

// Longest end-user label, in bytes.
inline constexpr size_t MaxEndUserLength = 128;

// The end-user label a caller sent, trimmed of surrounding white space; empty
// when the result is empty, longer than MaxEndUserLength bytes or holds a
// control character (U+0000 to U+001F, U+007F to U+009F).
std::string NormalizeEndUser(std::string_view value);

// The calendar day "YYYY-MM-DD" of t in the machine's local time zone; usage
// rows group by it.
std::string UsageDay(timex::Time t);

using UsageLocality = std::string;
inline constexpr std::string_view UsageLocalityLocal = "local";
inline constexpr std::string_view UsageLocalityOnline = "online";

// Task types a usage event may carry (empty when untagged).
using UsageTaskType = std::string;
inline constexpr std::array<std::string_view, 15> UsageTaskTypes = {
    "code",  "debug",     "write", "summarize", "analyze",    "research", "translate", "chat",
    "other", "embedding", "image", "speech",    "transcribe", "rerank",   "classify",
};
// True when type is one of UsageTaskTypes (exact; the empty type is not).
bool IsValidUsageTaskType(std::string_view type);

// Kinds of web-search providers.
using SearchProviderKind = std::string;
inline constexpr std::array<std::string_view, 10> SearchProviderKinds = {
    "searxng", "brave", "tavily", "exa", "serper", "perplexity", "jina", "cloudflare", "linkup", "firecrawl",
};

// The filter of usage reads. Texts match exactly when not empty; days and
// times left empty or zero leave that side open; a Limit of 0 or less is no
// limit.
struct UsageEventFilter {
  // Usage days ("YYYY-MM-DD").
  std::string FromDay;
  std::string ToDay;
  timex::Time FromTime;
  timex::Time ToTime;
  std::string ProviderID;
  std::string ModelID;
  std::string PresetSlug;
  std::string RoutePackSlug;
  std::string RouteTargetID;
  std::string TokenID;
  std::string EndUser;
  // Absent: no condition; present and empty: matches nothing.
  std::optional<std::vector<std::string>> TokenIDSet;
  // "local", "online" or empty.
  UsageLocality Locality;
  int64_t Limit = 0;
  bool UsageRecordedOnly = false;

  friend bool operator==(const UsageEventFilter&, const UsageEventFilter&) = default;
};

// A usage filter over the usage of many machines. In both lists an absent list
// lets everything through and a present empty list lets nothing through.
struct FleetUsageFilter : UsageEventFilter {
  std::string InstanceID;
  std::optional<std::vector<std::string>> InstanceIDs;
  std::optional<std::vector<std::string>> TokenIDs;

  // False when InstanceID is set and differs from id; otherwise whether the
  // InstanceIDs list (when present) holds id.
  bool IncludesInstance(std::string_view id) const;
  // Whether the TokenIDs list (when present) holds id.
  bool IncludesToken(std::string_view id) const;

  friend bool operator==(const FleetUsageFilter&, const FleetUsageFilter&) = default;
};

}  // namespace halyx::domain
