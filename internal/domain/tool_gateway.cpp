#include "internal/domain/tool_gateway.h"

#include <algorithm>

namespace halyx::domain {

bool ValidToolExecutionStatus(std::string_view v) {
  return std::find(std::begin(ToolExecutionStatuses), std::end(ToolExecutionStatuses), v) !=
         std::end(ToolExecutionStatuses);
}

void ToolIntegration::to_json(jsonx::Writer& w) const {
  ToolIntegration shown = *this;
  for (auto* list : {&shown.Args, &shown.HeaderNames, &shown.EnvironmentNames}) {
    if (*list && (*list)->empty()) list->reset();
  }
  jsonx::write_record(w, shown);
}

}  // namespace halyx::domain
