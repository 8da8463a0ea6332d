// Small stand-ins for rules owned by packages that do not exist yet. Each
// keeps the documented contract of the real rule and is replaced by a call to
// that package once it lands.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/errs/errs.h"

namespace halyx::providers::seams {

// The local model mode named by a model id alone: "rerank", "embed" or
// "generate" (stands in for the model-file reader's rule).
std::string LlamaCppModeForIdentity(std::string_view id);

// Whether a Bedrock model id names a Claude model: the identity (metadata
// "upstreamModelId", else the id after its first "/", else the id) lower-cased
// begins with "anthropic." or holds ".anthropic." (stands in for the model
// capability table).
bool IsBedrockClaudeModel(std::string_view modelID, const boost::json::object* metadata = nullptr);

// Whether a provider kind honours prompt-cache markers for a model.
bool PromptCacheSupportedForModel(std::string_view kind, std::string_view upstreamModelID);

// Replaces the raw value of the top-level member key of an object text with
// value_json (or appends the member), leaving every other byte unchanged.
// Not ok, without error, when the object's member count differs from
// expected_fields or a member name holds an escape; "jsonsplice: malformed
// JSON" for text that does not scan (stands in for the JSON splice package).
struct SpliceResult {
  std::string out;
  bool ok = false;
};
errs::Result<SpliceResult> SetFieldForObject(std::string_view data, std::string_view key, std::string_view value_json,
                                             size_t expected_fields);

}  // namespace halyx::providers::seams
