// The capacity page of the spend and quota gauges, as capacity routing of
// Smart Routes reads it.
//
// Stands in for the gauge core until it exists: the gauge store view here
// hands out the signals of the latest snapshots, and CapacitySignals keeps the
// core's contract on when the page is enabled.
#pragma once

#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::gateway {

struct GaugeCapacitySignal {
  // Canonical provider id of the gauge source.
  std::string ProviderID;
  std::string AccountID;
  // "available", "caution", "constrained" or another state.
  std::string State;
};

struct GaugeCapacityPage {
  std::string Object;
  // Signals are produced because gauges are enabled in the settings.
  bool Enabled = false;
  std::vector<GaugeCapacitySignal> Data;
};

// The gauge store view: one signal per enabled and active source with a latest snapshot.
class GaugeStore {
 public:
  virtual ~GaugeStore() = default;
  virtual errs::Result<std::vector<GaugeCapacitySignal>> GaugeCapacitySignals(const ctx::Context& c,
                                                                              timex::Time now) = 0;
};

// The capacity page: not enabled (no signals) when either view is absent, the
// settings row is missing or gauges are off in it; errors of either view are returned.
errs::Result<GaugeCapacityPage> CapacitySignals(const ctx::Context& c, GaugeStore* state,
                                                store::SettingsReader* settings, timex::Time now);

}  // namespace halyx::gateway
