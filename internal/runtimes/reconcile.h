// The start-up reconcile: when the service starts, every managed runtime that
// was running when it last stopped is started again through a stored
// "runtime.start" job. Its steps (which records qualify, the stored runtime
// tuning) are shared with the crash restarter and the resumption of
// interrupted installs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/action.h"
#include "internal/runtimes/probe.h"
#include "internal/runtimes/store_views.h"

namespace halyx::runtimes {

// A stored record that should be started again: running, enabled, a managed
// catalogued runtime with an executable supported on this host, with a
// recorded install. The candidate has the catalogue defaults applied; the
// port is its base URL's, else the runtime's default.
struct ReconcileCandidate {
  domain::Service Service;
  int64_t Port = 0;
};
std::optional<ReconcileCandidate> serviceStartReconcileCandidate(const domain::Service& service);

// The queued "runtime.start" job marked "restored".
domain::Job serviceStartReconcileJob(int64_t port, const domain::Service& service);

// The stored runtime tuning; empty when no settings row exists.
errs::Result<domain::RuntimeTuningSettings> storedRuntimeTuning(const ctx::Context& c, RuntimeTuningReader& store);

// Queues a restore for every candidate; returns how many were queued. Only the
// first prober is used: a candidate it sees running that the starter can
// adopt (when the starter is also a ManagedRuntimeAdopter) is skipped.
errs::Result<int> ReconcileRunningServices(const ctx::Context& c, std::shared_ptr<RecoveryStore> store,
                                           std::shared_ptr<ActionStarter> starter,
                                           std::vector<std::shared_ptr<ServiceStatusProber>> probers = {});

}  // namespace halyx::runtimes
