// Operational records: the runtimes the service supervises, background jobs,
// client tokens, the audit log, the local settings row, stored-response routes
// and connected applications, with their value lists, limits and rules.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/audit_actions.h"
#include "internal/domain/catalog.h"
#include "internal/domain/data_protection.h"
#include "internal/domain/tool_access.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- value lists

// Set by runtime supervision and its status probes.
using ServiceState = std::string;
inline constexpr std::string_view ServiceStateRunning = "running";
inline constexpr std::string_view ServiceStateStopped = "stopped";
inline constexpr std::string_view ServiceStateUnknown = "unknown";

// The last three are terminal.
using JobState = std::string;
inline constexpr std::string_view JobStateQueued = "queued";
inline constexpr std::string_view JobStateRunning = "running";
inline constexpr std::string_view JobStateSucceeded = "succeeded";
inline constexpr std::string_view JobStateFailed = "failed";
inline constexpr std::string_view JobStateCancelled = "cancelled";

// An empty role counts as "admin".
using TokenRole = std::string;
inline constexpr std::string_view TokenRoleAdmin = "admin";
inline constexpr std::string_view TokenRoleApp = "app";
inline constexpr std::string_view TokenRoleNode = "node";
inline constexpr std::string_view TokenRoleInternal = "internal";
inline constexpr std::string_view TokenRoleReporter = "reporter";
inline constexpr std::string_view TokenRoleInference = "inference";

// What a connected app or app token may use.
using AppAccess = std::string;
inline constexpr std::string_view AppAccessInference = "inference";
inline constexpr std::string_view AppAccessWeb = "web";
inline constexpr std::string_view AppAccessTools = "tools";

// "expired" is reported, never stored (ConnectedApp::EffectiveStatus).
using ConnectedAppStatus = std::string;
inline constexpr std::string_view ConnectedAppStatusPending = "pending";
inline constexpr std::string_view ConnectedAppStatusApproved = "approved";
inline constexpr std::string_view ConnectedAppStatusDenied = "denied";
inline constexpr std::string_view ConnectedAppStatusRevoked = "revoked";
inline constexpr std::string_view ConnectedAppStatusExpired = "expired";

// Who revoked an app.
using ConnectedAppRevoker = std::string;
inline constexpr std::string_view ConnectedAppRevokerAdmin = "admin";
inline constexpr std::string_view ConnectedAppRevokerApp = "app";

using ConnectedAppHealthStatus = std::string;
inline constexpr std::string_view ConnectedAppHealthOK = "ok";
inline constexpr std::string_view ConnectedAppHealthDegraded = "degraded";
inline constexpr std::string_view ConnectedAppHealthError = "error";

using AuditActorType = std::string;
// A caller authenticated by a local token; the actor id is the token's id.
inline constexpr std::string_view AuditActorLocalToken = "local_token";
// The service itself.
inline constexpr std::string_view AuditActorSystem = "system";

using AuditResourceType = std::string;
inline constexpr std::string_view AuditResourceJob = "job";
inline constexpr std::string_view AuditResourceGauge = "gauge";
inline constexpr std::string_view AuditResourceModel = "model";
inline constexpr std::string_view AuditResourceToken = "token";
inline constexpr std::string_view AuditResourceAccess = "access";
inline constexpr std::string_view AuditResourcePreset = "preset";
inline constexpr std::string_view AuditResourceService = "service";
inline constexpr std::string_view AuditResourceProvider = "provider";
inline constexpr std::string_view AuditResourceSettings = "settings";
inline constexpr std::string_view AuditResourceRoutePack = "route_pack";
inline constexpr std::string_view AuditResourceSmartRoute = "smart_route";
inline constexpr std::string_view AuditResourceToolProfile = "tool_profile";
inline constexpr std::string_view AuditResourceConnectedApp = "connected_app";
inline constexpr std::string_view AuditResourceImageGallery = "image_gallery";
inline constexpr std::string_view AuditResourceInferenceNode = "inference_node";
inline constexpr std::string_view AuditResourceInferencePool = "inference_pool";
inline constexpr std::string_view AuditResourceDataProtection = "data_protection";
inline constexpr std::string_view AuditResourcePairingRequest = "pairing_request";
inline constexpr std::string_view AuditResourceSearchProvider = "search_provider";
inline constexpr std::string_view AuditResourceToolIntegration = "tool_integration";
inline constexpr std::string_view AuditResourceCentralAnalytics = "central_analytics";
inline constexpr std::string_view AuditResourceAdminGuardPolicy = "admin_guard_policy";
inline constexpr std::string_view AuditResourceInferenceDestination = "inference_destination";
// Every resource type an audit event may name.
inline constexpr std::array<std::string_view, 23> AuditResourceTypes = {
    AuditResourceJob,           AuditResourceGauge,            AuditResourceModel,
    AuditResourceToken,         AuditResourceAccess,           AuditResourcePreset,
    AuditResourceService,       AuditResourceProvider,         AuditResourceSettings,
    AuditResourceRoutePack,     AuditResourceSmartRoute,       AuditResourceToolProfile,
    AuditResourceConnectedApp,  AuditResourceImageGallery,     AuditResourceInferenceNode,
    AuditResourceInferencePool, AuditResourceDataProtection,   AuditResourcePairingRequest,
    AuditResourceSearchProvider, AuditResourceToolIntegration, AuditResourceCentralAnalytics,
    AuditResourceAdminGuardPolicy, AuditResourceInferenceDestination,
};
// True exactly when type is one of AuditResourceTypes (no trimming, no case folding).
bool IsValidAuditResourceType(std::string_view type);

// ---- limits, retention and timing

// Terminal jobs always kept, newest first.
inline constexpr int64_t JobHistoryKeepLatest = 200;
// Older terminal jobs may be dropped after this many days.
inline constexpr int64_t JobHistoryRetentionDays = 30;
inline constexpr int64_t AuditRetentionDays = 3650;
// Tool approvals older than this expire.
inline constexpr std::chrono::minutes ToolApprovalTTL{10};

inline constexpr int64_t MaxTokenLabels = 16;
inline constexpr int64_t MaxTokenLabelLength = 32;
inline constexpr int64_t MaxTokenConcurrentRequests = 1024;
inline constexpr int64_t MaxTokenPendingRequests = 4096;
inline constexpr int64_t MaxTokenDailyLimit = 1'000'000'000;
inline constexpr int64_t MaxTokenMonthlyLimit = 30'000'000'000;

inline constexpr int64_t DefaultUsageRetentionDays = 365;
inline constexpr int64_t MaxUsageRetentionDays = 3650;
inline constexpr int64_t DefaultGaugeRetentionDays = 365;
inline constexpr int64_t MaxGaugeRetentionDays = 3650;
inline constexpr int64_t DefaultInferenceTraceRetentionDays = 7;
inline constexpr int64_t MaxInferenceTraceRetentionDays = 30;
inline constexpr int64_t DefaultCentralAnalyticsRetentionDays = 365;
inline constexpr int64_t MaxCentralAnalyticsRetentionDays = 3650;
inline constexpr double MaxCentralAnalyticsMonthlyBudgetUSD = 100'000'000;

inline constexpr int64_t DefaultQueueMaxWaitSeconds = 120;
inline constexpr int64_t MinQueueMaxWaitSeconds = 10;
inline constexpr int64_t MaxQueueMaxWaitSeconds = 600;

inline constexpr std::chrono::minutes AppPairingTTL{15};
inline constexpr std::chrono::seconds AppPairingPollInterval{5};
inline constexpr std::chrono::hours AppCredentialTTL{30 * 24};
inline constexpr std::chrono::hours AppCredentialRotateAfter{24};
inline constexpr std::chrono::minutes AppCredentialRotationGrace{10};
inline constexpr std::chrono::minutes AppOnlineWindow{3};
inline constexpr int64_t MaxPendingAppPairings = 20;

// ---- services and jobs

// One runtime of the runtime catalogue as the service supervises it.
struct Service {
  std::string ID;
  std::string Name;
  ProviderKind Kind;
  ServiceState State;
  // Where the runtime listens.
  std::string BaseURL;
  // The service starts and stops the process itself.
  bool Managed = false;
  bool Enabled = false;
  // Process and install facts kept by runtime supervision.
  boost::json::object Metadata;

  friend bool operator==(const Service&, const Service&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("id", &Service::ID), field("name", &Service::Name), field("kind", &Service::Kind),
                           field("state", &Service::State), field("baseUrl", &Service::BaseURL, omitempty),
                           field("managed", &Service::Managed), field("enabled", &Service::Enabled),
                           field("metadata", &Service::Metadata, omitempty));
  }
};
HALYX_JSON_CODEC(Service);

// The CPU share and resident memory of a running runtime's process.
struct RuntimeProcessMetrics {
  double CPUUtilizationPercent = 0;
  uint64_t MemoryResidentBytes = 0;

  friend bool operator==(const RuntimeProcessMetrics&, const RuntimeProcessMetrics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("cpuUtilizationPercent", &RuntimeProcessMetrics::CPUUtilizationPercent),
                           field("memoryResidentBytes", &RuntimeProcessMetrics::MemoryResidentBytes));
  }
};

// What a runtime's on-disk cache holds and what its settings allow.
struct RuntimeCacheMetrics {
  std::string Kind;
  uint64_t DiskUsedBytes = 0;
  std::optional<uint64_t> DiskLimitBytes;
  std::optional<uint64_t> MemoryLimitBytes;
  int64_t EntryCount = 0;

  friend bool operator==(const RuntimeCacheMetrics&, const RuntimeCacheMetrics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = RuntimeCacheMetrics;
    return std::make_tuple(field("kind", &M::Kind), field("diskUsedBytes", &M::DiskUsedBytes),
                           field("diskLimitBytes", &M::DiskLimitBytes, omitempty),
                           field("memoryLimitBytes", &M::MemoryLimitBytes, omitempty),
                           field("entryCount", &M::EntryCount));
  }
};

// One installed version of a managed runtime, as runtime installation lists
// it under the runtime directory.
struct ManagedRuntimeVersion {
  std::string RuntimeID;
  // The version directory's name (the storage version).
  std::string RuntimeVersion;
  // From the metadata file: its release version, else its runtime version;
  // empty when the file is missing or does not read.
  std::string ReleaseVersion;
  std::string Backend;
  bool Active = false;

  friend bool operator==(const ManagedRuntimeVersion&, const ManagedRuntimeVersion&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using V = ManagedRuntimeVersion;
    return std::make_tuple(field("serviceId", &V::RuntimeID), field("runtimeVersion", &V::RuntimeVersion),
                           field("releaseVersion", &V::ReleaseVersion, omitempty),
                           field("backend", &V::Backend, omitempty), field("active", &V::Active));
  }
};
HALYX_JSON_CODEC(ManagedRuntimeVersion);

// One background job.
struct Job {
  std::string ID;
  // What the job does, such as "runtime.install".
  std::string Kind;
  JobState State;
  // 0 to 100.
  int64_t Progress = 0;
  // Stage, error code and message and kind-specific facts; "finishedAt" marks
  // when a terminal job ended.
  boost::json::object Metadata;

  friend bool operator==(const Job&, const Job&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &Job::ID), field("kind", &Job::Kind), field("state", &Job::State),
                           field("progress", &Job::Progress), field("metadata", &Job::Metadata, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(Job);

// ---- tokens

// Limits of a client token; 0 means no limit.
struct TokenLimits {
  int64_t MaxConcurrentRequests = 0;
  int64_t MaxPendingRequests = 0;
  int64_t DailyTokenLimit = 0;
  int64_t MonthlyTokenLimit = 0;

  friend bool operator==(const TokenLimits&, const TokenLimits&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using L = TokenLimits;
    return std::make_tuple(field("maxConcurrentRequests", &L::MaxConcurrentRequests),
                           field("maxPendingRequests", &L::MaxPendingRequests),
                           field("dailyTokenLimit", &L::DailyTokenLimit),
                           field("monthlyTokenLimit", &L::MonthlyTokenLimit));
  }
};
HALYX_JSON_CODEC(TokenLimits);

// A client token of the local API. The token text is shown once when the
// token is made and never stored; the record keeps its hash and a visible prefix.
struct Token {
  std::string ID;
  std::string Name;
  domain::Scope Scope;
  TokenRole Role;
  TokenLimits Limits;
  // Model ids or aliases the token may call; empty means any.
  std::vector<std::string> AllowedModels;
  std::vector<ToolAccessRule> ToolAccess;
  // Tool profile that supplies the tool access.
  std::string ToolProfileID;
  std::vector<std::string> Labels;
  // The connected app the token belongs to.
  std::string AppID;
  std::vector<domain::AppAccess> AppAccess;
  std::optional<timex::Time> ExpiresAt;
  // The first characters of the token text.
  std::string TokenPrefix;
  // Lowercase hex SHA-256 of the token text; never in JSON.
  std::string Hash;
  timex::Time CreatedAt;
  std::optional<timex::Time> LastUsedAt;

  friend bool operator==(const Token&, const Token&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(
        field("id", &Token::ID), field("name", &Token::Name), field("scope", &Token::Scope),
        field("role", &Token::Role), field("limits", &Token::Limits),
        field("allowedModels", &Token::AllowedModels, omitempty), field("toolAccess", &Token::ToolAccess, omitempty),
        field("toolProfileId", &Token::ToolProfileID, omitempty), field("labels", &Token::Labels, omitempty),
        field("appId", &Token::AppID, omitempty), field("appAccess", &Token::AppAccess, omitempty),
        field("expiresAt", &Token::ExpiresAt, omitempty), field("tokenPrefix", &Token::TokenPrefix),
        field("createdAt", &Token::CreatedAt), field("lastUsedAt", &Token::LastUsedAt, omitempty));
  }
};
HALYX_JSON_CODEC(Token);

// A token label: 1 to MaxTokenLabelLength bytes of lowercase ASCII letters,
// digits, ".", "_" and "-", starting with a letter or digit.
bool ValidTokenLabel(std::string_view label);

// ---- audit log

// One row of the audit log.
struct AuditEvent {
  std::string ID;
  AuditAction Action;
  AuditResourceType ResourceType;
  std::string ResourceID;
  AuditActorType ActorType;
  std::string ActorID;
  // Request id of the HTTP request that caused the event.
  std::string RequestID;
  timex::Time CreatedAt;
  // Action-specific facts.
  boost::json::object Metadata;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = AuditEvent;
    return std::make_tuple(field("id", &E::ID), field("action", &E::Action), field("resourceType", &E::ResourceType),
                           field("resourceId", &E::ResourceID, omitempty), field("actorType", &E::ActorType),
                           field("actorId", &E::ActorID, omitempty), field("requestId", &E::RequestID, omitempty),
                           field("createdAt", &E::CreatedAt), field("metadata", &E::Metadata, omitempty));
  }
};
HALYX_JSON_CODEC(AuditEvent);

// A query of the audit log. Each text matches exactly when not empty; a zero
// time leaves that side open; a Limit of 0 or less is no limit.
struct AuditEventFilter {
  AuditResourceType ResourceType;
  std::string ResourceID;
  AuditAction Action;
  AuditActorType ActorType;
  std::string ActorID;
  std::string RequestID;
  timex::Time CreatedAfter;
  timex::Time CreatedBefore;
  int64_t Limit = 0;

  friend bool operator==(const AuditEventFilter&, const AuditEventFilter&) = default;
};

// ---- settings

// Every numeric field: 0 means automatic; every text field: empty means automatic.
struct OllamaRuntimeTuning {
  int64_t ContextLength = 0;
  int64_t ParallelRequests = 0;
  int64_t MaxLoadedModels = 0;
  int64_t MaxQueue = 0;
  int64_t KeepAliveMinutes = 0;
  // "enabled" or "disabled".
  std::string FlashAttention;
  std::string KVCacheType;
  bool SchedSpread = false;
  bool DisableThinking = false;

  friend bool operator==(const OllamaRuntimeTuning&, const OllamaRuntimeTuning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = OllamaRuntimeTuning;
    return std::make_tuple(field("contextLength", &T::ContextLength), field("parallelRequests", &T::ParallelRequests),
                           field("maxLoadedModels", &T::MaxLoadedModels), field("maxQueue", &T::MaxQueue),
                           field("keepAliveMinutes", &T::KeepAliveMinutes),
                           field("flashAttention", &T::FlashAttention), field("kvCacheType", &T::KVCacheType),
                           field("schedSpread", &T::SchedSpread), field("disableThinking", &T::DisableThinking));
  }
};
HALYX_JSON_CODEC(OllamaRuntimeTuning);

struct LlamaCppRuntimeTuning {
  int64_t ContextLength = 0;
  int64_t ParallelRequests = 0;
  int64_t Threads = 0;
  int64_t BatchSize = 0;
  int64_t MicroBatchSize = 0;
  // "on" or "off".
  std::string FlashAttention;
  std::string CacheTypeK;
  std::string CacheTypeV;
  // "enabled" or "disabled".
  std::string UseMmap;
  bool UseMlock = false;
  int64_t GPULayers = 0;
  // "enabled" or "disabled"; read as "enabled" when empty.
  std::string GPUOffload;

  friend bool operator==(const LlamaCppRuntimeTuning&, const LlamaCppRuntimeTuning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = LlamaCppRuntimeTuning;
    return std::make_tuple(field("contextLength", &T::ContextLength), field("parallelRequests", &T::ParallelRequests),
                           field("threads", &T::Threads), field("batchSize", &T::BatchSize),
                           field("microBatchSize", &T::MicroBatchSize), field("flashAttention", &T::FlashAttention),
                           field("cacheTypeK", &T::CacheTypeK), field("cacheTypeV", &T::CacheTypeV),
                           field("useMmap", &T::UseMmap), field("useMlock", &T::UseMlock),
                           field("gpuLayers", &T::GPULayers), field("gpuOffload", &T::GPUOffload));
  }
};
HALYX_JSON_CODEC(LlamaCppRuntimeTuning);

struct MLXRuntimeTuning {
  // 0 means automatic.
  int64_t ParallelRequests = 0;
  // A retired switch; read as false.
  bool SmartConcurrency = false;
  int64_t ContextLength = 0;
  std::string KVQuantization;

  friend bool operator==(const MLXRuntimeTuning&, const MLXRuntimeTuning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = MLXRuntimeTuning;
    return std::make_tuple(field("parallelRequests", &T::ParallelRequests),
                           field("smartConcurrency", &T::SmartConcurrency, jsonx::omitempty),
                           field("contextLength", &T::ContextLength), field("kvQuantization", &T::KVQuantization));
  }
};
HALYX_JSON_CODEC(MLXRuntimeTuning);

struct QueueTuning {
  // 0 = automatic (DefaultQueueMaxWaitSeconds); accepted MinQueueMaxWaitSeconds
  // to MaxQueueMaxWaitSeconds.
  int64_t MaxWaitSeconds = 0;

  // How long a request may wait in the queue: the value in seconds, or the
  // default when it is 0 or negative.
  timex::Duration MaxWait() const;

  friend bool operator==(const QueueTuning&, const QueueTuning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("maxWaitSeconds", &QueueTuning::MaxWaitSeconds));
  }
};
HALYX_JSON_CODEC(QueueTuning);

// Per-runtime tuning of the settings row; runtime supervision gives the values
// their meaning.
struct RuntimeTuningSettings {
  OllamaRuntimeTuning Ollama;
  LlamaCppRuntimeTuning LlamaCpp;
  MLXRuntimeTuning MLX;
  QueueTuning Queue;

  // The record as readers see it: an empty llama.cpp GPU offload reads as
  // "enabled" and MLX smart concurrency as false. The stored record keeps
  // what was written.
  RuntimeTuningSettings Normalized() const;

  friend bool operator==(const RuntimeTuningSettings&, const RuntimeTuningSettings&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = RuntimeTuningSettings;
    return std::make_tuple(field("ollama", &T::Ollama), field("llamacpp", &T::LlamaCpp), field("mlx", &T::MLX),
                           field("queue", &T::Queue));
  }
};
HALYX_JSON_CODEC(RuntimeTuningSettings);

// The one row of local settings that overrides the configuration. It is never
// sent as JSON itself. The flags ending in "Set" tell an explicit local choice
// from a default.
struct SettingsOverride {
  // Host the HTTP server binds at the next start.
  std::string BindHost;
  std::vector<std::string> CORSAllowedOrigins;
  // The origins list overrides the configured one.
  bool CORSAllowedOriginsSet = false;
  std::string ModelsDirectory;
  RuntimeTuningSettings RuntimeTuning;
  bool GatewayRequestLoggingEnabled = false;
  bool GatewayRequestLoggingSet = false;
  bool NotificationsSuppressed = false;
  bool UsageTrackingDisabled = false;
  bool UsageTrackingSet = false;
  int64_t UsageRetentionDays = 0;
  bool UsageTaskTaggingDisabled = false;
  bool PromptCacheAutoBreakpointsDisabled = false;
  bool GaugeEnabled = false;
  bool GaugeEnabledSet = false;
  int64_t GaugeRetentionDays = 0;
  int64_t InferenceTraceRetentionDays = 0;
  // The retention value is given (otherwise the default is stored).
  bool InferenceTraceRetentionDaysSet = false;
  std::optional<domain::DataProtectionPolicy> DataProtectionPolicy;
  // 32 random bytes as 64 lowercase hex characters; empty until data
  // protection first needs it. A secret: never logged or sent.
  std::string DataProtectionPseudonymSecret;
  // This machine collects fleet analytics.
  bool CentralAnalyticsCollectorEnabled = false;
  int64_t CentralAnalyticsRetentionDays = 0;
  double CentralAnalyticsMonthlyBudgetUSD = 0;
  // Default model of decision presets.
  std::string DecisionDefaultModelID;
  bool BenchmarkSharingEnabled = false;

  friend bool operator==(const SettingsOverride&, const SettingsOverride&) = default;
};

// ---- stored responses

// Which provider and model produced a stored response, so that later calls
// naming that response reach the same provider and model.
struct ResponseRoute {
  // The response id.
  std::string ID;
  std::string ProviderID;
  std::string ModelID;
  timex::Time CreatedAt;
  boost::json::object Metadata;

  friend bool operator==(const ResponseRoute&, const ResponseRoute&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &ResponseRoute::ID), field("providerId", &ResponseRoute::ProviderID),
                           field("modelId", &ResponseRoute::ModelID), field("createdAt", &ResponseRoute::CreatedAt),
                           field("metadata", &ResponseRoute::Metadata, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(ResponseRoute);

// ---- connected apps

// The health an app reports with its heartbeat.
struct ConnectedAppReportedHealth {
  ConnectedAppHealthStatus Status;
  std::string Version;
  timex::Time CheckedAt;

  friend bool operator==(const ConnectedAppReportedHealth&, const ConnectedAppReportedHealth&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using H = ConnectedAppReportedHealth;
    return std::make_tuple(field("status", &H::Status), field("version", &H::Version, jsonx::omitempty),
                           field("checkedAt", &H::CheckedAt));
  }
};
HALYX_JSON_CODEC(ConnectedAppReportedHealth);

// An application on another machine or process that asked for access by
// pairing, an invite or an account.
struct ConnectedApp {
  std::string ID;
  // The app's own id.
  std::string ClientID;
  std::string Name;
  std::string InstanceURL;
  std::string InstanceID;
  std::string Version;
  // The stored status; see EffectiveStatus.
  ConnectedAppStatus Status;
  std::vector<AppAccess> RequestedAccess;
  std::vector<AppAccess> GrantedAccess;
  std::vector<std::string> AllowedModels;
  std::vector<ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
  // Pairing code.
  std::string UserCode;
  bool ViaInvite = false;
  bool ViaAccount = false;
  // Hash of the app's poll secret; unique; never in JSON.
  std::string PollSecretHash;
  timex::Time PairingExpiresAt;
  timex::Time CreatedAt;
  std::optional<timex::Time> ApprovedAt;
  std::optional<timex::Time> CollectedAt;
  std::optional<timex::Time> RevokedAt;
  ConnectedAppRevoker RevokedBy;
  std::optional<timex::Time> LastSeenAt;
  std::optional<ConnectedAppReportedHealth> ReportedHealth;

  // "expired" for a pending app whose pairing expiry is not after now;
  // otherwise the stored status.
  ConnectedAppStatus EffectiveStatus(timex::Time now) const;
  // Whether access was granted (exact match; requested is not enough).
  bool HasAccess(std::string_view access) const;

  friend bool operator==(const ConnectedApp&, const ConnectedApp&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = ConnectedApp;
    return std::make_tuple(
        field("id", &A::ID), field("clientId", &A::ClientID), field("name", &A::Name),
        field("instanceUrl", &A::InstanceURL), field("instanceId", &A::InstanceID, omitempty),
        field("version", &A::Version, omitempty), field("status", &A::Status),
        field("requestedAccess", &A::RequestedAccess), field("grantedAccess", &A::GrantedAccess, omitempty),
        field("allowedModels", &A::AllowedModels, omitempty), field("toolAccess", &A::ToolAccess, omitempty),
        field("toolProfileId", &A::ToolProfileID, omitempty), field("userCode", &A::UserCode, omitempty),
        field("viaInvite", &A::ViaInvite, omitempty), field("viaAccount", &A::ViaAccount, omitempty),
        field("pairingExpiresAt", &A::PairingExpiresAt), field("createdAt", &A::CreatedAt),
        field("approvedAt", &A::ApprovedAt, omitempty), field("collectedAt", &A::CollectedAt, omitempty),
        field("revokedAt", &A::RevokedAt, omitempty), field("revokedBy", &A::RevokedBy, omitempty),
        field("lastSeenAt", &A::LastSeenAt, omitempty), field("reportedHealth", &A::ReportedHealth, omitempty));
  }
};
HALYX_JSON_CODEC(ConnectedApp);

}  // namespace halyx::domain
