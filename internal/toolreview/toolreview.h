// Reviews of tool versions: every tool's definition reduces to a fingerprint,
// and a tool runs only while its current fingerprint is one an administrator
// accepted. The first time an integration is settled its current tools are
// accepted as found (trust on first use); later new or changed tools wait.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/tool_gateway.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolreview {

inline constexpr std::string_view ReviewNew = "new";
inline constexpr std::string_view ReviewAccepted = "accepted";
inline constexpr std::string_view ReviewChanged = "changed";

// 64 lower-case hex digits over the tool's title, description and schemas in
// a canonical encoding (sorted keys, numbers as shortest doubles, UUIDs
// masked); "" when the definition cannot be encoded.
std::string toolFingerprint(const domain::GatewayTool& tool);

// The canonical JSON text the fingerprint hashes (before UUID masking);
// nullopt when a member cannot be encoded.
std::optional<std::string> fingerprintDocument(const domain::GatewayTool& tool);

struct toolReview {
  std::string state;
  std::string fingerprint;
};

// The review of every given tool, keyed by tool id. integration_id empty:
// every integration's accepted versions count. Integrations in `settled`
// that were never baselined get their baseline marker and their current
// tools accepted, in one write.
errs::Result<std::map<std::string, toolReview>> reviewTools(const ctx::Context& c, toolstore::ToolGatewayStore& store,
                                                            std::string_view integration_id,
                                                            const std::vector<domain::GatewayTool>& tools,
                                                            const std::vector<std::string>& settled, timex::Time now);

}  // namespace halyx::toolreview
