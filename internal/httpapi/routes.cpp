// The route table of the runtime API and the binding of each entry to its
// handler method. Entries that need a token get the authentication wrapper
// in front of the handler.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/httpapi/server.h"
#include "internal/httpapi/stored_responses.h"
#include "internal/version/version.h"

namespace halyx::httpapi {

namespace {

struct RouteEntry {
  const char* method;
  const char* path;
  bool token;
  const char* access;
  const char* handler;
};

// Every route: method, path pattern, token required, access class, handler.
constexpr RouteEntry kRoutes[] = {
    // Health and version
    {"GET", "/health", false, "", "health"},
    {"GET", "/version", false, "", "version"},
    // Inference gateway pipeline
    {"POST", "/v1/chat/completions", true, "gateway", "chatCompletions"},
    {"POST", "/v1/embeddings", true, "gateway", "embeddings"},
    {"POST", "/v1/images/generations", true, "gateway", "imagesGenerations"},
    {"POST", "/v1/images/edits", true, "gateway", "imagesEdits"},
    {"POST", "/v1/audio/speech", true, "gateway", "audioSpeech"},
    {"POST", "/v1/audio/transcriptions", true, "gateway", "audioTranscriptions"},
    {"POST", "/v1/systemone", true, "gateway", "systemOne"},
    {"POST", "/v1/decisions", true, "gateway", "systemOne"},
    {"POST", "/v1/rerank", true, "gateway", "rerank"},
    {"POST", "/v1/responses", true, "gateway", "responses"},
    {"POST", "/v1/responses/input_tokens", true, "gateway", "responsesInputTokens"},
    {"POST", "/v1/responses/compact", true, "gateway", "responsesCompact"},
    {"GET", "/v1/responses/{id}", true, "gateway", "getResponse"},
    {"DELETE", "/v1/responses/{id}", true, "gateway", "deleteResponse"},
    {"GET", "/v1/responses/{id}/input_items", true, "gateway", "listResponseInputItems"},
    {"POST", "/v1/responses/{id}/cancel", true, "gateway", "cancelResponse"},
    {"POST", "/v1/messages", true, "gateway", "messages"},
    {"POST", "/v1/messages/count_tokens", true, "gateway", "messagesCountTokens"},
    // Models API
    {"GET", "/v1/models", true, "gateway", "listModels"},
    {"POST", "/v1/model-actions", true, "", "requestModelAction"},
    {"GET", "/v1/models/{id...}", true, "gateway", "getModel"},
    {"PUT", "/v1/models/{id...}", true, "", "putModel"},
    {"DELETE", "/v1/models/{id...}", true, "", "deleteModel"},
    {"POST", "/v1/inference-node/model-actions", true, "node", "requestModelAction"},
    // Model library API
    {"GET", "/v1/capabilities", true, "capabilities", "getCapabilities"},
    {"GET", "/v1/model-prices", true, "", "getModelPrices"},
    {"POST", "/v1/model-prices/refresh", true, "", "postModelPriceRefresh"},
    {"PUT", "/v1/model-prices/overrides", true, "", "putModelPriceOverrides"},
    {"GET", "/v1/model-library/external-models", true, "", "getModelLinkCatalog"},
    {"POST", "/v1/model-library/model-links", true, "", "postModelLinks"},
    {"GET", "/v1/model-registry/search", true, "", "searchModelRegistry"},
    {"GET", "/v1/model-install-candidates/search", true, "", "searchModelInstallCandidates"},
    {"GET", "/v1/featured-models", true, "", "listFeaturedModels"},
    {"POST", "/v1/model-copies", true, "", "requestModelCopy"},
    {"POST", "/v1/model-copies/offers", true, "", "createModelCopyOffer"},
    {"GET", "/v1/model-copies/offers/plan", false, "", "getModelCopyPlan"},
    {"GET", "/v1/model-copies/offers/files", false, "", "getModelCopyFile"},
    {"GET", "/v1/model-copies/offers/digest", false, "", "getModelCopyDigest"},
    {"GET", "/v1/image-gallery", true, "", "listImageGallery"},
    {"GET", "/v1/image-gallery/{id}", true, "", "getImageGalleryItem"},
    {"DELETE", "/v1/image-gallery/{id}", true, "", "deleteImageGalleryItem"},
    {"POST", "/v1/coding-agents/enrollments", true, "", "createCodingAgentEnrollment"},
    {"POST", "/v1/coding-agents/enrollments/redeem", false, "", "redeemCodingAgentEnrollment"},
    {"GET", "/v1/coding-agents/setup.sh", false, "", "getCodingAgentSetupScript"},
    {"GET", "/v1/coding-agents/setup.ps1", false, "", "getCodingAgentSetupScriptPowerShell"},
    {"GET", "/v1/coding-agents/codex/catalog.json", true, "gateway", "getCodingAgentCodexCatalog"},
    {"POST", "/v1/decision-models/preview", true, "", "previewDecision"},
    {"POST", "/v1/decisions/preview", true, "", "previewDecision"},
    {"GET", "/v1/decision-models/status", true, "", "getDecisionsStatus"},
    {"POST", "/v1/decision-models/actions", true, "", "requestDecisionsAction"},
    // Control API
    {"GET", "/v1/settings", true, "", "getSettings"},
    {"PATCH", "/v1/settings", true, "", "patchSettings"},
    {"GET", "/v1/managed-settings/policy", true, "", "getManagedSettingsPolicy"},
    {"POST", "/v1/managed-settings/policy", true, "", "postManagedSettingsPolicy"},
    {"DELETE", "/v1/managed-settings/policy", true, "", "deleteManagedSettingsPolicy"},
    {"GET", "/v1/audit-events", true, "", "listAuditEvents"},
    {"GET", "/v1/audit-events/admin-guard-summary", true, "", "getAdminGuardAuditSummary"},
    {"GET", "/v1/control/models", true, "", "listControlModels"},
    {"GET", "/v1/providers", true, "", "listProviders"},
    {"GET", "/v1/providers/{id}", true, "", "getProvider"},
    {"PUT", "/v1/providers/{id}", true, "", "putProvider"},
    {"DELETE", "/v1/providers/{id}", true, "", "deleteProvider"},
    {"POST", "/v1/providers/{id}/actions", true, "", "requestProviderAction"},
    {"GET", "/v1/runtime/update", true, "", "getRuntimeUpdate"},
    {"POST", "/v1/runtime/update", true, "", "postRuntimeUpdate"},
    {"POST", "/v1/runtime/restart", true, "", "postRuntimeRestart"},
    {"POST", "/v1/runtime/decommission", true, "admin", "postRuntimeDecommission"},
    {"POST", "/v1/inference-node/services/{id}/actions", true, "node", "requestServiceAction"},
    {"GET", "/v1/services", true, "", "listServices"},
    {"GET", "/v1/services/{id}", true, "", "getService"},
    {"GET", "/v1/services/{id}/diagnostics", true, "", "getServiceDiagnostics"},
    {"GET", "/v1/runtime/diagnostics/log-sources", true, "", "getDiagnosticLogSources"},
    {"GET", "/v1/runtime/diagnostics/log-entries", true, "", "getDiagnosticLogEntries"},
    {"GET", "/v1/services/{id}/cluster/worker/diagnostics", true, "", "getClusterWorkerDiagnostics"},
    {"GET", "/v1/services/{id}/update", true, "", "getServiceUpdate"},
    {"GET", "/v1/services/{id}/versions", true, "", "listServiceVersions"},
    {"POST", "/v1/services/{id}/actions", true, "", "requestServiceAction"},
    {"GET", "/v1/jobs", true, "", "listJobs"},
    {"DELETE", "/v1/jobs", true, "", "clearJobs"},
    {"GET", "/v1/jobs/{id}", true, "", "getJob"},
    {"DELETE", "/v1/jobs/{id}", true, "", "clearJob"},
    {"GET", "/v1/jobs/{id}/events", true, "", "streamJobEvents"},
    {"POST", "/v1/jobs/{id}/cancel", true, "", "cancelJob"},
    // Access API
    {"POST", "/v1/node-access", true, "", "mintNodeAccess"},
    {"GET", "/v1/tokens", true, "", "listTokens"},
    {"POST", "/v1/tokens", true, "", "createToken"},
    {"GET", "/v1/tokens/{id}", true, "", "getToken"},
    {"PATCH", "/v1/tokens/{id}", true, "", "updateToken"},
    {"DELETE", "/v1/tokens/{id}", true, "", "deleteToken"},
    {"POST", "/v1/tokens/{id}/rotate", true, "", "rotateToken"},
    {"POST", "/v1/tokens/{id}/chat-session", true, "", "createChatSession"},
    {"POST", "/v1/tokens/{id}/image-session", true, "", "createImageSession"},
    {"POST", "/v1/pairing-requests", false, "", "createPairingRequest"},
    {"GET", "/v1/pairing-requests", true, "", "listPairingRequests"},
    {"POST", "/v1/pairing-requests/{id}/approve", true, "", "approvePairingRequest"},
    {"POST", "/v1/pairing-requests/{id}/deny", true, "", "denyPairingRequest"},
    {"POST", "/v1/app-pairings", false, "", "createAppPairing"},
    {"POST", "/v1/app-pairings/{id}/poll", false, "", "pollAppPairing"},
    {"POST", "/v1/app-invites", true, "", "createAppInvite"},
    {"GET", "/v1/apps", true, "", "listConnectedApps"},
    {"GET", "/v1/apps/{id}", true, "", "getConnectedApp"},
    {"DELETE", "/v1/apps/{id}", true, "", "deleteConnectedApp"},
    {"POST", "/v1/apps/{id}/approve", true, "", "approveConnectedApp"},
    {"POST", "/v1/apps/{id}/deny", true, "", "denyConnectedApp"},
    {"POST", "/v1/apps/{id}/revoke", true, "", "revokeConnectedApp"},
    {"GET", "/v1/apps/self", true, "app", "getConnectedAppSelf"},
    {"DELETE", "/v1/apps/self", true, "app", "disconnectConnectedAppSelf"},
    {"POST", "/v1/apps/self/heartbeat", true, "app", "connectedAppHeartbeat"},
    {"POST", "/v1/apps/self/credentials/rotate", true, "app", "rotateConnectedAppCredential"},
    {"GET", "/v1/apps/self/usage", true, "app", "getConnectedAppUsage"},
    {"GET", "/v1/apps/self/usage/requests/{requestId}", true, "app", "getConnectedAppRequestUsage"},
    {"GET", "/v1/services/{id}/accounts", true, "", "listServiceAccounts"},
    {"DELETE", "/v1/services/{id}/accounts/{accountId}", true, "", "deleteServiceAccount"},
    {"PATCH", "/v1/services/{id}/accounts/{accountId}", true, "", "updateServiceAccount"},
    {"POST", "/v1/services/{id}/accounts/logins", true, "", "startServiceAccountLogin"},
    {"GET", "/v1/services/{id}/accounts/logins/{loginId}", true, "", "getServiceAccountLogin"},
    {"POST", "/v1/services/{id}/accounts/logins/{loginId}/callback", true, "", "completeServiceAccountLogin"},
    // Presets
    {"GET", "/v1/presets", true, "", "listPresets"},
    {"GET", "/v1/presets/{slug}", true, "", "getPreset"},
    {"PUT", "/v1/presets/{slug}", true, "", "putPreset"},
    {"DELETE", "/v1/presets/{slug}", true, "", "deletePreset"},
    {"POST", "/v1/presets/{slug}/validate", true, "", "validatePreset"},
    {"GET", "/v1/preset-suggestions", true, "", "presetSuggestionOptions"},
    {"POST", "/v1/preset-suggestions", true, "", "suggestPreset"},
    // Smart Routes API
    {"GET", "/v1/smart-route-starters", true, "", "listSmartRouteStarters"},
    {"POST", "/v1/smart-route-starters/refresh", true, "", "refreshSmartRouteStarters"},
    {"GET", "/v1/route-packs", true, "", "listRoutePacks"},
    {"POST", "/v1/route-packs/compose", true, "", "postRouteCompose"},
    {"POST", "/v1/route-packs/evaluate", true, "", "postRouteEvaluate"},
    {"POST", "/v1/route-packs/import-bundle", true, "", "importRouteBundle"},
    {"POST", "/v1/route-packs/import-bundle/finish", true, "", "finishRouteBundle"},
    {"GET", "/v1/route-packs/{slug}", true, "", "getRoutePack"},
    {"PUT", "/v1/route-packs/{slug}", true, "", "putRoutePack"},
    {"DELETE", "/v1/route-packs/{slug}", true, "", "deleteRoutePack"},
    {"GET", "/v1/route-packs/{slug}/import-plan", true, "", "getRouteImportPlan"},
    {"PUT", "/v1/route-packs/{slug}/import-plan", true, "", "putRouteImportPlan"},
    {"DELETE", "/v1/route-packs/{slug}/import-plan", true, "", "deleteRouteImportPlan"},
    {"POST", "/v1/route-packs/{slug}/actions", true, "", "requestRoutePackAction"},
    {"POST", "/v1/route-packs/{slug}/preview", true, "", "postRoutePreview"},
    {"GET", "/v1/route-packs/{slug}/tuning", true, "", "getRouteTuningStatus"},
    {"POST", "/v1/route-packs/{slug}/dry-run", true, "", "postRouteDryRun"},
    {"GET", "/v1/route-packs/{slug}/suggestions", true, "", "getRouteSuggestions"},
    {"GET", "/v1/smart-route/status", true, "", "getSmartRouteStatus"},
    {"GET", "/v1/smart-route/composer-options", true, "", "getRouteComposerOptions"},
    {"GET", "/v1/smart-route/live", true, "", "getSmartRouteLive"},
    {"GET", "/v1/smart-route/events", true, "", "streamSmartRouteDecisions"},
    {"POST", "/v1/smart-route/actions", true, "", "requestSmartRouteAction"},
    {"POST", "/v1/smart-route/exports", true, "", "postSmartRouteExport"},
    // Data protection
    {"GET", "/v1/data-protection/status", true, "", "getDataProtectionStatus"},
    {"GET", "/v1/data-protection/stats", true, "", "getDataProtectionStats"},
    {"POST", "/v1/data-protection/actions", true, "", "requestDataProtectionAction"},
    {"GET", "/v1/data-protection/policy", true, "", "getDataProtectionPolicy"},
    {"PUT", "/v1/data-protection/policy", true, "", "putDataProtectionPolicy"},
    // Tool gateway
    {"GET", "/v1/tool-integrations", true, "", "listToolIntegrations"},
    {"POST", "/v1/tool-integrations", true, "", "createToolIntegration"},
    {"GET", "/v1/tool-integrations/tools", true, "", "listGatewayTools"},
    {"GET", "/v1/tool-integrations/{id}", true, "", "getToolIntegration"},
    {"PATCH", "/v1/tool-integrations/{id}", true, "", "updateToolIntegration"},
    {"DELETE", "/v1/tool-integrations/{id}", true, "", "deleteToolIntegration"},
    {"GET", "/v1/tool-integrations/{id}/tools", true, "", "listIntegrationTools"},
    {"POST", "/v1/tool-integrations/{id}/tools/accept", true, "", "acceptIntegrationTools"},
    {"POST", "/v1/tool-integrations/{id}/sign-ins", true, "tools", "startToolTokenSignIn"},
    {"GET", "/v1/tool-integrations/{id}/sign-ins/{loginId}", true, "tools", "getToolTokenSignIn"},
    {"POST", "/v1/tool-integrations/{id}/sign-ins/{loginId}/callback", true, "tools", "completeToolTokenSignIn"},
    {"DELETE", "/v1/tool-integrations/{id}/sign-in", true, "tools", "disconnectOwnToolSignIn"},
    {"GET", "/v1/tool-oauth/callback", false, "", "receiveToolOAuthCallback"},
    {"GET", "/v1/tokens/{id}/tool-sign-ins", true, "", "listTokenToolSignIns"},
    {"GET", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/tools", true, "", "listTokenSignInTools"},
    {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/tools/accept", true, "", "acceptTokenSignInTools"},
    {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions", true, "", "startManagedToolSignIn"},
    {"GET", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions/{loginId}", true, "", "getManagedToolSignIn"},
    {"POST", "/v1/tokens/{id}/tool-sign-ins/{integrationId}/sessions/{loginId}/callback", true, "", "completeManagedToolSignIn"},
    {"DELETE", "/v1/tokens/{id}/tool-sign-ins/{integrationId}", true, "", "disconnectTokenToolSignIn"},
    {"GET", "/v1/tool-profiles", true, "", "listToolProfiles"},
    {"POST", "/v1/tool-profiles", true, "", "createToolProfile"},
    {"GET", "/v1/tool-profiles/{id}", true, "", "getToolProfile"},
    {"PATCH", "/v1/tool-profiles/{id}", true, "", "updateToolProfile"},
    {"DELETE", "/v1/tool-profiles/{id}", true, "", "deleteToolProfile"},
    {"GET", "/v1/tool-executions/{id}/inputs", true, "", "getRecordedToolInputs"},
    {"GET", "/v1/tool-activity-log", true, "", "getToolActivityLog"},
    {"PUT", "/v1/tool-activity-log", true, "", "putToolActivityLog"},
    {"DELETE", "/v1/tool-activity-log", true, "", "deleteToolActivityLog"},
    {"GET", "/v1/tool-executions", true, "", "listToolExecutions"},
    {"POST", "/v1/tool-executions/{id}/approval", true, "", "decideConsoleToolApproval"},
    {"GET", "/v1/tool-executions/summary", true, "", "getToolExecutionSummary"},
    {"POST", "/mcp", true, "tools", "handleMCP"},
    {"GET", "/mcp", true, "tools", "listenMCPUnsupported"},
    {"DELETE", "/mcp", true, "tools", "closeMCPSession"},
    // Web search
    {"GET", "/v1/search-providers", true, "", "listSearchProviders"},
    {"POST", "/v1/search-providers", true, "", "createSearchProvider"},
    {"PUT", "/v1/search-providers/order", true, "", "orderSearchProviders"},
    {"GET", "/v1/search-providers/{id}", true, "", "getSearchProvider"},
    {"PATCH", "/v1/search-providers/{id}", true, "", "updateSearchProvider"},
    {"DELETE", "/v1/search-providers/{id}", true, "", "deleteSearchProvider"},
    {"GET", "/v1/search-engine", true, "", "getSearchEngine"},
    {"POST", "/v1/search-engine/actions", true, "", "runSearchEngineAction"},
    {"POST", "/v1/web/search", true, "tools", "webSearch"},
    {"POST", "/v1/web/fetch", true, "tools", "webFetch"},
    {"POST", "/v1/web/image", true, "tools", "webImage"},
    // Runtimes and hardware API
    {"GET", "/v1/hardware/telemetry", true, "", "getHardwareTelemetry"},
    {"GET", "/v1/hardware/metrics", true, "", "getHardwareMetrics"},
    {"GET", "/v1/hardware/metrics/events", true, "", "streamHardwareMetrics"},
    {"POST", "/v1/hardware/refresh", true, "", "postHardwareRefresh"},
    {"GET", "/v1/loaded-models", true, "", "listLoadedModels"},
    {"GET", "/v1/model-library/health", true, "", "getModelLibraryHealth"},
    {"POST", "/v1/model-library/cleanup", true, "", "postModelLibraryCleanup"},
    {"POST", "/v1/runtime-copies/offers", true, "", "createRuntimeCopyOffer"},
    {"GET", "/v1/runtime-copies/offers/plan", false, "", "getRuntimeCopyPlan"},
    {"GET", "/v1/runtime-copies/offers/artifact", false, "", "getRuntimeCopyArtifact"},
    {"GET", "/v1/model-placement-profiles/{id...}", true, "", "getModelPlacementProfile"},
    {"PUT", "/v1/model-placement-profiles/{id...}", true, "", "putModelPlacementProfile"},
    {"POST", "/v1/model-placement-plans/{id...}", true, "", "postModelPlacementPlan"},
    {"POST", "/v1/model-placement-applications/{id...}", true, "", "postModelPlacementApplication"},
    {"POST", "/v1/model-placement-rollbacks/{id...}", true, "", "postModelPlacementRollback"},
    {"GET", "/v1/model-placement-states/{id...}", true, "", "getModelPlacementState"},
    {"GET", "/v1/model-effective-placements/{id...}", true, "", "getModelEffectivePlacement"},
    {"GET", "/v1/model-benchmarks/{id...}", true, "", "listModelBenchmarks"},
    {"POST", "/v1/model-benchmarks/{id...}", true, "", "postModelBenchmark"},
    {"GET", "/v1/model-benchmark-results/{id}", true, "", "getModelBenchmarkResult"},
    {"GET", "/v1/model-benchmark-recommendations/{id...}", true, "", "getModelBenchmarkRecommendation"},
    {"POST", "/v1/runtime/local-network-access", true, "", "primeRuntimeLocalNetworkAccess"},
    {"POST", "/v1/runtime-discovery/scan", true, "", "scanRuntimeDiscovery"},
    {"POST", "/v1/runtime-discovery/register", true, "", "registerRuntimeDiscovery"},
    {"POST", "/v1/presets/{slug}/acceleration/actions", true, "", "requestPresetAccelerationAction"},
    {"GET", "/v1/metric-history/{series}", true, "", "getMetricHistory"},
    // Inference network nodes
    {"GET", "/v1/inference-metrics", true, "", "getInferenceMetrics"},
    {"GET", "/v1/inference-metrics/events", true, "", "streamInferenceMetrics"},
    {"GET", "/v1/inference-network/status", true, "", "getInferenceNetworkStatus"},
    {"GET", "/v1/inference-network/events", true, "", "streamInferenceNetworkEvents"},
    {"GET", "/v1/inference-network/traces", true, "", "listInferenceTraces"},
    {"GET", "/v1/inference-network/traces/{requestId}", true, "", "getInferenceTrace"},
    {"POST", "/v1/inference-network/destinations/{id}/actions", true, "", "postInferenceDestinationAction"},
    {"GET", "/v1/inference-model-deployments", true, "", "listInferenceModelDeployments"},
    {"POST", "/v1/inference-model-deployments", true, "", "createInferenceModelDeployment"},
    {"GET", "/v1/inference-model-deployments/{id}", true, "", "getInferenceModelDeployment"},
    {"POST", "/v1/inference-model-deployments/{id}/attempts", true, "", "createInferenceModelDeploymentAttempt"},
    {"GET", "/v1/inference-nodes", true, "", "listInferenceNodes"},
    {"GET", "/v1/inference-nodes/{id}", true, "", "getInferenceNode"},
    {"PATCH", "/v1/inference-nodes/{id}", true, "", "patchInferenceNode"},
    {"DELETE", "/v1/inference-nodes/{id}", true, "", "deleteInferenceNode"},
    {"GET", "/v1/inference-nodes/{id}/status", true, "", "getInferenceNodeStatus"},
    {"POST", "/v1/inference-nodes/{id}/actions", true, "", "requestInferenceNodeAction"},
    {"POST", "/v1/inference-nodes/{id}/services/{serviceId}/actions", true, "", "requestInferenceNodeRuntimeAction"},
    {"GET", "/v1/inference-nodes/{id}/jobs/{jobId}", true, "", "getManagedInferenceNodeJob"},
    {"POST", "/v1/inference-nodes/{id}/jobs/{jobId}/cancel", true, "", "cancelManagedInferenceNodeJob"},
    {"POST", "/v1/inference-nodes/preflight", true, "", "preflightInferenceNode"},
    {"POST", "/v1/inference-nodes/join-tokens", true, "", "createInferenceNodeJoinToken"},
    {"DELETE", "/v1/inference-nodes/join-tokens", true, "", "revokeInferenceNodeJoinTokens"},
    {"POST", "/v1/inference-nodes/join", false, "", "joinInferenceNode"},
    {"GET", "/v1/inference-node/status", true, "node", "getLocalInferenceNodeStatus"},
    {"GET", "/v1/inference-node/jobs/{id}", true, "node", "getInferenceNodeJob"},
    {"POST", "/v1/inference-node/jobs/{id}/cancel", true, "node", "cancelInferenceNodeJob"},
    {"POST", "/v1/inference-node/tokens", true, "", "createLocalInferenceNodeToken"},
    {"GET", "/v1/smart-route/requests", true, "", "listSmartRouteRequests"},
    // Inference pools and network bridge
    {"GET", "/v1/inference-pools", true, "", "listInferencePools"},
    {"GET", "/v1/inference-pools/{slug}", true, "", "getInferencePool"},
    {"PUT", "/v1/inference-pools/{slug}", true, "", "putInferencePool"},
    {"DELETE", "/v1/inference-pools/{slug}", true, "", "deleteInferencePool"},
    {"POST", "/v1/inference-pools/{slug}/actions", true, "", "requestInferencePoolAction"},
    {"GET", "/v1/inference-pools/{slug}/drill", true, "", "getInferencePoolDrill"},
    {"POST", "/v1/inference-pools/{slug}/drill", true, "", "runInferencePoolDrill"},
    {"POST", "/v1/inference-pools/{slug}/traffic-bursts", true, "", "postInferencePoolTrafficBurst"},
    {"POST", "/v1/smart-route/traffic-bursts", true, "", "postSmartRouteTrafficBurst"},
    {"POST", "/v1/services/{id}/cluster/traffic-bursts", true, "", "postClusterTrafficBurst"},
    // Benchmarks, advice and fit API
    {"POST", "/v1/models/fit", true, "", "postFit"},
    {"POST", "/v1/models/fit-candidate", true, "", "postFitCandidate"},
    {"POST", "/v1/models/report-card", true, "", "postReportCard"},
    {"POST", "/v1/models/compare-macs", true, "", "postCompareMacs"},
    {"POST", "/v1/benchmarks/batch", true, "", "postBenchmarkBatch"},
    {"POST", "/v1/benchmarks/batch/{id}/share", true, "", "postBenchmarkShare"},
    {"GET", "/v1/benchmarks/batch/{id}/share-preview", true, "", "getBenchmarkSharePreview"},
    {"GET", "/v1/services/{id}/cluster/benchmarks/options", true, "", "clusterBenchmarkRoute"},
    {"GET", "/v1/services/{id}/cluster/benchmarks", true, "", "clusterBenchmarkRoute"},
    {"POST", "/v1/services/{id}/cluster/benchmarks", true, "", "clusterBenchmarkRoute"},
    {"GET", "/v1/services/{id}/cluster/benchmarks/{runId}", true, "", "clusterBenchmarkRoute"},
    {"DELETE", "/v1/services/{id}/cluster/benchmarks/{runId}", true, "", "clusterBenchmarkRoute"},
    {"POST", "/v1/services/{id}/cluster/benchmarks/{runId}/stop", true, "", "clusterBenchmarkRoute"},
    {"POST", "/v1/services/{id}/cluster/benchmarks/{runId}/restore", true, "", "clusterBenchmarkRoute"},
    {"POST", "/v1/services/{id}/cluster/advice", true, "", "adviseCluster"},
    // Cluster API
    {"GET", "/v1/services/{id}/cluster/topology", true, "", "getClusterTopology"},
    {"GET", "/v1/services/{id}/cluster/telemetry", true, "", "getClusterTelemetry"},
    {"GET", "/v1/services/{id}/cluster/telemetry/events", true, "", "streamClusterTelemetry"},
    {"GET", "/v1/services/{id}/cluster/link-history", true, "", "getClusterLinkHistory"},
    {"POST", "/v1/services/{id}/cluster/discover", true, "", "discoverCluster"},
    {"POST", "/v1/services/{id}/cluster/configure-links", true, "", "configureClusterLinks"},
    {"POST", "/v1/services/{id}/cluster/links", true, "", "applyClusterLinks"},
    {"POST", "/v1/services/{id}/cluster/form", true, "", "formCluster"},
    {"POST", "/v1/services/{id}/cluster/launch", true, "", "launchCluster"},
    {"POST", "/v1/services/{id}/cluster/leave", true, "", "leaveCluster"},
    {"GET", "/v1/services/{id}/cluster/speed-test", true, "", "getClusterSpeedTest"},
    {"POST", "/v1/services/{id}/cluster/speed-test", true, "", "runClusterSpeedTest"},
    {"GET", "/v1/services/{id}/cluster/capacity-test", true, "", "getClusterCapacityTest"},
    {"POST", "/v1/services/{id}/cluster/capacity-test", true, "", "runClusterCapacityTest"},
    {"POST", "/v1/services/{id}/cluster/placements", true, "", "previewClusterPlacement"},
    {"GET", "/v1/services/{id}/cluster/formations", true, "", "listClusterFormations"},
    {"POST", "/v1/services/{id}/cluster/formations", true, "", "loadClusterFormation"},
    {"DELETE", "/v1/services/{id}/cluster/formations/{formationId}", true, "", "unloadClusterFormation"},
    {"GET", "/v1/services/{id}/cluster/models", true, "", "listClusterModels"},
    {"GET", "/v1/services/{id}/cluster/cached-models", true, "", "listClusterCachedModels"},
    {"GET", "/v1/services/{id}/cluster/profiles", true, "", "listClusterProfiles"},
    {"POST", "/v1/services/{id}/cluster/profiles", true, "", "saveClusterProfile"},
    {"PUT", "/v1/services/{id}/cluster/profiles/{profileId}", true, "", "saveClusterProfile"},
    {"DELETE", "/v1/services/{id}/cluster/profiles/{profileId}", true, "", "deleteClusterProfile"},
    {"POST", "/v1/services/{id}/cluster/profiles/{profileId}/load", true, "", "loadClusterProfile"},
    {"GET", "/v1/services/{id}/cluster/members", true, "", "listClusterMembers"},
    {"POST", "/v1/services/{id}/cluster/members", true, "", "addClusterMember"},
    {"DELETE", "/v1/services/{id}/cluster/members/{memberId}", true, "", "removeClusterMember"},
    {"POST", "/v1/services/{id}/cluster/join-tokens", true, "", "createClusterJoinToken"},
    {"DELETE", "/v1/services/{id}/cluster/join-tokens", true, "", "revokeClusterJoinTokens"},
    {"POST", "/v1/services/{id}/cluster/join", false, "", "joinCluster"},
    {"GET", "/v1/services/{id}/cluster/join.sh", false, "", "getClusterJoinScript"},
    {"POST", "/v1/services/{id}/cluster/provision", true, "", "provisionCluster"},
    {"POST", "/v1/services/{id}/cluster/prepare-model", true, "", "prepareClusterModel"},
    {"POST", "/v1/services/{id}/cluster/preflight", true, "", "preflightCluster"},
    {"POST", "/v1/services/{id}/cluster/plan", true, "", "planCluster"},
    {"POST", "/v1/services/{id}/cluster/sim/fault", true, "", "simulateClusterFault"},
    {"GET", "/v1/services/{id}/cluster/node-capability", true, "", "getClusterNodeCapability"},
    {"POST", "/v1/services/{id}/cluster/weight-serve-grants", true, "", "mintClusterWeightServeGrant"},
    {"GET", "/v1/services/{id}/cluster/weight-files", false, "", "getClusterWeightFile"},
    {"POST", "/v1/services/{id}/cluster/rdma-offer", false, "", "offerClusterRDMATransfer"},
    {"POST", "/v1/services/{id}/cluster/rdma-ready", false, "", "readyClusterRDMATransfer"},
    {"POST", "/v1/services/{id}/cluster/rdma-close", false, "", "closeClusterRDMATransfer"},
    {"GET", "/v1/services/{id}/cluster/node-telemetry", true, "", "getClusterNodeTelemetry"},
    {"GET", "/v1/services/{id}/cluster/networking", true, "", "getNodeNetworking"},
    {"POST", "/v1/services/{id}/cluster/networking", true, "", "actNodeNetworking"},
    {"GET", "/v1/services/{id}/cluster/members/{memberId}/networking", true, "", "getMemberNetworking"},
    {"POST", "/v1/services/{id}/cluster/members/{memberId}/networking", true, "", "actMemberNetworking"},
    {"POST", "/v1/services/{id}/cluster/members/{memberId}/check", true, "", "checkClusterMember"},
    {"POST", "/v1/services/{id}/cluster/members/{memberId}/reconnect", true, "", "reconnectClusterMember"},
    {"POST", "/v1/services/{id}/cluster/self-check", true, "", "clusterSelfCheck"},
    {"POST", "/v1/services/{id}/cluster/membership", true, "", "claimClusterMac"},
    {"DELETE", "/v1/services/{id}/cluster/membership", true, "", "leaveClusterMac"},
    {"POST", "/v1/services/{id}/cluster/members/{memberId}/claim", true, "", "claimClusterMember"},
    {"GET", "/v1/services/{id}/cluster/events", true, "", "getClusterEvents"},
    {"GET", "/v1/services/{id}/cluster/worker/status", true, "", "getClusterWorkerStatus"},
    {"POST", "/v1/services/{id}/cluster/worker/start", true, "", "startClusterWorker"},
    {"POST", "/v1/services/{id}/cluster/worker/stop", true, "", "stopClusterWorker"},
    // Gauges and usage API
    {"GET", "/v1/usage/overview", true, "", "getUsageOverview"},
    {"GET", "/v1/usage/summary", true, "", "getUsageSummary"},
    {"GET", "/v1/usage/daily", true, "", "listUsageDaily"},
    {"GET", "/v1/usage/breakdown", true, "", "getUsageBreakdown"},
    {"GET", "/v1/usage/tools", true, "", "listUsageTopTools"},
    {"GET", "/v1/usage/routes", true, "", "listUsageRoutes"},
    {"GET", "/v1/usage/acceleration", true, "", "getUsageAcceleration"},
    {"GET", "/v1/usage/performance", true, "", "getUsagePerformance"},
    {"GET", "/v1/usage/tasks", true, "", "getUsageTasks"},
    {"GET", "/v1/gauge", true, "", "getGauge"},
    {"GET", "/v1/gauge/readings", true, "", "listGaugeReadings"},
    {"GET", "/v1/gauge/activity", true, "", "listGaugeActivity"},
    {"GET", "/v1/gauge/statuses", true, "", "listGaugeStatuses"},
    {"GET", "/v1/gauge/recommendations", true, "", "listGaugeRecommendations"},
    {"GET", "/v1/gauge/capacity", true, "", "getGaugeCapacity"},
    {"GET", "/v1/gauge/diagnostics", true, "", "getGaugeDiagnostics"},
    {"POST", "/v1/gauge/auth-sessions", true, "", "postGaugeAuthSession"},
    {"GET", "/v1/gauge/auth-sessions/{id}", true, "", "getGaugeAuthSession"},
    {"DELETE", "/v1/gauge/auth-sessions/{id}", true, "", "deleteGaugeAuthSession"},
    {"GET", "/v1/gauge/alert-rules", true, "", "listGaugeAlertRules"},
    {"POST", "/v1/gauge/alert-rules", true, "", "postGaugeAlertRule"},
    {"PATCH", "/v1/gauge/alert-rules/{id}", true, "", "patchGaugeAlertRule"},
    {"DELETE", "/v1/gauge/alert-rules/{id}", true, "", "deleteGaugeAlertRule"},
    {"GET", "/v1/gauge/alert-events", true, "", "listGaugeAlertEvents"},
    {"PATCH", "/v1/gauge/alert-events/{id}", true, "", "patchGaugeAlertEvent"},
    {"GET", "/v1/gauge/budgets", true, "", "listGaugeBudgets"},
    {"POST", "/v1/gauge/budgets", true, "", "postGaugeBudget"},
    {"PATCH", "/v1/gauge/budgets/{id}", true, "", "patchGaugeBudget"},
    {"DELETE", "/v1/gauge/budgets/{id}", true, "", "deleteGaugeBudget"},
    {"GET", "/v1/gauge/providers", true, "", "listGaugeProviders"},
    {"GET", "/v1/gauge/accounts", true, "", "listGaugeAccounts"},
    {"POST", "/v1/gauge/accounts", true, "", "postGaugeAccount"},
    {"POST", "/v1/gauge/accounts/detect", true, "", "postGaugeAccountDetection"},
    {"PATCH", "/v1/gauge/accounts/{id}", true, "", "patchGaugeAccount"},
    {"DELETE", "/v1/gauge/accounts/{id}", true, "", "deleteGaugeAccount"},
    {"GET", "/v1/gauge/sources", true, "", "listGaugeSources"},
    {"PUT", "/v1/gauge/sources/{id}", true, "", "putGaugeSource"},
    {"POST", "/v1/gauge/refresh", true, "", "refreshGauge"},
    {"DELETE", "/v1/gauge/history", true, "", "deleteGaugeHistory"},
    // Admin guard and central analytics
    {"GET", "/v1/admin-guard/model-provenance", true, "", "getModelProvenance"},
    {"GET", "/v1/admin-guard/policy", true, "", "getAdminGuardPolicy"},
    {"POST", "/v1/admin-guard/policy", true, "", "postAdminGuardPolicy"},
    {"GET", "/v1/central-analytics/overview", true, "", "getCentralAnalyticsOverview"},
    {"GET", "/v1/central-analytics/satellites", true, "", "listCentralAnalyticsSatellites"},
    {"POST", "/v1/central-analytics/satellites", true, "", "createCentralAnalyticsSatellite"},
    {"DELETE", "/v1/central-analytics/satellites/{id}", true, "", "revokeCentralAnalyticsSatellite"},
    {"POST", "/v1/central-analytics/ingest", true, "reporter", "ingestCentralAnalytics"},
    {"GET", "/v1/central-analytics/reporting", true, "", "getCentralAnalyticsReporting"},
    {"PUT", "/v1/central-analytics/reporting", true, "", "putCentralAnalyticsReporting"},
    {"PATCH", "/v1/central-analytics/reporting", true, "", "patchCentralAnalyticsReporting"},
    {"DELETE", "/v1/central-analytics/reporting", true, "", "deleteCentralAnalyticsReporting"},
};

const RouteEntry* find_entry(std::string_view method, std::string_view path) {
  static const std::map<std::string, const RouteEntry*, std::less<>> by_key = [] {
    std::map<std::string, const RouteEntry*, std::less<>> m;
    for (const auto& e : kRoutes) m.emplace(std::string(e.method) + " " + e.path, &e);
    return m;
  }();
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  auto it = by_key.find(key);
  return it == by_key.end() ? nullptr : it->second;
}

// The handler method of every handler name. Names bound to `stub` belong to
// parts of the service that this build does not contain yet: they answer 501
// "NOT_IMPLEMENTED" until their family's handlers replace the binding.
const std::map<std::string_view, Server::HandlerMethod>& handler_methods() {
  static const std::map<std::string_view, Server::HandlerMethod> m = [] {
    const Server::HandlerMethod stub = &Server::notImplemented;
    return std::map<std::string_view, Server::HandlerMethod>{
      // Health and version
      {"health", &Server::health},
      {"version", &Server::version},
      // Inference gateway pipeline
      {"chatCompletions", &Server::chatCompletions},
      {"embeddings", &Server::embeddings},
      {"imagesGenerations", &Server::imagesGenerations},
      {"imagesEdits", &Server::imagesEdits},
      {"audioSpeech", &Server::audioSpeech},
      {"audioTranscriptions", &Server::audioTranscriptions},
      {"systemOne", &Server::systemOne},
      {"rerank", &Server::rerank},
      {"responses", &Server::responses},
      {"responsesInputTokens", &Server::responsesInputTokens},
      {"responsesCompact", &Server::responsesCompact},
      {"getResponse", &Server::getResponse},
      {"deleteResponse", &Server::deleteResponse},
      {"listResponseInputItems", &Server::listResponseInputItems},
      {"cancelResponse", &Server::cancelResponse},
      {"messages", &Server::messages},
      {"messagesCountTokens", &Server::messagesCountTokens},
      // Models API
      {"listModels", stub},
      {"requestModelAction", stub},
      {"getModel", stub},
      {"putModel", stub},
      {"deleteModel", stub},
      // Model library API
      {"getCapabilities", stub},
      {"getModelPrices", stub},
      {"postModelPriceRefresh", stub},
      {"putModelPriceOverrides", stub},
      {"getModelLinkCatalog", stub},
      {"postModelLinks", stub},
      {"searchModelRegistry", stub},
      {"searchModelInstallCandidates", stub},
      {"listFeaturedModels", stub},
      {"requestModelCopy", stub},
      {"createModelCopyOffer", stub},
      {"getModelCopyPlan", stub},
      {"getModelCopyFile", stub},
      {"getModelCopyDigest", stub},
      {"listImageGallery", stub},
      {"getImageGalleryItem", stub},
      {"deleteImageGalleryItem", stub},
      {"createCodingAgentEnrollment", stub},
      {"redeemCodingAgentEnrollment", stub},
      {"getCodingAgentSetupScript", stub},
      {"getCodingAgentSetupScriptPowerShell", stub},
      {"getCodingAgentCodexCatalog", stub},
      {"previewDecision", stub},
      {"getDecisionsStatus", stub},
      {"requestDecisionsAction", stub},
      // Control API
      {"getSettings", stub},
      {"patchSettings", stub},
      {"getManagedSettingsPolicy", stub},
      {"postManagedSettingsPolicy", stub},
      {"deleteManagedSettingsPolicy", stub},
      {"listAuditEvents", stub},
      {"getAdminGuardAuditSummary", stub},
      {"listControlModels", stub},
      {"listProviders", stub},
      {"getProvider", stub},
      {"putProvider", stub},
      {"deleteProvider", stub},
      {"requestProviderAction", stub},
      {"getRuntimeUpdate", stub},
      {"postRuntimeUpdate", stub},
      {"postRuntimeRestart", stub},
      {"postRuntimeDecommission", stub},
      {"requestServiceAction", stub},
      {"listServices", stub},
      {"getService", stub},
      {"getServiceDiagnostics", stub},
      {"getDiagnosticLogSources", stub},
      {"getDiagnosticLogEntries", stub},
      {"getClusterWorkerDiagnostics", stub},
      {"getServiceUpdate", stub},
      {"listServiceVersions", stub},
      {"listJobs", stub},
      {"clearJobs", stub},
      {"getJob", stub},
      {"clearJob", stub},
      {"streamJobEvents", stub},
      {"cancelJob", stub},
      // Access API
      {"mintNodeAccess", stub},
      {"listTokens", stub},
      {"createToken", stub},
      {"getToken", stub},
      {"updateToken", stub},
      {"deleteToken", stub},
      {"rotateToken", stub},
      {"createChatSession", stub},
      {"createImageSession", stub},
      {"createPairingRequest", stub},
      {"listPairingRequests", stub},
      {"approvePairingRequest", stub},
      {"denyPairingRequest", stub},
      {"createAppPairing", stub},
      {"pollAppPairing", stub},
      {"createAppInvite", stub},
      {"listConnectedApps", stub},
      {"getConnectedApp", stub},
      {"deleteConnectedApp", stub},
      {"approveConnectedApp", stub},
      {"denyConnectedApp", stub},
      {"revokeConnectedApp", stub},
      {"getConnectedAppSelf", stub},
      {"disconnectConnectedAppSelf", stub},
      {"connectedAppHeartbeat", stub},
      {"rotateConnectedAppCredential", stub},
      {"getConnectedAppUsage", stub},
      {"getConnectedAppRequestUsage", stub},
      {"listServiceAccounts", stub},
      {"deleteServiceAccount", stub},
      {"updateServiceAccount", stub},
      {"startServiceAccountLogin", stub},
      {"getServiceAccountLogin", stub},
      {"completeServiceAccountLogin", stub},
      // Presets
      {"listPresets", stub},
      {"getPreset", stub},
      {"putPreset", stub},
      {"deletePreset", stub},
      {"validatePreset", stub},
      {"presetSuggestionOptions", stub},
      {"suggestPreset", stub},
      // Smart Routes API
      {"listSmartRouteStarters", stub},
      {"refreshSmartRouteStarters", stub},
      {"listRoutePacks", stub},
      {"postRouteCompose", stub},
      {"postRouteEvaluate", stub},
      {"importRouteBundle", stub},
      {"finishRouteBundle", stub},
      {"getRoutePack", stub},
      {"putRoutePack", stub},
      {"deleteRoutePack", stub},
      {"getRouteImportPlan", stub},
      {"putRouteImportPlan", stub},
      {"deleteRouteImportPlan", stub},
      {"requestRoutePackAction", stub},
      {"postRoutePreview", stub},
      {"getRouteTuningStatus", stub},
      {"postRouteDryRun", stub},
      {"getRouteSuggestions", stub},
      {"getSmartRouteStatus", stub},
      {"getRouteComposerOptions", stub},
      {"getSmartRouteLive", stub},
      {"streamSmartRouteDecisions", stub},
      {"requestSmartRouteAction", stub},
      {"postSmartRouteExport", stub},
      // Data protection
      {"getDataProtectionStatus", stub},
      {"getDataProtectionStats", stub},
      {"requestDataProtectionAction", stub},
      {"getDataProtectionPolicy", stub},
      {"putDataProtectionPolicy", stub},
      // Tool gateway
      {"listToolIntegrations", stub},
      {"createToolIntegration", stub},
      {"listGatewayTools", stub},
      {"getToolIntegration", stub},
      {"updateToolIntegration", stub},
      {"deleteToolIntegration", stub},
      {"listIntegrationTools", stub},
      {"acceptIntegrationTools", stub},
      {"startToolTokenSignIn", stub},
      {"getToolTokenSignIn", stub},
      {"completeToolTokenSignIn", stub},
      {"disconnectOwnToolSignIn", stub},
      {"receiveToolOAuthCallback", stub},
      {"listTokenToolSignIns", stub},
      {"listTokenSignInTools", stub},
      {"acceptTokenSignInTools", stub},
      {"startManagedToolSignIn", stub},
      {"getManagedToolSignIn", stub},
      {"completeManagedToolSignIn", stub},
      {"disconnectTokenToolSignIn", stub},
      {"listToolProfiles", stub},
      {"createToolProfile", stub},
      {"getToolProfile", stub},
      {"updateToolProfile", stub},
      {"deleteToolProfile", stub},
      {"getRecordedToolInputs", stub},
      {"getToolActivityLog", stub},
      {"putToolActivityLog", stub},
      {"deleteToolActivityLog", stub},
      {"listToolExecutions", stub},
      {"decideConsoleToolApproval", stub},
      {"getToolExecutionSummary", stub},
      {"handleMCP", stub},
      {"listenMCPUnsupported", stub},
      {"closeMCPSession", &Server::closeMCPSession},
      // Web search
      {"listSearchProviders", stub},
      {"createSearchProvider", stub},
      {"orderSearchProviders", stub},
      {"getSearchProvider", stub},
      {"updateSearchProvider", stub},
      {"deleteSearchProvider", stub},
      {"getSearchEngine", stub},
      {"runSearchEngineAction", stub},
      {"webSearch", stub},
      {"webFetch", stub},
      {"webImage", stub},
      // Runtimes and hardware API
      {"getHardwareTelemetry", stub},
      {"getHardwareMetrics", stub},
      {"streamHardwareMetrics", stub},
      {"postHardwareRefresh", stub},
      {"listLoadedModels", stub},
      {"getModelLibraryHealth", stub},
      {"postModelLibraryCleanup", stub},
      {"createRuntimeCopyOffer", stub},
      {"getRuntimeCopyPlan", stub},
      {"getRuntimeCopyArtifact", stub},
      {"getModelPlacementProfile", stub},
      {"putModelPlacementProfile", stub},
      {"postModelPlacementPlan", stub},
      {"postModelPlacementApplication", stub},
      {"postModelPlacementRollback", stub},
      {"getModelPlacementState", stub},
      {"getModelEffectivePlacement", stub},
      {"listModelBenchmarks", stub},
      {"postModelBenchmark", stub},
      {"getModelBenchmarkResult", stub},
      {"getModelBenchmarkRecommendation", stub},
      {"primeRuntimeLocalNetworkAccess", stub},
      {"scanRuntimeDiscovery", stub},
      {"registerRuntimeDiscovery", stub},
      {"requestPresetAccelerationAction", stub},
      {"getMetricHistory", stub},
      // Inference network nodes
      {"getInferenceMetrics", stub},
      {"streamInferenceMetrics", stub},
      {"getInferenceNetworkStatus", stub},
      {"streamInferenceNetworkEvents", stub},
      {"listInferenceTraces", stub},
      {"getInferenceTrace", stub},
      {"postInferenceDestinationAction", stub},
      {"listInferenceModelDeployments", stub},
      {"createInferenceModelDeployment", stub},
      {"getInferenceModelDeployment", stub},
      {"createInferenceModelDeploymentAttempt", stub},
      {"listInferenceNodes", stub},
      {"getInferenceNode", stub},
      {"patchInferenceNode", stub},
      {"deleteInferenceNode", stub},
      {"getInferenceNodeStatus", stub},
      {"requestInferenceNodeAction", stub},
      {"requestInferenceNodeRuntimeAction", stub},
      {"getManagedInferenceNodeJob", stub},
      {"cancelManagedInferenceNodeJob", stub},
      {"preflightInferenceNode", stub},
      {"createInferenceNodeJoinToken", stub},
      {"revokeInferenceNodeJoinTokens", stub},
      {"joinInferenceNode", stub},
      {"getLocalInferenceNodeStatus", stub},
      {"getInferenceNodeJob", stub},
      {"cancelInferenceNodeJob", stub},
      {"createLocalInferenceNodeToken", stub},
      {"listSmartRouteRequests", stub},
      // Inference pools and network bridge
      {"listInferencePools", stub},
      {"getInferencePool", stub},
      {"putInferencePool", stub},
      {"deleteInferencePool", stub},
      {"requestInferencePoolAction", stub},
      {"getInferencePoolDrill", stub},
      {"runInferencePoolDrill", stub},
      {"postInferencePoolTrafficBurst", stub},
      {"postSmartRouteTrafficBurst", stub},
      {"postClusterTrafficBurst", stub},
      // Benchmarks, advice and fit API
      {"postFit", stub},
      {"postFitCandidate", stub},
      {"postReportCard", stub},
      {"postCompareMacs", stub},
      {"postBenchmarkBatch", stub},
      {"postBenchmarkShare", stub},
      {"getBenchmarkSharePreview", stub},
      {"clusterBenchmarkRoute", stub},
      {"adviseCluster", stub},
      // Cluster API
      {"getClusterTopology", stub},
      {"getClusterTelemetry", stub},
      {"streamClusterTelemetry", stub},
      {"getClusterLinkHistory", stub},
      {"discoverCluster", stub},
      {"configureClusterLinks", stub},
      {"applyClusterLinks", stub},
      {"formCluster", stub},
      {"launchCluster", stub},
      {"leaveCluster", stub},
      {"getClusterSpeedTest", stub},
      {"runClusterSpeedTest", stub},
      {"getClusterCapacityTest", stub},
      {"runClusterCapacityTest", stub},
      {"previewClusterPlacement", stub},
      {"listClusterFormations", stub},
      {"loadClusterFormation", stub},
      {"unloadClusterFormation", stub},
      {"listClusterModels", stub},
      {"listClusterCachedModels", stub},
      {"listClusterProfiles", stub},
      {"saveClusterProfile", stub},
      {"deleteClusterProfile", stub},
      {"loadClusterProfile", stub},
      {"listClusterMembers", stub},
      {"addClusterMember", stub},
      {"removeClusterMember", stub},
      {"createClusterJoinToken", stub},
      {"revokeClusterJoinTokens", stub},
      {"joinCluster", stub},
      {"getClusterJoinScript", stub},
      {"provisionCluster", stub},
      {"prepareClusterModel", stub},
      {"preflightCluster", stub},
      {"planCluster", stub},
      {"simulateClusterFault", stub},
      {"getClusterNodeCapability", stub},
      {"mintClusterWeightServeGrant", stub},
      {"getClusterWeightFile", stub},
      {"offerClusterRDMATransfer", stub},
      {"readyClusterRDMATransfer", stub},
      {"closeClusterRDMATransfer", stub},
      {"getClusterNodeTelemetry", stub},
      {"getNodeNetworking", stub},
      {"actNodeNetworking", stub},
      {"getMemberNetworking", stub},
      {"actMemberNetworking", stub},
      {"checkClusterMember", stub},
      {"reconnectClusterMember", stub},
      {"clusterSelfCheck", stub},
      {"claimClusterMac", stub},
      {"leaveClusterMac", stub},
      {"claimClusterMember", stub},
      {"getClusterEvents", stub},
      {"getClusterWorkerStatus", stub},
      {"startClusterWorker", stub},
      {"stopClusterWorker", stub},
      // Gauges and usage API
      {"getUsageOverview", stub},
      {"getUsageSummary", stub},
      {"listUsageDaily", stub},
      {"getUsageBreakdown", stub},
      {"listUsageTopTools", stub},
      {"listUsageRoutes", stub},
      {"getUsageAcceleration", stub},
      {"getUsagePerformance", stub},
      {"getUsageTasks", stub},
      {"getGauge", stub},
      {"listGaugeReadings", stub},
      {"listGaugeActivity", stub},
      {"listGaugeStatuses", stub},
      {"listGaugeRecommendations", stub},
      {"getGaugeCapacity", stub},
      {"getGaugeDiagnostics", stub},
      {"postGaugeAuthSession", stub},
      {"getGaugeAuthSession", stub},
      {"deleteGaugeAuthSession", stub},
      {"listGaugeAlertRules", stub},
      {"postGaugeAlertRule", stub},
      {"patchGaugeAlertRule", stub},
      {"deleteGaugeAlertRule", stub},
      {"listGaugeAlertEvents", stub},
      {"patchGaugeAlertEvent", stub},
      {"listGaugeBudgets", stub},
      {"postGaugeBudget", stub},
      {"patchGaugeBudget", stub},
      {"deleteGaugeBudget", stub},
      {"listGaugeProviders", stub},
      {"listGaugeAccounts", stub},
      {"postGaugeAccount", stub},
      {"postGaugeAccountDetection", stub},
      {"patchGaugeAccount", stub},
      {"deleteGaugeAccount", stub},
      {"listGaugeSources", stub},
      {"putGaugeSource", stub},
      {"refreshGauge", stub},
      {"deleteGaugeHistory", stub},
      // Admin guard and central analytics
      {"getModelProvenance", stub},
      {"getAdminGuardPolicy", stub},
      {"postAdminGuardPolicy", stub},
      {"getCentralAnalyticsOverview", stub},
      {"listCentralAnalyticsSatellites", stub},
      {"createCentralAnalyticsSatellite", stub},
      {"revokeCentralAnalyticsSatellite", stub},
      {"ingestCentralAnalytics", stub},
      {"getCentralAnalyticsReporting", stub},
      {"putCentralAnalyticsReporting", stub},
      {"patchCentralAnalyticsReporting", stub},
      {"deleteCentralAnalyticsReporting", stub},
    };
  }();
  return m;
}

}  // namespace

const std::vector<RouteSpec>& routeSpecs() {
  static const std::vector<RouteSpec> specs = [] {
    std::vector<RouteSpec> v;
    v.reserve(std::size(kRoutes));
    for (const auto& e : kRoutes) v.push_back(RouteSpec{e.method, e.path, e.token, e.access});
    return v;
  }();
  return specs;
}

domain::AppAccess routeAppAccess(const RouteSpec& route) {
  if (route.TokenAccess == "tools") {
    return std::string(route.Path.starts_with("/v1/web/") ? domain::AppAccessWeb : domain::AppAccessTools);
  }
  if (route.TokenAccess == "gateway") {
    if (route.Method == "GET" && (route.Path == "/v1/models" || route.Path == "/v1/models/{id...}")) return {};
    return std::string(domain::AppAccessInference);
  }
  return {};
}

http::Handler Server::handlerForRoute(const RouteSpec& route) {
  const RouteEntry* e = find_entry(route.Method, route.Path);
  const auto& methods = handler_methods();
  auto it = e ? methods.find(e->handler) : methods.end();
  if (it == methods.end()) {
    std::fprintf(stderr, "missing handler for route %s %s\n", route.Method.c_str(), route.Path.c_str());
    std::abort();
  }
  HandlerMethod method = it->second;
  // The router lives inside the server, so the handler may refer to it plainly.
  Server* self = this;
  if (method == &Server::notImplemented) {
    // A family held outside the server may bind this name later; until then
    // the route answers 501.
    auto& slot = familyHandlers_[e->handler];
    if (!slot) slot = std::make_shared<FamilyHandlerSlot>();
    return [self, slot = slot](http::ResponseWriter& w, http::Request& r) {
      std::shared_ptr<const http::Handler> bound = slot->load();
      if (bound) {
        (*bound)(w, r);
      } else {
        self->notImplemented(w, r);
      }
    };
  }
  return [self, method](http::ResponseWriter& w, http::Request& r) { (self->*method)(w, r); };
}

bool Server::bindFamilyHandler(std::string_view handler_name, http::Handler handler) {
  auto it = familyHandlers_.find(handler_name);
  if (it == familyHandlers_.end() || !handler) return false;
  it->second->store(std::make_shared<const http::Handler>(std::move(handler)));
  return true;
}

void Server::registerRoutes() {
  for (const RouteSpec& route : routeSpecs()) {
    http::Handler h = handlerForRoute(route);
    if (route.HalyxTokenRequired) h = requireAuth(std::move(h), route.TokenAccess, routeAppAccess(route));
    auto st = mux_.handle(route.Method + " " + route.Path, std::move(h));
    if (!st) {
      std::fprintf(stderr, "register route %s %s: %s\n", route.Method.c_str(), route.Path.c_str(),
                   st.error().message().c_str());
      std::abort();
    }
  }
}

// ---- the frame's own routes

void Server::health(http::ResponseWriter& w, http::Request&) {
  writeJSONText(w, 200, R"({"status":"ok"})");
}

void Server::version(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, version::Get()); }

void Server::notImplemented(http::ResponseWriter& w, http::Request& r) {
  writeAPIError(w, &r, 501, "NOT_IMPLEMENTED", "This Quav Halyx Runtime does not offer that operation yet.");
}

void Server::closeMCPSession(http::ResponseWriter& w, http::Request&) { w.write_header(204); }

// ---- inference endpoints: every one runs the shared gateway routine with
// its endpoint family

void Server::handleResponseRouteRequest(http::ResponseWriter& w, http::Request& r, std::string_view method,
                                        std::string_view suffix, bool delete_route_on_success) {
  responseRoutes_->handle(w, r, method, suffix, delete_route_on_success);
}

void Server::chatCompletions(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.chat_completions", "");
}
void Server::embeddings(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.embeddings", "");
}
void Server::audioSpeech(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.audio_speech", "");
}
void Server::systemOne(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "evaluation.systemone", "");
}
void Server::rerank(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "rerank.documents", "");
}
void Server::responses(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.responses", "");
}
void Server::responsesInputTokens(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.responses", "/responses/input_tokens");
}
void Server::responsesCompact(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "openai.responses", "/responses/compact");
}
void Server::messages(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "anthropic.messages", "");
}
void Server::messagesCountTokens(http::ResponseWriter& w, http::Request& r) {
  handleGatewayRequestWithUpstreamPath(w, r, "anthropic.messages", "/messages/count_tokens");
}
void Server::getResponse(http::ResponseWriter& w, http::Request& r) {
  handleResponseRouteRequest(w, r, "GET", "", false);
}
void Server::deleteResponse(http::ResponseWriter& w, http::Request& r) {
  handleResponseRouteRequest(w, r, "DELETE", "", true);
}
void Server::listResponseInputItems(http::ResponseWriter& w, http::Request& r) {
  handleResponseRouteRequest(w, r, "GET", "/input_items", false);
}
void Server::cancelResponse(http::ResponseWriter& w, http::Request& r) {
  handleResponseRouteRequest(w, r, "POST", "/cancel", false);
}

}  // namespace halyx::httpapi
