// The capability document's tables and the steps that assemble it.
#include "internal/capabilities/capabilities.h"

#include <algorithm>
#include <array>

#include "internal/imagepipeline/imagepipeline.h"
#include "internal/modelcaps/thinking.h"
#include "internal/providers/kinds.h"
#include "internal/runtimecatalog/runtimecatalog.h"
#include "internal/runtimes/catalog.h"

namespace halyx::capabilities {

std::function<std::vector<ImageBundle>()> imageBundles = [] {
  std::vector<ImageBundle> out;
  for (const auto& b : imagepipeline::Bundles()) {
    ImageBundle row{.ID = b.ID, .Name = b.Name, .LicenseURL = b.LicenseURL, .License = b.License,
                    .Restricted = b.Restricted, .MaxReferenceImages = b.MaxReferenceImages};
    for (const auto& a : b.Artifacts) row.ArtifactSizes.push_back(a.Size);
    out.push_back(std::move(row));
  }
  return out;
};

namespace {

using Strings = std::vector<std::string>;

const std::array<std::string_view, 6> kCloudKinds = {"openai", "anthropic", "openrouter", "bedrock", "azure", "typesafe"};
const std::array<std::string_view, 8> kLocalKinds = {"openai-compatible-local", "ollama", "images",  "llamacpp",
                                                     "mlx",                     "cliproxy", "cluster", "foundationmodels"};

Strings serviceActionList() {
  return {"install", "start", "stop", "restart", "update", "rollback", "uninstall", "disable", "enable"};
}

bool isLocalKind(std::string_view kind) {
  return std::find(kLocalKinds.begin(), kLocalKinds.end(), kind) != kLocalKinds.end();
}

std::vector<domain::EndpointFamilyCapability> endpointFamilies() {
  using R = domain::EndpointRouteCapability;
  return {
      {"openai.chat_completions", "/v1/chat/completions", true, {R{"create", "POST", "/v1/chat/completions", true}}},
      {"openai.embeddings", "/v1/embeddings", false, {R{"create", "POST", "/v1/embeddings", false}}},
      {"openai.responses",
       "/v1/responses",
       true,
       {R{"create", "POST", "/v1/responses", true}, R{"input_tokens", "POST", "/v1/responses/input_tokens", false},
        R{"compact", "POST", "/v1/responses/compact", false}, R{"retrieve", "GET", "/v1/responses/{id}", true},
        R{"delete", "DELETE", "/v1/responses/{id}", false},
        R{"input_items", "GET", "/v1/responses/{id}/input_items", false},
        R{"cancel", "POST", "/v1/responses/{id}/cancel", false}}},
      {"anthropic.messages",
       "/v1/messages",
       true,
       {R{"create", "POST", "/v1/messages", true}, R{"count_tokens", "POST", "/v1/messages/count_tokens", false}}},
      {"openai.images",
       "/v1/images/generations",
       true,
       {R{"generate", "POST", "/v1/images/generations", true}, R{"edit", "POST", "/v1/images/edits", true}}},
      {"openai.audio_speech", "/v1/audio/speech", true, {R{"create", "POST", "/v1/audio/speech", true}}},
      {"openai.audio_transcriptions",
       "/v1/audio/transcriptions",
       true,
       {R{"create", "POST", "/v1/audio/transcriptions", true}}},
      {"rerank.documents", "/v1/rerank", false, {R{"rerank", "POST", "/v1/rerank", false}}},
      {"evaluation.systemone",
       "/v1/systemone",
       false,
       {R{"evaluate", "POST", "/v1/systemone", false}, R{"decide", "POST", "/v1/decisions", false}}},
  };
}

Strings modelActionsForProviderKind(std::string_view kind) {
  if (kind == "llamacpp") return {"pull", "import", "delete", "load", "unload", "sync"};
  if (kind == "ollama" || kind == "mlx") return {"pull", "delete", "load", "unload", "sync"};
  if (kind == "images") return {"pull", "delete", "sync"};
  if (kind == "halyx") return {};
  if (std::find(kCloudKinds.begin(), kCloudKinds.end(), kind) != kCloudKinds.end() || isLocalKind(kind)) return {"sync"};
  return {};
}

Strings serviceActionsForProviderKind(const std::vector<runtimecatalog::Descriptor>& catalog, std::string_view kind) {
  for (const auto& d : catalog)
    if (d.Kind == kind && d.Managed && !d.Executable.empty()) return serviceActionList();
  return {};
}

Strings platformsForKind(const std::vector<runtimecatalog::Descriptor>& catalog, std::string_view kind) {
  for (const auto& d : catalog)
    if (d.Kind == kind) return d.Platforms;
  if (kind == "mlx") return {"darwin"};
  return {};
}

Strings accountProvidersForKind(const std::vector<runtimecatalog::Descriptor>& catalog, std::string_view kind) {
  for (const auto& d : catalog)
    if (d.Kind == kind && d.Accounts) return {"claude", "codex", "antigravity"};
  return {};
}

std::vector<std::string_view> localProviderKindsWithoutCluster() {
  std::vector<std::string_view> out;
  for (auto k : kLocalKinds)
    if (k != "cluster") out.push_back(k);
  return out;
}

std::vector<domain::ProviderKindCapability> providerKinds() {
  std::vector<std::string_view> kinds(kCloudKinds.begin(), kCloudKinds.end());
  for (auto k : localProviderKindsWithoutCluster()) kinds.push_back(k);
  kinds.push_back("halyx");
  kinds.push_back("cluster");
  const auto catalog = runtimecatalog::Descriptors();
  std::vector<domain::ProviderKindCapability> out;
  out.reserve(kinds.size());
  for (auto kind : kinds) {
    domain::ProviderKindCapability k;
    k.Kind = std::string(kind);
    k.Local = isLocalKind(kind);
    if (std::find(kCloudKinds.begin(), kCloudKinds.end(), kind) != kCloudKinds.end() || kind == "halyx") {
      k.CredentialPolicy = "required";
    } else if (kind == "openai-compatible-local" || kind == "ollama" || kind == "llamacpp" || kind == "mlx" ||
               kind == "foundationmodels") {
      k.CredentialPolicy = "optional";
    } else {
      k.CredentialPolicy = "forbidden";
    }
    k.CredentialRequired = k.CredentialPolicy == "required";
    k.EndpointFamilies = providers::EndpointFamiliesForKind(kind);
    k.ModelActions = modelActionsForProviderKind(kind);
    k.ServiceActions = serviceActionsForProviderKind(catalog, kind);
    k.Platforms = platformsForKind(catalog, kind);
    k.AccountProviders = accountProvidersForKind(catalog, kind);
    out.push_back(std::move(k));
  }
  return out;
}

domain::PresetParamCapabilities presetParamCapabilities() {
  domain::PresetParamCapabilities p;
  p.ThinkingEfforts = {"off", "minimal", "low", "medium", "high", "max"};
  p.ThinkingDisplays = {"summarized", "omitted"};
  p.PromptCacheTTLs = {"5m", "1h"};
  std::vector<std::string_view> kinds(kCloudKinds.begin(), kCloudKinds.end());
  kinds.insert(kinds.end(), kLocalKinds.begin(), kLocalKinds.end());
  p.ProviderOptionBuckets.push_back("*");
  const boost::json::object none;
  for (auto kind : kinds) {
    p.ProviderOptionBuckets.emplace_back(kind);
    auto thinking = modelcaps::ThinkingForModel(kind, "", none);
    if (thinking.Supported) p.ThinkingProviderKinds.emplace_back(kind);
    if (thinking.Effort) p.ThinkingEffortProviderKinds.emplace_back(kind);
    if (kind == "anthropic" || kind == "openrouter") p.PromptCacheProviderKinds.emplace_back(kind);
  }
  return p;
}

std::vector<domain::ImageModelBundle> localImageBundles() {
  domain::Service images;
  images.ID = "images";
  images.Kind = "images";
  if (!runtimes::ServiceSupportsHost(images)) return {};
  std::vector<domain::ImageModelBundle> out;
  for (const auto& b : imageBundles()) {
    domain::ImageModelBundle m;
    m.ID = b.ID;
    m.ServiceID = "images";
    m.Name = b.Name;
    for (auto size : b.ArtifactSizes) m.DownloadBytes += size;
    m.LicenseURL = b.LicenseURL;
    m.License = b.License;
    m.ResearchOnly = b.Restricted;
    m.Edit = b.MaxReferenceImages > 0;
    m.Default = b.ID == DefaultImageBundleID;
    out.push_back(std::move(m));
  }
  return out;
}

domain::InferenceNetworkCapability inferenceNetworkSurface() {
  return {.Available = true,
          .Reason = "available",
          .PoolStrategies = {"smart", "priority", "capacity", "least_busy", "round_robin"},
          .PoolModes = {"exact_replicas", "equivalent_generation"},
          .ManagedNodes = true,
          .RawEndpoints = true,
          .DecisionTraces = true};
}

domain::FeatureSurface clusterSurface() { return {true, "available"}; }

domain::CentralAnalyticsCapability centralAnalyticsSurface(const domain::CentralAnalyticsRole& role) {
  return {{true, "available"}, role.empty() ? std::string(domain::CentralAnalyticsRoleUnconfigured) : role};
}

}  // namespace

Option WithCentralAnalyticsRole(domain::CentralAnalyticsRole role) {
  return [role = std::move(role)](detail::buildOptions& o) { o.role = role; };
}

domain::Capabilities Build(const std::vector<Option>& options) {
  domain::Capabilities doc;
  doc.Object = "quav.halyx.capabilities";
  auto& s = doc.Surfaces;
  s.Settings = s.AuditEvents = s.ProviderDiagnostics = s.ServiceDiagnostics = s.JobEvents = s.GatewayStreaming =
      s.ToolsGateway = s.UsageMetrics = s.LoadedModels = s.LibraryHealth = s.DataProtection =
          s.RuntimeInstallVersions = true;
  detail::buildOptions opts;
  for (const auto& o : options)
    if (o) o(opts);
  doc.ImageModels = localImageBundles();
  doc.EndpointFamilies = endpointFamilies();
  doc.ProviderKinds = providerKinds();
  doc.ProviderActions = {"check"};
  doc.ServiceActions = serviceActionList();
  doc.ModelActions = {"pull", "import", "delete", "load", "unload", "sync"};
  doc.ModelRegistrySources = {"huggingface", "ollama"};
  doc.Scopes = {"local", "account", "team"};
  doc.PresetScopes = {"local", "account", "team"};
  doc.PresetParams = presetParamCapabilities();
  s.InferenceNetwork = inferenceNetworkSurface();
  s.Cluster = clusterSurface();
  s.CentralAnalytics = centralAnalyticsSurface(opts.role);
  return doc;
}

std::vector<std::string> ModelActionsForProviderKind(std::string_view kind) { return modelActionsForProviderKind(kind); }

}  // namespace halyx::capabilities
