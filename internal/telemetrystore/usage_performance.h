// Generation speed and admission-queue statistics over the usage events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Output-token rates of successful chat-style requests (overall, per bucket,
// per provider and model) and queue waits per provider and model. The
// filter's limit caps the model and queue rows.
errs::Result<domain::UsagePerformanceStats> UsagePerformance(const SQLiteStore& s, const ctx::Context& c,
                                                             const domain::UsageEventFilter& filter,
                                                             std::string_view granularity, int64_t offsetSeconds);

// The "measured" common table expression and its parameters.
std::pair<std::string, sqlite::Args> usagePerformanceCTE(const domain::UsageEventFilter& filter,
                                                         std::string_view bucketExpression, sqlite::Args bucketArgs);

// Typical (median) and slow (the ceil(n/10)-th smallest) of the rates; sorts them.
std::pair<std::optional<double>, std::optional<double>> sqliteRatePercentiles(std::vector<double>& rates);

// Counts queueing per provider and model.
class usageQueueAccumulator {
 public:
  void add(const std::string& providerID, const std::string& modelID, int64_t waitMS, std::string_view outcome);
  // The rows, most affected requests first; empty when nothing was counted.
  std::vector<domain::UsageQueueRow> finish(int64_t limit);

 private:
  struct Group {
    domain::UsageQueueRow row;
    std::vector<int64_t> waits;
  };
  std::map<std::pair<std::string, std::string>, Group> groups_;
};

}  // namespace halyx::telemetrystore
