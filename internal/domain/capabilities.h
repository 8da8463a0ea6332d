// The service capability document: what this service offers a client, in one
// JSON object (endpoint families, provider kinds with what each supports,
// actions, registry sources, scopes, preset parameter values, local
// image-model bundles and the feature surfaces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

using CentralAnalyticsRole = std::string;
inline constexpr std::string_view CentralAnalyticsRoleCollector = "collector";
inline constexpr std::string_view CentralAnalyticsRoleSatellite = "satellite";
inline constexpr std::string_view CentralAnalyticsRoleUnconfigured = "unconfigured";

struct EndpointRouteCapability {
  std::string ID;
  std::string Method;
  std::string Path;
  bool Streaming = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = EndpointRouteCapability;
    return std::make_tuple(field("id", &T::ID), field("method", &T::Method), field("path", &T::Path),
                           field("streaming", &T::Streaming));
  }
};

struct EndpointFamilyCapability {
  EndpointFamily ID;
  std::string Route;
  bool Streaming = false;
  std::vector<EndpointRouteCapability> Routes;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = EndpointFamilyCapability;
    return std::make_tuple(field("id", &T::ID), field("route", &T::Route), field("streaming", &T::Streaming),
                           field("routes", &T::Routes));
  }
};

struct ProviderKindCapability {
  ProviderKind Kind;
  bool Local = false;
  bool CredentialRequired = false;
  std::string CredentialPolicy;
  std::vector<EndpointFamily> EndpointFamilies;
  std::vector<std::string> ModelActions;
  std::vector<std::string> ServiceActions;
  std::vector<std::string> Platforms;
  std::vector<std::string> AccountProviders;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ProviderKindCapability;
    return std::make_tuple(field("kind", &T::Kind), field("local", &T::Local),
                           field("credentialRequired", &T::CredentialRequired),
                           field("credentialPolicy", &T::CredentialPolicy),
                           field("endpointFamilies", &T::EndpointFamilies), field("modelActions", &T::ModelActions),
                           field("serviceActions", &T::ServiceActions), field("platforms", &T::Platforms, omitempty),
                           field("accountProviders", &T::AccountProviders, omitempty));
  }
};

struct PresetParamCapabilities {
  std::vector<std::string> ThinkingEfforts;
  std::vector<std::string> ThinkingDisplays;
  std::vector<std::string> PromptCacheTTLs;
  std::vector<std::string> ProviderOptionBuckets;
  std::vector<ProviderKind> ThinkingProviderKinds;
  std::vector<ProviderKind> ThinkingEffortProviderKinds;
  std::vector<ProviderKind> PromptCacheProviderKinds;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = PresetParamCapabilities;
    return std::make_tuple(field("thinkingEfforts", &T::ThinkingEfforts),
                           field("thinkingDisplays", &T::ThinkingDisplays),
                           field("promptCacheTtls", &T::PromptCacheTTLs),
                           field("providerOptionBuckets", &T::ProviderOptionBuckets),
                           field("thinkingProviderKinds", &T::ThinkingProviderKinds),
                           field("thinkingEffortProviderKinds", &T::ThinkingEffortProviderKinds),
                           field("promptCacheProviderKinds", &T::PromptCacheProviderKinds));
  }
};

struct FeatureSurface {
  bool Available = false;
  std::string Reason;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("available", &FeatureSurface::Available), field("reason", &FeatureSurface::Reason));
  }
};

struct InferenceNetworkCapability {
  bool Available = false;
  std::string Reason;
  std::vector<std::string> PoolStrategies;
  std::vector<std::string> PoolModes;
  bool ManagedNodes = false;
  bool RawEndpoints = false;
  bool DecisionTraces = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = InferenceNetworkCapability;
    return std::make_tuple(field("available", &T::Available), field("reason", &T::Reason, omitempty),
                           field("poolStrategies", &T::PoolStrategies), field("poolModes", &T::PoolModes),
                           field("managedNodes", &T::ManagedNodes), field("rawEndpoints", &T::RawEndpoints),
                           field("decisionTraces", &T::DecisionTraces));
  }
};

struct CentralAnalyticsCapability {
  FeatureSurface Surface;
  CentralAnalyticsRole Role;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = CentralAnalyticsCapability;
    return std::make_tuple(field("available", &T::Surface, &FeatureSurface::Available),
                           field("reason", &T::Surface, &FeatureSurface::Reason), field("role", &T::Role));
  }
};

struct CapabilitySurfaces {
  bool Settings = false;
  bool AuditEvents = false;
  bool ProviderDiagnostics = false;
  bool ServiceDiagnostics = false;
  bool JobEvents = false;
  bool GatewayStreaming = false;
  bool ToolsGateway = false;
  bool UsageMetrics = false;
  bool LoadedModels = false;
  bool LibraryHealth = false;
  bool DataProtection = false;
  bool RuntimeInstallVersions = false;
  std::optional<InferenceNetworkCapability> InferenceNetwork;
  std::optional<FeatureSurface> Cluster;
  std::optional<CentralAnalyticsCapability> CentralAnalytics;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = CapabilitySurfaces;
    return std::make_tuple(
        field("settings", &T::Settings), field("auditEvents", &T::AuditEvents),
        field("providerDiagnostics", &T::ProviderDiagnostics), field("serviceDiagnostics", &T::ServiceDiagnostics),
        field("jobEvents", &T::JobEvents), field("gatewayStreaming", &T::GatewayStreaming),
        field("toolsGateway", &T::ToolsGateway), field("usageMetrics", &T::UsageMetrics),
        field("loadedModels", &T::LoadedModels), field("libraryHealth", &T::LibraryHealth),
        field("dataProtection", &T::DataProtection),
        field("runtimeInstallVersions", &T::RuntimeInstallVersions, omitempty),
        field("inferenceNetwork", &T::InferenceNetwork, omitempty), field("cluster", &T::Cluster, omitempty),
        field("centralAnalytics", &T::CentralAnalytics, omitempty));
  }
};

struct ImageModelBundle {
  std::string ID;
  std::string ServiceID;
  std::string Name;
  int64_t DownloadBytes = 0;
  std::string LicenseURL;
  bool ResearchOnly = false;
  std::string License;
  bool Edit = false;
  bool Default = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ImageModelBundle;
    return std::make_tuple(field("id", &T::ID), field("serviceId", &T::ServiceID), field("name", &T::Name),
                           field("downloadBytes", &T::DownloadBytes), field("licenseUrl", &T::LicenseURL),
                           field("researchOnly", &T::ResearchOnly), field("license", &T::License, omitempty),
                           field("edit", &T::Edit, omitempty), field("default", &T::Default, omitempty));
  }
};

struct Capabilities {
  std::vector<ImageModelBundle> ImageModels;
  std::string Object;
  std::vector<EndpointFamilyCapability> EndpointFamilies;
  std::vector<ProviderKindCapability> ProviderKinds;
  std::vector<std::string> ProviderActions;
  std::vector<std::string> ServiceActions;
  std::vector<std::string> ModelActions;
  std::vector<std::string> ModelRegistrySources;
  std::vector<std::string> Scopes;
  std::vector<std::string> PresetScopes;
  PresetParamCapabilities PresetParams;
  CapabilitySurfaces Surfaces;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = Capabilities;
    return std::make_tuple(field("imageModels", &T::ImageModels, omitempty), field("object", &T::Object),
                           field("endpointFamilies", &T::EndpointFamilies), field("providerKinds", &T::ProviderKinds),
                           field("providerActions", &T::ProviderActions), field("serviceActions", &T::ServiceActions),
                           field("modelActions", &T::ModelActions),
                           field("modelRegistrySources", &T::ModelRegistrySources), field("scopes", &T::Scopes),
                           field("presetScopes", &T::PresetScopes), field("presetParams", &T::PresetParams),
                           field("surfaces", &T::Surfaces));
  }
};
HALYX_JSON_CODEC(Capabilities);

}  // namespace halyx::domain
