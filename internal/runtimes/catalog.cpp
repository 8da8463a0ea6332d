#include "internal/runtimes/catalog.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

extern char** environ;

namespace halyx::runtimes {

namespace {

std::string default_goos() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string default_goarch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

using namespace std::chrono_literals;

const std::vector<Descriptor>& catalog() {
  static const std::vector<Descriptor> table = [] {
    std::vector<Descriptor> t;
    auto row = [&](std::string id, std::string name, std::string_view kind, bool managed, std::string exe,
                   int64_t port, std::string status, bool from_root, std::chrono::nanoseconds timeout,
                   std::vector<std::string> platforms) -> Descriptor& {
      Descriptor d;
      d.ID = std::move(id);
      d.Name = std::move(name);
      d.Kind = std::string(kind);
      d.Managed = managed;
      d.Executable = std::move(exe);
      d.DefaultPort = port;
      d.StatusPath = std::move(status);
      d.StatusPathFromRoot = from_root;
      d.StartupTimeout = timeout;
      d.Platforms = std::move(platforms);
      t.push_back(std::move(d));
      return t.back();
    };
    row("ollama", "quav-halyx-ollama", domain::ProviderKindOllama, true, "ollama", HalyxOllamaPort, "/api/version",
        true, 0s, {});
    row("llamacpp", "quav-halyx-llamacpp", domain::ProviderKindLlamaCpp, true, "llama-server", HalyxLlamaCppPort,
        "/health", false, 0s, {})
        .BackendVariants = true;
    row("mlx", "quav-halyx-mlx", domain::ProviderKindMLX, true, "quav-halyx-mlx", HalyxMLXPort, "/health", true, 90s,
        {"darwin"})
        .Arm64DarwinOnly = true;
    row("cliproxy", "quav-halyx-cliproxy", domain::ProviderKindCLIProxy, true, "cli-proxy-api", HalyxCLIProxyPort,
        "/healthz", true, 0s, {})
        .Accounts = true;
    row("foundationmodels", "quav-halyx-foundationmodels", domain::ProviderKindFoundationModels, true,
        "quav-halyx-afm", HalyxFoundationModelsPort, "/healthz", true, 0s, {"darwin"})
        .Arm64DarwinOnly = true;
    row("cluster", "quav-halyx-cluster", domain::ProviderKindCluster, false, "", HalyxClusterPort, "", false, 0s,
        {"darwin"})
        .Cluster = true;
    row("images", "quav-halyx-images", domain::ProviderKindImages, true, "quav-halyx-images", HalyxDiffusionPort,
        "/sdcpp/v1/capabilities", true, 600s, {"darwin"})
        .Arm64DarwinOnly = true;
    return t;
  }();
  return table;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string runtimeHostGOOS = default_goos();
std::string runtimeHostGOARCH = default_goarch();

std::vector<Descriptor> Descriptors() { return catalog(); }

std::optional<Descriptor> Find(std::string_view id) {
  for (const auto& d : catalog()) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

domain::Service ServiceForDescriptor(const Descriptor& descriptor) {
  domain::Service s;
  s.ID = descriptor.ID;
  s.Name = descriptor.Name;
  s.Kind = descriptor.Kind;
  s.Managed = descriptor.Managed;
  s.State = std::string(domain::ServiceStateUnknown);
  s.Enabled = true;
  s.Metadata = descriptor.Metadata;
  return s;
}

domain::Service ApplyDescriptorDefaults(const domain::Service& service, const Descriptor& descriptor) {
  domain::Service s = service;
  if (s.Name.empty()) s.Name = descriptor.Name;
  if (s.Kind.empty()) s.Kind = descriptor.Kind;
  s.Managed = s.Managed || descriptor.Managed;
  if (descriptor.Metadata.empty() && service.Metadata.empty()) {
    s.Metadata = {};
  } else {
    boost::json::object merged = descriptor.Metadata;
    for (const auto& kv : service.Metadata) merged[kv.key()] = kv.value();
    s.Metadata = std::move(merged);
  }
  return s;
}

std::vector<domain::Service> MergeServices(const std::vector<domain::Service>& stored) {
  std::map<std::string, domain::Service> index;
  for (const auto& s : stored) index[s.ID] = s;
  std::vector<domain::Service> out;
  out.reserve(catalog().size() + index.size());
  for (const auto& d : catalog()) {
    auto it = index.find(d.ID);
    if (it != index.end()) {
      out.push_back(ApplyDescriptorDefaults(it->second, d));
      index.erase(it);
    } else {
      out.push_back(ServiceForDescriptor(d));
    }
  }
  // std::map iterates in ascending byte order of the ids.
  for (auto& [id, s] : index) out.push_back(std::move(s));
  return out;
}

bool IsPublicService(const domain::Service&) { return true; }

bool DescriptorSupportsGOOS(const Descriptor& descriptor, std::string_view os) {
  return descriptor.Platforms.empty() || contains(descriptor.Platforms, os);
}

std::vector<std::string> PlatformsForKind(std::string_view kind) {
  for (const auto& d : catalog()) {
    if (d.Kind == kind) return d.Platforms;
  }
  if (kind == domain::ProviderKindMLX) return {"darwin"};
  return {};
}

bool ServiceSupportsGOOS(const domain::Service& service, std::string_view os) {
  if (auto d = Find(service.ID)) return DescriptorSupportsGOOS(*d, os);
  auto platforms = PlatformsForKind(service.Kind);
  return platforms.empty() || contains(platforms, os);
}

bool ServiceSupportsHost(const domain::Service& service) {
  if (service.Kind == domain::ProviderKindImages &&
      !imagePipeline().SupportsHost(runtimeHostGOOS, runtimeHostGOARCH, imagePipeline().HostOSVersion())) {
    return false;
  }
  if (!ServiceSupportsGOOS(service, runtimeHostGOOS)) return false;
  if (auto d = Find(service.ID); d && d->Arm64DarwinOnly && runtimeHostGOOS == "darwin") {
    return runtimeHostGOARCH == "arm64";
  }
  return true;
}

std::vector<std::string> ServicePlatformRequirement(const domain::Service& service) {
  if (auto d = Find(service.ID)) return d->Platforms;
  return PlatformsForKind(service.Kind);
}

std::string BaseURLForPort(int64_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::vector<std::string> childEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return withoutHalyxCredentials(env);
}

std::vector<std::string> withoutHalyxCredentials(const std::vector<std::string>& environ_list) {
  std::vector<std::string> out;
  out.reserve(environ_list.size());
  for (const auto& entry : environ_list) {
    std::string_view name = entry;
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (halyxCredentialName(name)) continue;
    out.push_back(entry);
  }
  return out;
}

bool halyxCredentialName(std::string_view name) {
  const std::string upper = textfmt::ascii_upper(name);
  if (!upper.starts_with("QUAV_HALYX_")) return false;
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "KEY", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace halyx::runtimes
