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

}  // namespace halyx::providers::seams
