// Usage reads for single features: usage per task, the cost of admitted
// requests, context sizes per client token, reply timings per model and day,
// and the usage of one request.
#pragma once

#include <cstdint>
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

errs::Result<std::vector<domain::UsageTaskRow>> UsageTasks(const SQLiteStore& s, const ctx::Context& c,
                                                           const domain::UsageEventFilter& filter);
errs::Result<domain::UsageCostTotals> UsageCost(const SQLiteStore& s, const ctx::Context& c,
                                                const domain::UsageEventFilter& filter);
// Context sizes of recent successful requests of client tokens, newest first,
// from the UTC day of since on; at most limit rows are read.
errs::Result<std::vector<domain::UsagePromptSample>> UsagePromptSizes(const SQLiteStore& s, const ctx::Context& c,
                                                                      timex::Time since, int64_t limit);
// Timings of recent successful replies: the newest perModelDay of each model
// and day, newest first, at most limit.
errs::Result<std::vector<domain::UsageReplyTiming>> UsageReplyTimings(const SQLiteStore& s, const ctx::Context& c,
                                                                      timex::Time since, int64_t perModelDay,
                                                                      int64_t limit);
// The usage of one request id sent with one of the tokens; none when there is
// no such event.
errs::Result<std::optional<domain::UsageRequestCost>> UsageForRequest(const SQLiteStore& s, const ctx::Context& c,
                                                                        std::string_view requestID,
                                                                        const std::vector<std::string>& tokenIDs);

}  // namespace halyx::telemetrystore
