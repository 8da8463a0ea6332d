// Request markers a decision preview or a decision fallback attempt puts on a
// request before handing it to the gateway road, which reads them when it
// resolves the model.
#pragma once

#include <string>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"

namespace halyx::inferenceext {

// An unsaved preset the request runs with (a preview of its decision settings).
inline const ctx::Key<domain::Preset> decisionPreviewKey{"decision-preview"};
// The one candidate model a fallback attempt of a decision preset must use.
inline const ctx::Key<std::string> decisionTargetKey{"decision-target"};

}  // namespace halyx::inferenceext
