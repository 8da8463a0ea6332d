// Signed approval states: what lets a stateless MCP client answer an
// approval request in a later HTTP request. A state names the pending
// execution, the caller, the tool and digests of the arguments and of the
// input rules, and expires after 10 minutes; it is signed with a key that
// lives only in this process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/tool_access.h"
#include "internal/errs/errs.h"

namespace halyx::mcpapi {

inline constexpr size_t maxApprovalStateBytes = 2048;
inline constexpr int64_t toolApprovalTTLSeconds = 600;

inline const errs::Error& errToolApprovalExpired = errs::sentinel("tool approval expired");
inline const errs::Error& errInvalidApprovalState = errs::sentinel("invalid approval state");
inline const errs::Error& errInvalidApprovalSignature = errs::sentinel("invalid approval signature");
inline const errs::Error& errInvalidApprovalBinding = errs::sentinel("invalid approval binding");

struct toolApprovalState {
  std::string ExecutionID;
  std::string ActorID;
  std::string ToolID;
  std::string ArgumentsSHA;
  std::string InputPolicySHA;
  int64_t ExpiresAt = 0;
};

// SHA-256 (hex) of the arguments in canonical form; of their sorted compact
// form when they are no canonical value; of the bytes when not JSON.
std::string toolArgumentsDigest(std::string_view arguments);

class ApprovalSigner {
 public:
  // key: 32 bytes.
  explicit ApprovalSigner(std::string key) : key_(std::move(key)) {}
  std::string toolInputPolicyDigest(const domain::ToolInputRules& inputs) const;
  errs::Result<std::string> sign(const toolApprovalState& state) const;
  // The state when signature, caller and tool match; an expired state comes
  // back in the error's detail too (errToolApprovalExpired).
  errs::Result<toolApprovalState> verifyIdentity(std::string_view value, std::string_view actor_id,
                                                 std::string_view tool_id, int64_t now_unix) const;
  errs::Result<toolApprovalState> verify(std::string_view value, std::string_view actor_id, std::string_view tool_id,
                                         std::string_view arguments, int64_t now_unix) const;

 private:
  std::string key_;
};

}  // namespace halyx::mcpapi
