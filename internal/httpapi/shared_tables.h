// Values of the HTTP API fixed when the service starts: the identifier
// patterns route handlers check, the phrases of private route capabilities
// and the errors of the Smart Route attempt runner. Read-only after start,
// so any request task may read them without a lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/errs/errs.h"

namespace halyx::httpapi {

// Compiled identifier patterns; an identifier is valid when the whole
// pattern matches (validIdentifier).
struct identifierPatterns {
  RE2 providerID{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
  RE2 presetSlug{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
};
const identifierPatterns& apiPatterns();
bool validIdentifier(const RE2& pattern, std::string_view value);

const std::map<std::string, std::string, std::less<>>& privateRouteCapabilityPhrases();

// Smart Route attempt errors. The timeout counts as a deadline-exceeded error.
const errs::Error& errRouteTargetAttemptTimeout();
inline const errs::Error& errRouteTargetAttemptCapacity = errs::sentinel("smart route target attempt capacity exhausted");
inline const errs::Error& errRouteTargetInvocationPanic = errs::sentinel("smart route target invocation panicked");

}  // namespace halyx::httpapi
