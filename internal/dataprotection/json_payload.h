// Protection of one JSON value of any shape (tool arguments and results):
// every string value is inspected and may be rewritten in place; member
// names and numbers are inspected but never rewritten. Every text counts as
// the current user turn, so its findings are counted and can block.
#pragma once

#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/policy.h"
#include "internal/dataprotection/records.h"
#include "internal/errs/errs.h"

namespace halyx::dataprotection {

// The deepest nesting level of a payload that is walked.
inline constexpr int maxProtectedPayloadDepth = 64;

struct ProtectedJSON {
  // The value re-encoded (members sorted, numbers as read, compact); empty
  // on failure.
  std::string value;
  Summary summary;
  errs::Error err;
};

// processor may be null (the pass then fails with ErrUnavailable).
ProtectedJSON ProtectJSON(const ctx::Context& c, Processor* processor, const Policy& policy, std::string_view raw);

}  // namespace halyx::dataprotection
