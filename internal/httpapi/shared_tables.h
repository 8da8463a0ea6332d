// Values of the HTTP API fixed when the service starts: the identifier
// patterns route handlers check, a few lookup tables, the errors of the
// Smart Route attempt runner and the process start time. Read-only after
// start, so any request task may read them without a lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::httpapi {

// Compiled identifier patterns; an identifier is valid when the whole
// pattern matches (validIdentifier).
struct identifierPatterns {
  RE2 providerID{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
  RE2 presetSlug{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
  RE2 jobID{"^job-[A-Za-z0-9_-]{1,128}$"};
  RE2 appID{"^app_[A-Za-z0-9_-]{16,64}$"};
  RE2 appClientID{"^[a-z0-9]+(\\.[a-z0-9-]+)+$"};
  RE2 appInstance{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"};
  RE2 appVersion{"^[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}$"};
  RE2 pairingID{"^pair_[A-Za-z0-9_-]{16,128}$"};
  RE2 pairingState{"^[A-Za-z0-9._~-]{16,256}$"};
  RE2 pairingClientID{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"};
  RE2 serviceAccountID{"^[A-Za-z0-9][A-Za-z0-9._@+-]*$"};
  RE2 tokenID{"^tok_[A-Za-z0-9_-]{8,128}$"};
  RE2 tokenToolID{"^[A-Za-z0-9_.-]{1,128}$"};
  RE2 toolProfileID{"^tp[fm]_[a-f0-9]{32}$"};
  RE2 toolIntegrationID{"^[a-z][a-z0-9-]{1,47}$"};
  RE2 toolEnvironmentName{"^[A-Za-z_][A-Za-z0-9_]{0,127}$"};
  // Not anchored: finds a UUID anywhere in a text.
  RE2 sessionID{"(?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"};
  RE2 searchProviderID{"^[a-z][a-z0-9-]{1,47}$"};
  RE2 searchSettingValue{"^[A-Za-z0-9._-]{1,64}$"};
  RE2 inferenceNodeID{"^node_[a-f0-9]{24}$"};
  RE2 inferenceNodeInstallation{"^[A-Za-z0-9][A-Za-z0-9._-]{7,255}$"};
  // The first group is the quantization label of a GGUF file name.
  RE2 ggufQuantization{"(?i)(?:^|[._\\-\\s])((?:I?Q[1-8](?:_[A-Z0-9]+){0,3})|BF16|F16|F32)(?:[._\\-\\s]|$)"};
  RE2 partialPseudonymToken{"^\\[[a-z0-9-]*$"};
};
const identifierPatterns& apiPatterns();
bool validIdentifier(const RE2& pattern, std::string_view value);
// The quantization label in a GGUF file name, as written; "" when none.
std::string ggufQuantizationLabel(std::string_view fileName);

// The wall-clock time at which the process started (taken once).
timex::Time runtimeStartedAt();
// The longest data-protection category name plus 7.
size_t maxPseudonymTokenLength();

const std::map<std::string, std::string, std::less<>>& privateRouteCapabilityPhrases();
const std::vector<std::string>& routePackMetadataStringKeys();
const std::vector<std::string>& routePackMetadataBooleanKeys();
const std::vector<std::string>& routePackRoutingGoals();
const std::vector<std::string>& smartRouteExportClientHeaders();
// Channel → the metric names it answers, in order.
const std::map<std::string, std::vector<std::string>, std::less<>>& historyChannels();

// Smart Route attempt errors. The timeout counts as a deadline-exceeded error.
const errs::Error& errRouteTargetAttemptTimeout();
inline const errs::Error& errRouteTargetAttemptCapacity = errs::sentinel("smart route target attempt capacity exhausted");
inline const errs::Error& errRouteTargetInvocationPanic = errs::sentinel("smart route target invocation panicked");

}  // namespace halyx::httpapi
