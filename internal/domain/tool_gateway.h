// Records of the MCP tool gateway: configured integrations, the tool versions
// an administrator accepted, named tool profiles, per-token sign-ins to remote
// integrations, one row per tool call with its approval state, the activity
// log destination and the recorded inputs of calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/domain/tool_access.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- limits

// Accepted fingerprints kept per integration and tool.
inline constexpr int64_t MaxAcceptedToolVersions = 16;
// Recorded tool inputs kept at most (oldest evicted).
inline constexpr int64_t MaxToolRecordedInputs = 5000;
// Activity log entries waiting for delivery kept at most (oldest evicted).
inline constexpr int64_t MaxToolLogPending = 10000;
// Largest recorded input document, in bytes.
inline constexpr int64_t MaxToolRecordedInputBytes = 32768;
// Days a recorded input is kept after its call.
inline constexpr int64_t ToolInputRetentionDays = 30;

// ---- value lists

using ToolTransport = std::string;
inline constexpr std::string_view ToolTransportStreamableHTTP = "streamable_http";
inline constexpr std::string_view ToolTransportStdio = "stdio";

using ToolIntegrationAuthMode = std::string;
inline constexpr std::string_view ToolAuthModeShared = "shared";
inline constexpr std::string_view ToolAuthModePerToken = "per_token";

using ToolExecutionStatus = std::string;
inline constexpr std::string_view ToolExecutionRunning = "running";
inline constexpr std::string_view ToolExecutionAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view ToolExecutionApproved = "approved";
inline constexpr std::string_view ToolExecutionSucceeded = "succeeded";
inline constexpr std::string_view ToolExecutionFailed = "failed";
inline constexpr std::string_view ToolExecutionDenied = "denied";
inline constexpr std::string_view ToolExecutionBlocked = "blocked";
inline constexpr std::string_view ToolExecutionStatuses[] = {
    ToolExecutionRunning, ToolExecutionAwaitingApproval, ToolExecutionApproved, ToolExecutionSucceeded,
    ToolExecutionFailed,  ToolExecutionDenied,           ToolExecutionBlocked,
};
// Whether a value is one of the seven statuses (exact).
bool ValidToolExecutionStatus(std::string_view v);

// Statuses of a data-protection check of a tool call's input or output.
inline constexpr std::string_view ToolProtectionStatuses[] = {"busy",     "clean",       "blocked",
                                                              "redacted", "unavailable", "unsupported"};

// States of a call's recorded inputs; the last two are never stored.
inline constexpr std::string_view RecordedInputsPending = "pending";
inline constexpr std::string_view RecordedInputsRecorded = "recorded";
inline constexpr std::string_view RecordedInputsTooLarge = "too_large";
inline constexpr std::string_view RecordedInputsUnavailable = "unavailable";
inline constexpr std::string_view RecordedInputsExpired = "expired";
inline constexpr std::string_view RecordedInputsNotRecorded = "not_recorded";

// ---- records

// One configured MCP tool integration: a remote server ("streamable_http")
// or a local command ("stdio").
struct ToolIntegration {
  std::string ID;
  std::string Name;
  ToolTransport Transport;
  std::string URL;
  std::string Command;
  // Absent and empty lists differ in storage ("null" and "[]"); both mean none.
  std::optional<std::vector<std::string>> Args;
  // Names only: the values are secrets in the credential vault.
  std::optional<std::vector<std::string>> HeaderNames;
  std::optional<std::vector<std::string>> EnvironmentNames;
  // A "credential://" reference; never in JSON.
  std::string CredentialRef;
  ToolIntegrationAuthMode AuthMode;
  bool DataProtection = false;
  // The token a call is made for; never stored, never in JSON.
  std::string CallerTokenID;
  bool Enabled = false;
  bool RecordInputs = false;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const ToolIntegration&, const ToolIntegration&) = default;
  // Empty lists are left out like absent ones.
  void to_json(jsonx::Writer& w) const;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ToolIntegration;
    return std::make_tuple(
        field("id", &T::ID), field("name", &T::Name), field("transport", &T::Transport),
        field("url", &T::URL, omitempty), field("command", &T::Command, omitempty), field("args", &T::Args, omitempty),
        field("headerNames", &T::HeaderNames, omitempty), field("environmentNames", &T::EnvironmentNames, omitempty),
        field("authMode", &T::AuthMode), field("dataProtection", &T::DataProtection), field("enabled", &T::Enabled),
        field("recordInputs", &T::RecordInputs), field("createdAt", &T::CreatedAt), field("updatedAt", &T::UpdatedAt));
  }
};
HALYX_JSON_CODEC(ToolIntegration);

// One tool the MCP gateway offers: an upstream tool of an integration under
// the id integration id + "." + upstream name. The schemas and annotations
// are compact JSON object texts; empty when absent.
struct GatewayTool {
  std::string ID;
  std::string IntegrationID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string InputSchema;
  std::string OutputSchema;
  std::string Annotations;

  friend bool operator==(const GatewayTool&, const GatewayTool&) = default;
};

// One accepted version of a tool's definition; ToolID "*" stands for every
// tool of the integration.
struct AcceptedTool {
  std::string IntegrationID;
  std::string ToolID;
  std::string Fingerprint;
  timex::Time AcceptedAt;

  friend bool operator==(const AcceptedTool&, const AcceptedTool&) = default;
};

// A named set of tool access rules.
struct ToolProfile {
  // Set only for profiles that come from the managed-settings policy; never stored.
  bool Managed = false;
  std::string ID;
  std::string Name;
  // Absent is stored as "null", empty as "[]".
  std::optional<std::vector<ToolAccessRule>> ToolAccess;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const ToolProfile&, const ToolProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ToolProfile;
    return std::make_tuple(field("managed", &T::Managed, jsonx::omitempty), field("id", &T::ID),
                           field("name", &T::Name), field("toolAccess", &T::ToolAccess),
                           field("createdAt", &T::CreatedAt), field("updatedAt", &T::UpdatedAt));
  }
};
HALYX_JSON_CODEC(ToolProfile);

// A client token's sign-in to a remote integration.
struct ToolTokenSignIn {
  std::string IntegrationID;
  std::string TokenID;
  // The vault entry of the token's OAuth credential; never in JSON.
  std::string CredentialRef;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const ToolTokenSignIn&, const ToolTokenSignIn&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ToolTokenSignIn;
    return std::make_tuple(field("integrationId", &T::IntegrationID), field("tokenId", &T::TokenID),
                           field("createdAt", &T::CreatedAt), field("updatedAt", &T::UpdatedAt));
  }
};
HALYX_JSON_CODEC(ToolTokenSignIn);

// The data-protection check of one side of a tool call.
struct ToolProtectionCheck {
  std::string Status;
  int64_t RedactionCount = 0;
  std::vector<std::string> Categories;

  friend bool operator==(const ToolProtectionCheck&, const ToolProtectionCheck&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ToolProtectionCheck;
    return std::make_tuple(field("status", &T::Status), field("redactionCount", &T::RedactionCount),
                           field("categories", &T::Categories, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(ToolProtectionCheck);

struct ToolDataProtection {
  std::optional<ToolProtectionCheck> Input;
  std::optional<ToolProtectionCheck> Output;

  friend bool operator==(const ToolDataProtection&, const ToolDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ToolDataProtection;
    return std::make_tuple(field("input", &T::Input, omitempty), field("output", &T::Output, omitempty));
  }
};
HALYX_JSON_CODEC(ToolDataProtection);

// One MCP tool call through the gateway.
struct ToolExecution {
  std::string ID;
  std::string RequestID;
  std::string IntegrationID;
  std::string IntegrationName;
  std::string ToolID;
  std::string ToolName;
  std::string TokenID;
  std::string TokenName;
  ToolPolicy Policy;
  ToolExecutionStatus Status;
  std::string ErrorCode;
  int64_t InputBytes = 0;
  int64_t OutputBytes = 0;
  int64_t DurationMS = 0;
  bool ApprovalRequired = false;
  bool Approved = false;
  timex::Time CreatedAt;
  std::optional<timex::Time> CompletedAt;
  std::optional<ToolDataProtection> DataProtection;

  friend bool operator==(const ToolExecution&, const ToolExecution&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ToolExecution;
    return std::make_tuple(field("id", &T::ID), field("requestId", &T::RequestID, omitempty),
                           field("integrationId", &T::IntegrationID), field("integrationName", &T::IntegrationName),
                           field("toolId", &T::ToolID), field("toolName", &T::ToolName), field("tokenId", &T::TokenID),
                           field("tokenName", &T::TokenName), field("policy", &T::Policy), field("status", &T::Status),
                           field("errorCode", &T::ErrorCode, omitempty), field("inputBytes", &T::InputBytes),
                           field("outputBytes", &T::OutputBytes), field("durationMs", &T::DurationMS),
                           field("approvalRequired", &T::ApprovalRequired), field("approved", &T::Approved),
                           field("createdAt", &T::CreatedAt), field("completedAt", &T::CompletedAt, omitempty),
                           field("dataProtection", &T::DataProtection, omitempty));
  }
};
HALYX_JSON_CODEC(ToolExecution);

// Filter and cursor of tool execution queries; empty texts and zero times
// filter nothing, a Limit of 0 or less is no limit.
struct ToolExecutionFilter {
  std::string Policy;
  std::string IntegrationID;
  std::string ToolID;
  std::string TokenID;
  std::string Status;
  timex::Time CreatedAfter;
  timex::Time CreatedBefore;
  // The last row of the previous page: rows after it in newest-first order.
  timex::Time CursorCreatedAt;
  std::string CursorID;
  int64_t Limit = 0;
};

struct ToolExecutionSummary {
  int64_t Calls = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  int64_t Blocked = 0;
  int64_t Denied = 0;
  int64_t AwaitingApproval = 0;
  int64_t Running = 0;
  int64_t ApprovalRequired = 0;
  int64_t AverageDurationMS = 0;
  // Calls that reached their tool; not in JSON.
  int64_t Ran = 0;

  friend bool operator==(const ToolExecutionSummary&, const ToolExecutionSummary&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ToolExecutionSummary;
    return std::make_tuple(field("calls", &T::Calls), field("succeeded", &T::Succeeded), field("failed", &T::Failed),
                           field("blocked", &T::Blocked), field("denied", &T::Denied),
                           field("awaitingApproval", &T::AwaitingApproval), field("running", &T::Running),
                           field("approvalRequired", &T::ApprovalRequired),
                           field("averageDurationMs", &T::AverageDurationMS));
  }
};
HALYX_JSON_CODEC(ToolExecutionSummary);

// The outside receiver of the tool activity log.
struct ToolActivityLogDestination {
  std::string Endpoint;
  // The vault entry of the receiver's bearer token; may be empty.
  std::string CredentialRef;
  // Chosen by the caller; a new one starts a new delivery sequence.
  std::string Generation;
  timex::Time UpdatedAt;
  std::optional<timex::Time> LastDeliveredAt;
  std::string LastErrorCode;
  // Queued entries discarded by the cap in this generation.
  int64_t Dropped = 0;

  friend bool operator==(const ToolActivityLogDestination&, const ToolActivityLogDestination&) = default;
};

// The recorded arguments of one call.
struct RecordedToolInputs {
  std::string Status;
  // JSON text; empty when none.
  jsonx::Raw Inputs;
  std::optional<timex::Time> ExpiresAt;

  friend bool operator==(const RecordedToolInputs&, const RecordedToolInputs&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = RecordedToolInputs;
    return std::make_tuple(field("status", &T::Status), field("inputs", &T::Inputs, omitempty),
                           field("expiresAt", &T::ExpiresAt, omitempty));
  }
};
HALYX_JSON_CODEC(RecordedToolInputs);

}  // namespace halyx::domain
