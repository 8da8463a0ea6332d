// The records the settings routes answer with: the settings document and the
// status of the managed-settings policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/operational.h"
#include "internal/jsonx/jsonx.h"
#include "internal/managedsettings/managedsettings.h"

namespace halyx::settingsapi {

// What automatic tuning values resolve to on this machine.
struct RuntimeTuningAuto {
  uint64_t GPUMemoryBytes = 0;
  std::string GPUMemorySource;
  int64_t MLXParallelRequests = 0;
  int64_t OllamaParallelRequests = 0;
  int64_t LlamaCppParallelRequests = 0;
  uint64_t MLXMemoryCeilingBytes = 0;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = RuntimeTuningAuto;
    return std::make_tuple(field("gpuMemoryBytes", &T::GPUMemoryBytes, omitempty),
                           field("gpuMemorySource", &T::GPUMemorySource),
                           field("mlxParallelRequests", &T::MLXParallelRequests),
                           field("ollamaParallelRequests", &T::OllamaParallelRequests),
                           field("llamaCppParallelRequests", &T::LlamaCppParallelRequests),
                           field("mlxMemoryCeilingBytes", &T::MLXMemoryCeilingBytes, omitempty));
  }
};

struct SettingsBind {
  std::string Host;
  int64_t Port = 0;
  bool NetworkExposed = false;
  std::string AdvertiseURL;
  // The bind host of the row in force when it differs from the running one.
  std::string PendingHost;
  std::optional<bool> PendingNetworkExposed;
  bool RestartRequired = false;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = SettingsBind;
    return std::make_tuple(field("host", &T::Host), field("port", &T::Port),
                           field("networkExposed", &T::NetworkExposed),
                           field("advertiseUrl", &T::AdvertiseURL, omitempty),
                           field("pendingHost", &T::PendingHost, omitempty),
                           field("pendingNetworkExposed", &T::PendingNetworkExposed, omitempty),
                           field("restartRequired", &T::RestartRequired, omitempty));
  }
};

struct SettingsCORS {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &SettingsCORS::Enabled),
                           jsonx::field("allowedOrigins", &SettingsCORS::AllowedOrigins));
  }
};

struct SettingsRuntime {
  bool ManagedRootConfigured = false;
  bool ModelCacheConfigured = false;
  std::string ModelsDirectory;
  std::string InstallPolicy;
  bool PathBasedInstallEnabled = false;
  bool DownloadedInstallsEnabled = false;
  bool ManagedVersionListingEnabled = false;
  domain::RuntimeTuningSettings Tuning;
  RuntimeTuningAuto TuningAuto;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = SettingsRuntime;
    return std::make_tuple(field("managedRootConfigured", &T::ManagedRootConfigured),
                           field("modelCacheConfigured", &T::ModelCacheConfigured),
                           field("modelsDirectory", &T::ModelsDirectory), field("installPolicy", &T::InstallPolicy),
                           field("pathBasedInstallEnabled", &T::PathBasedInstallEnabled),
                           field("downloadedInstallsEnabled", &T::DownloadedInstallsEnabled),
                           field("managedVersionListingEnabled", &T::ManagedVersionListingEnabled),
                           field("tuning", &T::Tuning), field("tuningAuto", &T::TuningAuto));
  }
};

struct SettingsDiagnostics {
  bool GatewayRequestLoggingEnabled = false;
  bool NotificationsSuppressed = false;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(
        jsonx::field("gatewayRequestLoggingEnabled", &SettingsDiagnostics::GatewayRequestLoggingEnabled),
        jsonx::field("notificationsSuppressed", &SettingsDiagnostics::NotificationsSuppressed));
  }
};

struct SettingsUsage {
  bool TrackingEnabled = true;
  int64_t RetentionDays = 0;
  bool TaskTagging = true;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("trackingEnabled", &SettingsUsage::TrackingEnabled),
                           jsonx::field("retentionDays", &SettingsUsage::RetentionDays),
                           jsonx::field("taskTagging", &SettingsUsage::TaskTagging));
  }
};

struct SettingsGauge {
  bool Enabled = false;
  int64_t RetentionDays = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &SettingsGauge::Enabled),
                           jsonx::field("retentionDays", &SettingsGauge::RetentionDays));
  }
};

struct SettingsInferenceNetwork {
  int64_t TraceRetentionDays = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("traceRetentionDays", &SettingsInferenceNetwork::TraceRetentionDays));
  }
};

struct SettingsPromptCache {
  bool AutoBreakpoints = true;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("autoBreakpoints", &SettingsPromptCache::AutoBreakpoints));
  }
};

struct SettingsCentralAnalytics {
  bool CollectorEnabled = false;
  int64_t RetentionDays = 0;
  double MonthlyBudgetUSD = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("collectorEnabled", &SettingsCentralAnalytics::CollectorEnabled),
                           jsonx::field("retentionDays", &SettingsCentralAnalytics::RetentionDays),
                           jsonx::field("monthlyBudgetUsd", &SettingsCentralAnalytics::MonthlyBudgetUSD));
  }
};

struct SettingsBenchmarks {
  bool SharingEnabled = false;
  bool Available = false;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("sharingEnabled", &SettingsBenchmarks::SharingEnabled),
                           jsonx::field("available", &SettingsBenchmarks::Available));
  }
};

// Present while a managed-settings policy is in effect.
struct SettingsManagement {
  std::string OrganizationID;
  std::string TeamID;
  int64_t PolicyVersion = 0;
  std::string ExpiresAt;
  // Setting name to "DEFAULT" or "ENFORCED".
  std::map<std::string, std::string> Modes;
  managedsettings::Values Defaults;
  managedsettings::Values Enforced;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = SettingsManagement;
    return std::make_tuple(field("organizationId", &T::OrganizationID), field("teamId", &T::TeamID),
                           field("policyVersion", &T::PolicyVersion), field("expiresAt", &T::ExpiresAt),
                           field("modes", &T::Modes), field("defaults", &T::Defaults),
                           field("enforced", &T::Enforced));
  }
};

// The settings document.
struct Settings {
  std::string Object = "quav.halyx.settings";
  SettingsBind Bind;
  SettingsCORS CORS;
  SettingsRuntime Runtime;
  SettingsDiagnostics Diagnostics;
  SettingsUsage Usage;
  SettingsGauge Gauge;
  SettingsInferenceNetwork InferenceNetwork;
  SettingsPromptCache PromptCache;
  SettingsCentralAnalytics CentralAnalytics;
  SettingsBenchmarks Benchmarks;
  std::optional<SettingsManagement> Management;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = Settings;
    return std::make_tuple(field("object", &T::Object), field("bind", &T::Bind), field("cors", &T::CORS),
                           field("runtime", &T::Runtime), field("diagnostics", &T::Diagnostics),
                           field("usage", &T::Usage), field("gauge", &T::Gauge),
                           field("inferenceNetwork", &T::InferenceNetwork), field("promptCache", &T::PromptCache),
                           field("centralAnalytics", &T::CentralAnalytics), field("benchmarks", &T::Benchmarks),
                           field("management", &T::Management, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(Settings);

// Per managed setting the policy names, "DEFAULT" or "ENFORCED"; "tools" is
// "ENFORCED" when the policy carries tool controls.
std::map<std::string, std::string> managedSettingsModes(const managedsettings::Policy& policy);

// The status of the managed-settings policy.
struct ManagedSettingsPolicyStatus {
  std::string Object = "quav.halyx.managed_settings_policy_status";
  // "NOT_CONFIGURED", "CURRENT" or "INVALID".
  std::string State = "NOT_CONFIGURED";
  std::string OrganizationID;
  std::string TeamID;
  int64_t PolicyVersion = 0;
  std::string ExpiresAt;
  std::map<std::string, std::string> Modes;
  bool RestartRequired = false;
  std::string Problem;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ManagedSettingsPolicyStatus;
    return std::make_tuple(field("object", &T::Object), field("state", &T::State),
                           field("organizationId", &T::OrganizationID, omitempty),
                           field("teamId", &T::TeamID, omitempty), field("policyVersion", &T::PolicyVersion, omitempty),
                           field("expiresAt", &T::ExpiresAt, omitempty), field("modes", &T::Modes, omitempty),
                           field("restartRequired", &T::RestartRequired, omitempty),
                           field("problem", &T::Problem, omitempty));
  }
};
HALYX_JSON_CODEC(ManagedSettingsPolicyStatus);

}  // namespace halyx::settingsapi
