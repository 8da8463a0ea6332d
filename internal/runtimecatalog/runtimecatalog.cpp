#include "internal/runtimecatalog/runtimecatalog.h"

#include <algorithm>

namespace halyx::runtimecatalog {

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

bool DescriptorSupportsGOOS(const Descriptor& descriptor, std::string_view os) {
  return descriptor.Platforms.empty() ||
         std::find(descriptor.Platforms.begin(), descriptor.Platforms.end(), os) != descriptor.Platforms.end();
}

}  // namespace halyx::runtimecatalog
