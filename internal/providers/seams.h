// Small stand-ins for rules owned by packages that do not exist yet. Each
// keeps the documented contract of the real rule and is replaced by a call to
// that package once it lands.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::providers::seams {

// The local model mode named by a model id alone: "rerank", "embed" or
// "generate" (stands in for the model-file reader's rule).
std::string LlamaCppModeForIdentity(std::string_view id);

}  // namespace halyx::providers::seams
