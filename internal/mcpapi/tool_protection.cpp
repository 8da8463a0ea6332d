#include "internal/mcpapi/tool_protection.h"

#include <algorithm>

namespace halyx::mcpapi {

domain::ToolProtectionCheck toolProtectionCheck(const errs::Error& err, const dataprotection::Summary& summary) {
  domain::ToolProtectionCheck check;
  check.RedactionCount = summary.RedactionCount;
  check.Categories = summary.Categories;
  if (summary.Blocked) {
    check.Status = "blocked";
  } else if (errs::is(err, dataprotection::ErrUnrewritableValue) || errs::is(err, dataprotection::ErrRequestTooLarge)) {
    check.Status = "unsupported";
  } else if (err) {
    check.Status = "unavailable";
  } else if (summary.Changed) {
    check.Status = "redacted";
  } else {
    check.Status = "clean";
  }
  return check;
}

namespace {

// Text, a resource link, or an embedded resource holding text.
bool protectableItem(const rawjson::Value& item) {
  if (!item.is_object()) return false;
  const rawjson::Value* type = item.find("type");
  if (type == nullptr || !type->is_string()) return false;
  if (type->text() == "text" || type->text() == "resource_link") return true;
  if (type->text() != "resource") return false;
  const rawjson::Value* resource = item.find("resource");
  return resource != nullptr && resource->is_object() && resource->find("blob") == nullptr;
}

}  // namespace

errs::Result<std::string> protectToolOutput(const ctx::Context& c, dataprotection::Processor* processor,
                                            toolCallProtection& protection, const rawjson::Value& result,
                                            std::string_view raw) {
  const rawjson::Value* content = result.find("content");
  if (content != nullptr && content->is_array()) {
    for (const auto& item : content->items()) {
      if (!protectableItem(item)) {
        protection.evidence.Output = domain::ToolProtectionCheck{.Status = "unsupported"};
        return errs::fail(dataprotection::ErrUnrewritableValue);
      }
    }
  }
  auto out = dataprotection::ProtectJSON(c, processor, protection.policy, raw);
  protection.evidence.Output = toolProtectionCheck(out.err, out.summary);
  if (out.summary.Blocked) return errs::fail(errToolProtectionBlocked);
  if (out.err) return errs::fail(out.err);
  return std::move(out.value);
}

std::optional<domain::DataProtectionStatEvent> toolProtectionStatEvent(const domain::ToolExecution& e) {
  if (!e.DataProtection || !e.CompletedAt) return std::nullopt;
  domain::DataProtectionStatEvent event;
  event.ToolCall = true;
  event.CreatedAt = *e.CompletedAt;
  bool blocked = false, incomplete = false, redacted = false;
  int64_t redactions = 0;
  for (const auto* check : {&e.DataProtection->Input, &e.DataProtection->Output}) {
    if (!*check) {
      incomplete = true;
      continue;
    }
    if ((*check)->Status == "busy") return std::nullopt;
    for (const auto& category : (*check)->Categories) {
      if (std::find(event.Categories.begin(), event.Categories.end(), category) == event.Categories.end()) {
        event.Categories.push_back(category);
      }
    }
    if ((*check)->Status == "blocked") {
      blocked = true;
    } else if ((*check)->Status == "redacted") {
      redactions += (*check)->RedactionCount;
      redacted = true;
    } else if ((*check)->Status != "clean") {
      incomplete = true;
    }
  }
  event.Outcome = blocked ? "blocked" : incomplete ? "incomplete" : redacted ? "redacted_forwarded" : "clean";
  event.Redactions = event.Outcome == "redacted_forwarded" ? redactions : 0;
  return event;
}

toolProtectionRefusal toolProtectionRefusalFor(const domain::ToolProtectionCheck& check, std::string_view stage) {
  bool input = stage == "input";
  std::string status = input ? "blocked" : "failed";
  if (check.Status == "busy") {
    return {"failed", "TOOL_GATEWAY_BUSY", "The tools gateway is busy. Try this call again.", true};
  }
  if (check.Status == "blocked") {
    return input ? toolProtectionRefusal{status, "TOOL_INPUT_DATA_PROTECTION_BLOCKED",
                                         "Data Protection blocked the tool input. The tool did not run."}
                 : toolProtectionRefusal{status, "TOOL_RESULT_DATA_PROTECTION_BLOCKED",
                                         "Data Protection blocked the tool result. The tool already ran, but its "
                                         "result was withheld."};
  }
  if (check.Status == "unsupported") {
    return input ? toolProtectionRefusal{status, "TOOL_DATA_PROTECTION_UNSUPPORTED",
                                         "Data Protection cannot safely inspect or rewrite this tool input. The tool "
                                         "did not run."}
                 : toolProtectionRefusal{status, "TOOL_DATA_PROTECTION_UNSUPPORTED",
                                         "Data Protection cannot safely inspect or rewrite this tool result. The tool "
                                         "already ran, but its result was withheld."};
  }
  return input ? toolProtectionRefusal{status, "TOOL_DATA_PROTECTION_UNAVAILABLE",
                                       "Data Protection could not safely check the tool input. The tool did not run."}
               : toolProtectionRefusal{status, "TOOL_DATA_PROTECTION_UNAVAILABLE",
                                       "Data Protection could not safely check the tool result. The tool already ran, "
                                       "but its result was withheld."};
}

}  // namespace halyx::mcpapi
