#include "internal/domain/telemetry_records.h"

#include <algorithm>

namespace halyx::domain {

bool IsValidUsageQueueOutcome(std::string_view o) {
  return o.empty() || o == "busy" || o == "full" || o == "timeout" || o == "client_limit";
}

double UsageCacheHitRate(int64_t cacheReadInputTokens, int64_t totalTokens, int64_t outputTokens) {
  const int64_t prompt = totalTokens - outputTokens;
  if (prompt <= 0 || cacheReadInputTokens <= 0) return 0;
  return std::min(1.0, static_cast<double>(cacheReadInputTokens) / static_cast<double>(prompt));
}

bool IsValidInferenceTraceOutcome(std::string_view o) {
  return o == "success" || o == "failed" || o == "rejected" || o == "cancelled" || o == "partial_stream";
}

}  // namespace halyx::domain
