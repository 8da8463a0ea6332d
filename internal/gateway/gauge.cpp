#include "internal/gateway/gauge.h"

namespace halyx::gateway {

errs::Result<GaugeCapacityPage> CapacitySignals(const ctx::Context& c, GaugeStore* state,
                                                store::SettingsReader* settings, timex::Time now) {
  GaugeCapacityPage page;
  page.Object = "quav.halyx.gauge_capacity";
  if (state == nullptr || settings == nullptr) return page;
  auto row = settings->GetSettingsOverride(c);
  if (!row) return errs::fail(row.error());
  if (!*row || !(*row)->GaugeEnabled) return page;
  auto signals = state->GaugeCapacitySignals(c, now);
  if (!signals) return errs::fail(signals.error());
  page.Enabled = true;
  page.Data = std::move(*signals);
  return page;
}

}  // namespace halyx::gateway
