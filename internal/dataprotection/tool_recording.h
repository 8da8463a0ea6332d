// The cleaning of a tool call's recorded input before it is kept: values of
// members named like credentials are replaced outright, and every sensitive
// value found in its strings, numbers and member names is replaced by its
// placeholder. Nothing is ever blocked and nothing is restorable; a failure
// means nothing of the input may be kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/policy.h"
#include "internal/dataprotection/records.h"
#include "internal/errs/errs.h"

namespace halyx::dataprotection {

// Values nested deeper below the top value are refused.
inline constexpr int maxRecordingDepth = 32;
inline constexpr size_t maxRecordingBytes = 32768;

inline const errs::Error& errSensitiveFieldName = errs::sentinel("tool recording contains a sensitive field name");

// processor may be null (ErrUnavailable).
errs::Result<std::string> SanitizeToolRecording(const ctx::Context& c, Processor* processor, const Policy& policy,
                                                std::string_view raw);

}  // namespace halyx::dataprotection
