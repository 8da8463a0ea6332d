// The closed list of audit event actions ("<resource>.<event>").
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halyx::domain {

// The name of what an audit event records; always one of AuditActions.
using AuditAction = std::string;

inline constexpr std::string_view AuditActionAccessRejected = "access.rejected";
inline constexpr std::string_view AuditActionAdminGuardDecision = "admin_guard.decision";
inline constexpr std::string_view AuditActionAdminGuardOutboundNetworkDecision = "admin_guard.outbound_network.decision";
inline constexpr std::string_view AuditActionAdminGuardPolicyInstalled = "admin_guard.policy.installed";
inline constexpr std::string_view AuditActionAppApproved = "app.approved";
inline constexpr std::string_view AuditActionAppCredentialIssued = "app.credential_issued";
inline constexpr std::string_view AuditActionAppCredentialRotated = "app.credential_rotated";
inline constexpr std::string_view AuditActionAppDeleted = "app.deleted";
inline constexpr std::string_view AuditActionAppDenied = "app.denied";
inline constexpr std::string_view AuditActionAppInviteCreated = "app.invite_created";
inline constexpr std::string_view AuditActionAppPairingRequested = "app.pairing_requested";
inline constexpr std::string_view AuditActionAppRevoked = "app.revoked";
inline constexpr std::string_view AuditActionCentralAnalyticsReportingInstalled = "central_analytics.reporting.installed";
inline constexpr std::string_view AuditActionCentralAnalyticsReportingRemoved = "central_analytics.reporting.removed";
inline constexpr std::string_view AuditActionCentralAnalyticsSatelliteEnrolled = "central_analytics.satellite.enrolled";
inline constexpr std::string_view AuditActionCentralAnalyticsSatelliteRevoked = "central_analytics.satellite.revoked";
inline constexpr std::string_view AuditActionDataProtectionCancelRequested = "data_protection.cancel_requested";
inline constexpr std::string_view AuditActionDataProtectionPrepareRequested = "data_protection.prepare_requested";
inline constexpr std::string_view AuditActionDataProtectionRemoveRequested = "data_protection.remove_requested";
inline constexpr std::string_view AuditActionGaugeAccountCreated = "gauge.account.created";
inline constexpr std::string_view AuditActionGaugeAccountDeleted = "gauge.account.deleted";
inline constexpr std::string_view AuditActionGaugeAccountUpdated = "gauge.account.updated";
inline constexpr std::string_view AuditActionGaugeAlertRuleCreated = "gauge.alert_rule.created";
inline constexpr std::string_view AuditActionGaugeAlertRuleDeleted = "gauge.alert_rule.deleted";
inline constexpr std::string_view AuditActionGaugeAlertRuleUpdated = "gauge.alert_rule.updated";
inline constexpr std::string_view AuditActionGaugeAuthSessionCancelled = "gauge.auth_session.cancelled";
inline constexpr std::string_view AuditActionGaugeAuthSessionStarted = "gauge.auth_session.started";
inline constexpr std::string_view AuditActionGaugeBudgetCreated = "gauge.budget.created";
inline constexpr std::string_view AuditActionGaugeBudgetDeleted = "gauge.budget.deleted";
inline constexpr std::string_view AuditActionGaugeBudgetUpdated = "gauge.budget.updated";
inline constexpr std::string_view AuditActionGaugeHistoryDeleted = "gauge.history.deleted";
inline constexpr std::string_view AuditActionGaugeSourceUpdated = "gauge.source.updated";
inline constexpr std::string_view AuditActionImageGalleryItemDeleted = "image_gallery.item_deleted";
inline constexpr std::string_view AuditActionInferenceDestinationPaused = "inference_destination.paused";
inline constexpr std::string_view AuditActionInferenceDestinationResumed = "inference_destination.resumed";
inline constexpr std::string_view AuditActionInferenceNodeDrained = "inference_node.drained";
inline constexpr std::string_view AuditActionInferenceNodeJoined = "inference_node.joined";
inline constexpr std::string_view AuditActionInferenceNodeRemoved = "inference_node.removed";
inline constexpr std::string_view AuditActionInferenceNodeResumed = "inference_node.resumed";
inline constexpr std::string_view AuditActionInferenceNodeSyncRequested = "inference_node.sync_requested";
inline constexpr std::string_view AuditActionInferenceNodeUpdated = "inference_node.updated";
inline constexpr std::string_view AuditActionInferencePoolCreated = "inference_pool.created";
inline constexpr std::string_view AuditActionInferencePoolDeleted = "inference_pool.deleted";
inline constexpr std::string_view AuditActionInferencePoolUpdated = "inference_pool.updated";
inline constexpr std::string_view AuditActionInferencePoolValidated = "inference_pool.validated";
inline constexpr std::string_view AuditActionJobCancelled = "job.cancelled";
inline constexpr std::string_view AuditActionJobCleared = "job.cleared";
inline constexpr std::string_view AuditActionJobQueued = "job.queued";
inline constexpr std::string_view AuditActionModelCreated = "model.created";
inline constexpr std::string_view AuditActionModelDeleted = "model.deleted";
inline constexpr std::string_view AuditActionModelUpdated = "model.updated";
inline constexpr std::string_view AuditActionPairingApproved = "pairing.approved";
inline constexpr std::string_view AuditActionPairingCallbackFailed = "pairing.callback_failed";
inline constexpr std::string_view AuditActionPairingDenied = "pairing.denied";
inline constexpr std::string_view AuditActionPresetCreated = "preset.created";
inline constexpr std::string_view AuditActionPresetDeleted = "preset.deleted";
inline constexpr std::string_view AuditActionPresetUpdated = "preset.updated";
inline constexpr std::string_view AuditActionProviderCreated = "provider.created";
inline constexpr std::string_view AuditActionProviderDeleted = "provider.deleted";
inline constexpr std::string_view AuditActionProviderUpdated = "provider.updated";
inline constexpr std::string_view AuditActionRoutePackCreated = "route_pack.created";
inline constexpr std::string_view AuditActionRoutePackDeleted = "route_pack.deleted";
inline constexpr std::string_view AuditActionRoutePackUpdated = "route_pack.updated";
inline constexpr std::string_view AuditActionRoutePackValidated = "route_pack.validated";
inline constexpr std::string_view AuditActionSearchProviderCreated = "search_provider.created";
inline constexpr std::string_view AuditActionSearchProviderDeleted = "search_provider.deleted";
inline constexpr std::string_view AuditActionSearchProviderReordered = "search_provider.reordered";
inline constexpr std::string_view AuditActionSearchProviderUpdated = "search_provider.updated";
inline constexpr std::string_view AuditActionServiceAccountAdded = "service.account_added";
inline constexpr std::string_view AuditActionServiceAccountRemoved = "service.account_removed";
inline constexpr std::string_view AuditActionServiceAccountUpdated = "service.account_updated";
inline constexpr std::string_view AuditActionServiceUnusedFilesRemoved = "service.unused_files_removed";
inline constexpr std::string_view AuditActionSettingsUpdated = "settings.updated";
inline constexpr std::string_view AuditActionSmartRouteExported = "smart_route.exported";
inline constexpr std::string_view AuditActionSmartRoutePrepareRequested = "smart_route.prepare_requested";
inline constexpr std::string_view AuditActionTokenCreated = "token.created";
inline constexpr std::string_view AuditActionTokenDeleted = "token.deleted";
inline constexpr std::string_view AuditActionTokenRotated = "token.rotated";
inline constexpr std::string_view AuditActionTokenUpdated = "token.updated";
inline constexpr std::string_view AuditActionToolIntegrationApprovalDecided = "tool_integration.approval_decided";
inline constexpr std::string_view AuditActionToolIntegrationCreated = "tool_integration.created";
inline constexpr std::string_view AuditActionToolIntegrationDeleted = "tool_integration.deleted";
inline constexpr std::string_view AuditActionToolIntegrationToolsAccepted = "tool_integration.tools_accepted";
inline constexpr std::string_view AuditActionToolIntegrationUpdated = "tool_integration.updated";
inline constexpr std::string_view AuditActionToolProfileCreated = "tool_profile.created";
inline constexpr std::string_view AuditActionToolProfileDeleted = "tool_profile.deleted";
inline constexpr std::string_view AuditActionToolProfileUpdated = "tool_profile.updated";

// Every action name, sorted bytewise.
inline constexpr std::array<std::string_view, 87> AuditActions = {
    AuditActionAccessRejected,
    AuditActionAdminGuardDecision,
    AuditActionAdminGuardOutboundNetworkDecision,
    AuditActionAdminGuardPolicyInstalled,
    AuditActionAppApproved,
    AuditActionAppCredentialIssued,
    AuditActionAppCredentialRotated,
    AuditActionAppDeleted,
    AuditActionAppDenied,
    AuditActionAppInviteCreated,
    AuditActionAppPairingRequested,
    AuditActionAppRevoked,
    AuditActionCentralAnalyticsReportingInstalled,
    AuditActionCentralAnalyticsReportingRemoved,
    AuditActionCentralAnalyticsSatelliteEnrolled,
    AuditActionCentralAnalyticsSatelliteRevoked,
    AuditActionDataProtectionCancelRequested,
    AuditActionDataProtectionPrepareRequested,
    AuditActionDataProtectionRemoveRequested,
    AuditActionGaugeAccountCreated,
    AuditActionGaugeAccountDeleted,
    AuditActionGaugeAccountUpdated,
    AuditActionGaugeAlertRuleCreated,
    AuditActionGaugeAlertRuleDeleted,
    AuditActionGaugeAlertRuleUpdated,
    AuditActionGaugeAuthSessionCancelled,
    AuditActionGaugeAuthSessionStarted,
    AuditActionGaugeBudgetCreated,
    AuditActionGaugeBudgetDeleted,
    AuditActionGaugeBudgetUpdated,
    AuditActionGaugeHistoryDeleted,
    AuditActionGaugeSourceUpdated,
    AuditActionImageGalleryItemDeleted,
    AuditActionInferenceDestinationPaused,
    AuditActionInferenceDestinationResumed,
    AuditActionInferenceNodeDrained,
    AuditActionInferenceNodeJoined,
    AuditActionInferenceNodeRemoved,
    AuditActionInferenceNodeResumed,
    AuditActionInferenceNodeSyncRequested,
    AuditActionInferenceNodeUpdated,
    AuditActionInferencePoolCreated,
    AuditActionInferencePoolDeleted,
    AuditActionInferencePoolUpdated,
    AuditActionInferencePoolValidated,
    AuditActionJobCancelled,
    AuditActionJobCleared,
    AuditActionJobQueued,
    AuditActionModelCreated,
    AuditActionModelDeleted,
    AuditActionModelUpdated,
    AuditActionPairingApproved,
    AuditActionPairingCallbackFailed,
    AuditActionPairingDenied,
    AuditActionPresetCreated,
    AuditActionPresetDeleted,
    AuditActionPresetUpdated,
    AuditActionProviderCreated,
    AuditActionProviderDeleted,
    AuditActionProviderUpdated,
    AuditActionRoutePackCreated,
    AuditActionRoutePackDeleted,
    AuditActionRoutePackUpdated,
    AuditActionRoutePackValidated,
    AuditActionSearchProviderCreated,
    AuditActionSearchProviderDeleted,
    AuditActionSearchProviderReordered,
    AuditActionSearchProviderUpdated,
    AuditActionServiceAccountAdded,
    AuditActionServiceAccountRemoved,
    AuditActionServiceAccountUpdated,
    AuditActionServiceUnusedFilesRemoved,
    AuditActionSettingsUpdated,
    AuditActionSmartRouteExported,
    AuditActionSmartRoutePrepareRequested,
    AuditActionTokenCreated,
    AuditActionTokenDeleted,
    AuditActionTokenRotated,
    AuditActionTokenUpdated,
    AuditActionToolIntegrationApprovalDecided,
    AuditActionToolIntegrationCreated,
    AuditActionToolIntegrationDeleted,
    AuditActionToolIntegrationToolsAccepted,
    AuditActionToolIntegrationUpdated,
    AuditActionToolProfileCreated,
    AuditActionToolProfileDeleted,
    AuditActionToolProfileUpdated,
};

// True exactly when action is one of the names (no trimming, no case folding).
bool IsValidAuditAction(std::string_view action);

}  // namespace halyx::domain
