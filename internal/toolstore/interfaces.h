// The narrow views of the tool gateway's records: integrations with their
// accepted tool versions, profiles and per-token sign-ins, tool executions with
// approvals and claims, and the activity log queue with the recorded inputs of
// calls. Refusals callers must tell apart are the error values here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/store/feature_interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::toolstore {

inline const errs::Error& ErrToolIntegrationInvalid = errs::sentinel("invalid tool integration");
inline const errs::Error& ErrAcceptedToolInvalid = errs::sentinel("invalid accepted tool");
inline const errs::Error& ErrToolProfileInvalid = errs::sentinel("invalid tool profile");
inline const errs::Error& ErrToolTokenSignInInvalid = errs::sentinel("invalid tool token sign-in");
inline const errs::Error& ErrToolExecutionInvalid = errs::sentinel("invalid tool execution");
inline const errs::Error& ErrToolActivityInvalid = errs::sentinel("invalid tool activity");

// The writes of an audited tool-integration transaction; every statement runs
// in the caller's transaction. Profiles are written only through it.
class ToolIntegrationWriter {
 public:
  virtual ~ToolIntegrationWriter() = default;
  virtual errs::Status PutToolIntegration(const ctx::Context& c, const domain::ToolIntegration& integration) = 0;
  virtual errs::Status DeleteToolIntegration(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status PutAcceptedTools(const ctx::Context& c, const std::vector<domain::AcceptedTool>& accepted) = 0;
  virtual errs::Status PutToolProfile(const ctx::Context& c, const domain::ToolProfile& profile) = 0;
  virtual errs::Status DeleteToolProfile(const ctx::Context& c, std::string_view id) = 0;
};
using ToolIntegrationWriteFunc = std::function<errs::Status(const ctx::Context&, ToolIntegrationWriter&)>;

class ToolGatewayAuditTransactionWriter {
 public:
  virtual ~ToolGatewayAuditTransactionWriter() = default;
  // The callback's writes and the audit row commit together or not at all;
  // the change counters do not move.
  virtual errs::Status WithToolIntegrationAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                     ToolIntegrationWriteFunc write) = 0;
};

class ToolExecutionReader {
 public:
  virtual ~ToolExecutionReader() = default;
  virtual errs::Result<std::optional<domain::ToolExecution>> FindToolExecution(const ctx::Context& c,
                                                                               std::string_view id) = 0;
};

class ToolGatewayStore : public virtual ToolExecutionReader {
 public:
  virtual ~ToolGatewayStore() = default;
  // Ordered by name, then id.
  virtual errs::Result<std::vector<domain::ToolIntegration>> ListToolIntegrations(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::ToolIntegration>> FindToolIntegration(const ctx::Context& c,
                                                                                   std::string_view id) = 0;
  virtual errs::Status PutToolIntegration(const ctx::Context& c, const domain::ToolIntegration& integration) = 0;
  // Also deletes its accepted versions and token sign-ins.
  virtual errs::Status DeleteToolIntegration(const ctx::Context& c, std::string_view id) = 0;
  // Every integration's, or one integration's (id not empty); by integration, then tool.
  virtual errs::Result<std::vector<domain::AcceptedTool>> ListAcceptedTools(const ctx::Context& c,
                                                                            std::string_view integration_id) = 0;
  // All entries or none; at most 16 fingerprints stay per integration and tool.
  virtual errs::Status PutAcceptedTools(const ctx::Context& c, const std::vector<domain::AcceptedTool>& accepted) = 0;
  virtual errs::Result<std::vector<domain::ToolProfile>> ListToolProfiles(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::ToolProfile>> FindToolProfile(const ctx::Context& c,
                                                                           std::string_view id) = 0;
  // Every token's, or one token's (id not empty); by integration.
  virtual errs::Result<std::vector<domain::ToolTokenSignIn>> ListToolTokenSignIns(const ctx::Context& c,
                                                                                  std::string_view token_id) = 0;
  virtual errs::Result<std::optional<domain::ToolTokenSignIn>> FindToolTokenSignIn(const ctx::Context& c,
                                                                                   std::string_view integration_id,
                                                                                   std::string_view token_id) = 0;
  virtual errs::Status PutToolTokenSignIn(const ctx::Context& c, const domain::ToolTokenSignIn& sign_in) = 0;
  virtual errs::Status DeleteToolTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                             std::string_view token_id) = 0;

  // Inserts, or updates only the fields that change after the call starts.
  virtual errs::Status PutToolExecution(const ctx::Context& c, const domain::ToolExecution& execution) = 0;
  // Inserts an approval only while the token has fewer than limit (1..4096)
  // rows awaiting approval or approved; one statement.
  virtual errs::Result<bool> PutToolApprovalIfBelowLimit(const ctx::Context& c, const domain::ToolExecution& execution,
                                                         int64_t limit) = 0;
  // Replaces the changing fields only while the row has the expected status.
  virtual errs::Result<bool> ClaimToolExecution(const ctx::Context& c, const domain::ToolExecution& replacement,
                                                std::string_view expected) = 0;
  // At start: running calls fail, open approvals are denied; returns the rows changed.
  virtual errs::Result<int64_t> ReconcileIncompleteToolExecutions(const ctx::Context& c, timex::Time completed_at) = 0;
  virtual errs::Result<int64_t> ExpireToolApprovals(const ctx::Context& c, timex::Time created_before,
                                                    timex::Time completed_at) = 0;
  virtual errs::Result<int64_t> PruneToolExecutions(const ctx::Context& c, timex::Time before) = 0;
  // Newest first, by creation time then id.
  virtual errs::Result<std::vector<domain::ToolExecution>> ListToolExecutions(
      const ctx::Context& c, const domain::ToolExecutionFilter& filter) = 0;
  virtual errs::Result<domain::ToolExecutionSummary> ToolExecutionSummary(
      const ctx::Context& c, const domain::ToolExecutionFilter& filter) = 0;
};

class ToolActivityStore : public virtual ToolExecutionReader {
 public:
  virtual ~ToolActivityStore() = default;
  virtual errs::Result<std::optional<domain::ToolActivityLogDestination>> GetToolActivityLogDestination(
      const ctx::Context& c) = 0;
  virtual errs::Status PutToolActivityLogDestination(const ctx::Context& c,
                                                     const domain::ToolActivityLogDestination& destination) = 0;
  virtual errs::Status DeleteToolActivityLogDestination(const ctx::Context& c) = 0;
  virtual errs::Result<int64_t> ToolActivityLogPending(const ctx::Context& c) = 0;
  // The oldest queued execution of the generation whose inputs are not pending.
  virtual errs::Result<std::optional<domain::ToolExecution>> NextToolActivityLog(const ctx::Context& c,
                                                                                 std::string_view generation) = 0;
  virtual errs::Status CompleteToolActivityLog(const ctx::Context& c, std::string_view execution_id,
                                               std::string_view generation, timex::Time delivered_at) = 0;
  virtual errs::Status SetToolActivityLogError(const ctx::Context& c, std::string_view generation,
                                               std::string_view code) = 0;
  virtual errs::Result<domain::RecordedToolInputs> GetRecordedToolInputs(const ctx::Context& c,
                                                                         std::string_view execution_id,
                                                                         timex::Time now) = 0;
  virtual errs::Status CompleteRecordedToolInputs(const ctx::Context& c, std::string_view execution_id,
                                                  const domain::RecordedToolInputs& inputs) = 0;
  virtual errs::Status PruneRecordedToolInputs(const ctx::Context& c, timex::Time now) = 0;
  virtual errs::Result<bool> ToolActivityNeedsWork(const ctx::Context& c) = 0;
};

}  // namespace halyx::toolstore
