#include <set>

#include "internal/toolreview/toolreview.h"

namespace halyx::toolreview {

errs::Result<std::map<std::string, toolReview>> reviewTools(const ctx::Context& c, toolstore::ToolGatewayStore& store,
                                                            std::string_view integration_id,
                                                            const std::vector<domain::GatewayTool>& tools,
                                                            const std::vector<std::string>& settled, timex::Time now) {
  auto rows = store.ListAcceptedTools(c, integration_id);
  if (!rows) return errs::fail(rows.error());
  std::set<std::string> baselined;
  std::map<std::string, std::set<std::string>> accepted;
  for (const auto& row : *rows) {
    if (row.ToolID == "*") {
      baselined.insert(row.IntegrationID);
    } else {
      accepted[row.ToolID].insert(row.Fingerprint);
    }
  }
  std::map<std::string, toolReview> out;
  for (const auto& tool : tools) out[tool.ID] = toolReview{.state = "", .fingerprint = toolFingerprint(tool)};

  std::vector<domain::AcceptedTool> added;
  for (const auto& id : settled) {
    if (baselined.contains(id)) continue;
    baselined.insert(id);
    added.push_back({.IntegrationID = id, .ToolID = "*", .Fingerprint = "", .AcceptedAt = now});
    for (const auto& tool : tools) {
      if (tool.IntegrationID != id) continue;
      const auto& fp = out[tool.ID].fingerprint;
      if (fp.empty()) continue;
      added.push_back({.IntegrationID = id, .ToolID = tool.ID, .Fingerprint = fp, .AcceptedAt = now});
      accepted[tool.ID].insert(fp);
    }
  }
  if (!added.empty()) {
    if (auto st = store.PutAcceptedTools(c, added); !st) return errs::fail(st.error());
  }
  for (auto& [id, review] : out) {
    auto it = accepted.find(id);
    if (it == accepted.end() || it->second.empty()) {
      review.state = std::string(ReviewNew);
    } else if (!review.fingerprint.empty() && it->second.contains(review.fingerprint)) {
      review.state = std::string(ReviewAccepted);
    } else {
      review.state = std::string(ReviewChanged);
    }
  }
  return out;
}

}  // namespace halyx::toolreview
