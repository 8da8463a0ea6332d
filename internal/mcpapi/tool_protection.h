// Data protection of one tool call of a protected integration: the
// arguments before the tool runs, the result after it returns, both under
// one policy fixed at input time; the evidence of both checks goes on the
// execution record and the call is counted once in the statistics.
#pragma once

#include <memory>
#include <string>

#include "internal/dataprotection/json_payload.h"
#include "internal/dataprotection/stats_recorder.h"
#include "internal/domain/tool_gateway.h"
#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::mcpapi {

inline const errs::Error& errToolProtectionBlocked = errs::sentinel("tool payload blocked by data protection");
inline const errs::Error& errToolProtectionBusy = errs::sentinel("tool protection admission limit reached");

struct toolCallProtection {
  dataprotection::Policy policy;
  std::string arguments;
  domain::ToolDataProtection evidence;
};

domain::ToolProtectionCheck toolProtectionCheck(const errs::Error& err, const dataprotection::Summary& summary);

// The output check of a result: every content item must be text, a
// resource link or a text resource; then every string is inspected.
// Returns the new encoding.
errs::Result<std::string> protectToolOutput(const ctx::Context& c, dataprotection::Processor* processor,
                                            toolCallProtection& protection, const rawjson::Value& result,
                                            std::string_view raw);

// The statistics event of a completed, protected execution; nullopt when
// it has none (unprotected, unfinished, or refused as busy).
std::optional<domain::DataProtectionStatEvent> toolProtectionStatEvent(const domain::ToolExecution& execution);

// The refusal of a protected call at a stage ("input" or "output"): the
// record's status and code, the message, and whether the answer is a tool
// result (busy) rather than an error.
struct toolProtectionRefusal {
  std::string status;
  std::string code;
  std::string message;
  bool asResult = false;
};
toolProtectionRefusal toolProtectionRefusalFor(const domain::ToolProtectionCheck& check, std::string_view stage);

}  // namespace halyx::mcpapi
