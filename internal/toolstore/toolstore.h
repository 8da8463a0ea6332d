// The tool gateway's records live in the state store's database (its
// migrations create the tables and triggers); this package reads and writes
// them over the store's open handle.
#pragma once

#include "internal/store/store.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolstore {

// The tool records over an open store; copies share the store's handle.
class SQLiteToolStore final : public ToolGatewayStore,
                              public ToolGatewayAuditTransactionWriter,
                              public ToolActivityStore {
 public:
  explicit SQLiteToolStore(store::SQLiteStore store) : store_(std::move(store)) {}

  // tool gateway: integrations, accepted versions, profiles, sign-ins
  errs::Result<std::vector<domain::ToolIntegration>> ListToolIntegrations(const ctx::Context& c) override;
  errs::Result<std::optional<domain::ToolIntegration>> FindToolIntegration(const ctx::Context& c,
                                                                           std::string_view id) override;
  errs::Status PutToolIntegration(const ctx::Context& c, const domain::ToolIntegration& integration) override;
  errs::Status DeleteToolIntegration(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::vector<domain::AcceptedTool>> ListAcceptedTools(const ctx::Context& c,
                                                                   std::string_view integration_id) override;
  errs::Status PutAcceptedTools(const ctx::Context& c, const std::vector<domain::AcceptedTool>& accepted) override;
  errs::Result<std::vector<domain::ToolProfile>> ListToolProfiles(const ctx::Context& c) override;
  errs::Result<std::optional<domain::ToolProfile>> FindToolProfile(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::vector<domain::ToolTokenSignIn>> ListToolTokenSignIns(const ctx::Context& c,
                                                                         std::string_view token_id) override;
  errs::Result<std::optional<domain::ToolTokenSignIn>> FindToolTokenSignIn(const ctx::Context& c,
                                                                           std::string_view integration_id,
                                                                           std::string_view token_id) override;
  errs::Status PutToolTokenSignIn(const ctx::Context& c, const domain::ToolTokenSignIn& sign_in) override;
  errs::Status DeleteToolTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                     std::string_view token_id) override;
  errs::Status WithToolIntegrationAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                             ToolIntegrationWriteFunc write) override;

  // tool executions and approvals
  errs::Status PutToolExecution(const ctx::Context& c, const domain::ToolExecution& execution) override;
  errs::Result<bool> PutToolApprovalIfBelowLimit(const ctx::Context& c, const domain::ToolExecution& execution,
                                                 int64_t limit) override;
  errs::Result<bool> ClaimToolExecution(const ctx::Context& c, const domain::ToolExecution& replacement,
                                        std::string_view expected) override;
  errs::Result<int64_t> ReconcileIncompleteToolExecutions(const ctx::Context& c, timex::Time completed_at) override;
  errs::Result<int64_t> ExpireToolApprovals(const ctx::Context& c, timex::Time created_before,
                                            timex::Time completed_at) override;
  errs::Result<int64_t> PruneToolExecutions(const ctx::Context& c, timex::Time before) override;
  errs::Result<std::vector<domain::ToolExecution>> ListToolExecutions(
      const ctx::Context& c, const domain::ToolExecutionFilter& filter) override;
  errs::Result<std::optional<domain::ToolExecution>> FindToolExecution(const ctx::Context& c,
                                                                       std::string_view id) override;
  errs::Result<domain::ToolExecutionSummary> ToolExecutionSummary(const ctx::Context& c,
                                                                  const domain::ToolExecutionFilter& filter) override;

  // tool activity log and recorded inputs
  errs::Result<std::optional<domain::ToolActivityLogDestination>> GetToolActivityLogDestination(
      const ctx::Context& c) override;
  errs::Status PutToolActivityLogDestination(const ctx::Context& c,
                                             const domain::ToolActivityLogDestination& destination) override;
  errs::Status DeleteToolActivityLogDestination(const ctx::Context& c) override;
  errs::Result<int64_t> ToolActivityLogPending(const ctx::Context& c) override;
  errs::Result<std::optional<domain::ToolExecution>> NextToolActivityLog(const ctx::Context& c,
                                                                         std::string_view generation) override;
  errs::Status CompleteToolActivityLog(const ctx::Context& c, std::string_view execution_id,
                                       std::string_view generation, timex::Time delivered_at) override;
  errs::Status SetToolActivityLogError(const ctx::Context& c, std::string_view generation,
                                       std::string_view code) override;
  errs::Result<domain::RecordedToolInputs> GetRecordedToolInputs(const ctx::Context& c, std::string_view execution_id,
                                                                 timex::Time now) override;
  errs::Status CompleteRecordedToolInputs(const ctx::Context& c, std::string_view execution_id,
                                          const domain::RecordedToolInputs& inputs) override;
  errs::Status PruneRecordedToolInputs(const ctx::Context& c, timex::Time now) override;
  errs::Result<bool> ToolActivityNeedsWork(const ctx::Context& c) override;

 private:
  // The database handle; fails with the closed-store error when none is open.
  errs::Result<store::sqlite::DB*> database() const { return store_.database(); }

  store::SQLiteStore store_;
};

}  // namespace halyx::toolstore
