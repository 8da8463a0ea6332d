// Runtime installs that a stop or crash of the service interrupted are run
// again from their first step at the next start: the job registry requeues
// them (at most a few times over a job's life) and the action runner starts
// each one as a fresh "install" of the stored service record.
#pragma once

#include <memory>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/runtimes/action.h"
#include "internal/runtimes/store_views.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

// A "runtime.install" job for a named service, not part of a cluster action
// and not requested by a node controller.
bool ResumableAfterRestart(const domain::Job& job);

// Starts an install for every requeued job whose service is still stored,
// with the port, version and backend the job was asked for and the stored
// tuning; the others are saved as interrupted. A resumed install never
// copies from a peer: the peer's grant is not kept in the job.
void ResumeInterruptedInstalls(const ctx::Context& c, ActionStarter* runner, RecoveryStore& store,
                               const std::vector<domain::Job>& jobs, timex::Time now);

}  // namespace halyx::runtimes
