// What the one-text preview and the draft evaluation show of a lane decision.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/gateway/router.h"

namespace halyx::routepackapi {

// Classification time in whole milliseconds: at least 1 when any time was
// measured, 0 when no classification ran (a rule decided).
inline int64_t classifyMillis(timex::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return d.count() > 0 ? std::max<int64_t>(ms, 1) : 0;
}

// Copies the lane, fallback, reason and rule fields of a decision into an
// answer record that names them alike.
template <class Out>
void copyPreviewDecision(const gateway::RouteDecision& d, Out& out) {
  out.RouteID = d.SelectedRouteID;
  out.Fallback = d.Fallback;
  out.FallbackReason = d.Reason;
  out.RuleID = d.RuleID;
  out.RuleName = d.RuleName;
  out.SkippedRuleID = d.SkippedRuleID;
  out.SkippedRuleName = d.SkippedRuleName;
}

}  // namespace halyx::routepackapi
