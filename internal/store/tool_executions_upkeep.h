// Upkeep of the tool execution log: settling the executions an earlier
// process left open, expiring approvals nobody answered, and pruning old rows.
#pragma once

#include <cstdint>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/store/store.h"
#include "internal/timex/timex.h"

namespace halyx::store {

inline const errs::Error& ErrToolExecutionInvalid = errs::sentinel("invalid tool execution");

// Marks executions left "running" as "failed" ("TOOL_GATEWAY_RESTARTED") and
// those "awaiting_approval" or "approved" as "denied" ("TOOL_APPROVAL_EXPIRED"),
// completed at completedAt; returns the rows changed. completedAt is required.
errs::Result<int64_t> ReconcileIncompleteToolExecutions(SQLiteStore& s, const ctx::Context& c,
                                                        timex::Time completedAt);

// Denies ("TOOL_APPROVAL_EXPIRED", not approved) every execution awaiting
// approval or approved that was created before createdBefore, completed at
// completedAt with the milliseconds since its creation (never below 0) as its
// duration; returns the rows changed. Both times are required.
errs::Result<int64_t> ExpireToolApprovals(SQLiteStore& s, const ctx::Context& c, timex::Time createdBefore,
                                          timex::Time completedAt);

// Deletes the executions created before the cut-off; returns the rows deleted.
errs::Result<int64_t> PruneToolExecutions(SQLiteStore& s, const ctx::Context& c, timex::Time before);

}  // namespace halyx::store
