// Gauge alert rules and the events the gauge core records when a rule fires
// or resolves. The store validates neither and de-duplicates nothing: the
// gauge core normalises rules and builds every event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/gauge_records.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// Every rule, by creation time then id.
errs::Result<std::vector<domain::GaugeAlertRule>> ListGaugeAlertRules(const SQLiteStore& s, const ctx::Context& c);
errs::Result<std::optional<domain::GaugeAlertRule>> FindGaugeAlertRule(const SQLiteStore& s, const ctx::Context& c,
                                                                       std::string_view id);
// Inserts or updates the rule; the first write's creation time stays.
errs::Status PutGaugeAlertRule(SQLiteStore& s, const ctx::Context& c, const domain::GaugeAlertRule& rule);
// Whether a row was removed; the rule's events go with it.
errs::Result<bool> DeleteGaugeAlertRule(SQLiteStore& s, const ctx::Context& c, std::string_view id);
// Events matching the filter, newest first (equal times by id).
errs::Result<std::vector<domain::GaugeAlertEvent>> ListGaugeAlertEvents(const SQLiteStore& s, const ctx::Context& c,
                                                                        const domain::GaugeAlertEventFilter& filter);
// Inserts the event; an existing id, an unknown rule or an unknown account fails.
errs::Status PutGaugeAlertEvent(SQLiteStore& s, const ctx::Context& c, const domain::GaugeAlertEvent& event);
// Sets the event's delivery state and time (cleared without a time); whether a row changed.
errs::Result<bool> UpdateGaugeAlertDelivery(SQLiteStore& s, const ctx::Context& c, std::string_view id,
                                            std::string_view delivery, const std::optional<timex::Time>& deliveredAt);
// Deletes the events created before the cut-off.
errs::Result<int64_t> PruneGaugeAlertEvents(SQLiteStore& s, const ctx::Context& c, timex::Time before);

}  // namespace halyx::telemetrystore
