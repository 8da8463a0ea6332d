#include "internal/smartroute/identity.h"

#include <algorithm>

#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

// The host Ollama pulls GGUF repositories from by name and tag; the router
// setup asks Ollama for this same reference.
constexpr std::string_view kOllamaRouterModel = "hf.co/katanemo/Arch-Router-1.5B.gguf:Q4_K_M";

constexpr std::array<BackendSpec, 3> kBackends = {{
    {"mlx", "mlx", "mlx-community/Arch-Router-1.5B-mlx-8Bit", "mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit",
     "huggingface", "mlx-community/Arch-Router-1.5B-mlx-8Bit", ""},
    {"llamacpp", "llamacpp", "Arch-Router-1.5B-Q4_K_M.gguf", "llamacpp/smart-route-arch-router-q4_k_m.gguf",
     "huggingface", "katanemo/Arch-Router-1.5B.gguf", "Arch-Router-1.5B-Q4_K_M.gguf"},
    {"ollama", "ollama", kOllamaRouterModel, "ollama/smart-route-arch-router-q4_k_m", "", "", ""},
}};

constexpr std::array<std::string_view, 3> kPreference = {"mlx", "llamacpp", "ollama"};

// The last element of a slash path: trailing slashes dropped, "." for an
// empty path and "/" for slashes only.
std::string_view lastPathElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string metadataString(const domain::Model& m, std::string_view key) {
  const auto* v = m.Metadata.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

const std::array<BackendSpec, 3>& BackendSpecs() { return kBackends; }
const std::array<std::string_view, 3>& BackendPreference() { return kPreference; }

bool IsRouterModelID(std::string_view id) {
  return std::any_of(kBackends.begin(), kBackends.end(), [&](const BackendSpec& b) { return b.ModelID == id; });
}

bool IsRouterRuntimeModel(std::string_view serviceID, std::string_view runtimeModel) {
  serviceID = textfmt::trim_space(serviceID);
  std::string name(runtimeModel);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view n = textfmt::trim_space(name);
  for (const auto& b : kBackends) {
    if (b.ServiceID != serviceID) continue;
    if (textfmt::equal_fold(n, b.Model)) return true;
    if (b.ID == "mlx") {
      std::string slashed(n);
      for (size_t pos; (pos = slashed.find("--")) != std::string::npos;) slashed.replace(pos, 2, "/");
      if (textfmt::equal_fold(slashed, b.Model)) return true;
    }
    if (b.ID == "llamacpp" && textfmt::equal_fold(lastPathElement(n), lastPathElement(b.Model))) return true;
  }
  return false;
}

bool IsRouterModel(const domain::Model& model) {
  std::string_view id = textfmt::trim_space(model.ID);
  if (IsRouterModelID(id)) return true;
  std::string_view provider = textfmt::trim_space(model.ProviderID);
  std::string serviceMeta = metadataString(model, "serviceId");
  std::string service(textfmt::trim_space(serviceMeta));
  if (service.empty()) service = std::string(provider);
  std::string_view relative = id;
  if (!provider.empty() && relative.size() > provider.size() && relative.starts_with(provider) &&
      relative[provider.size()] == '/') {
    relative.remove_prefix(provider.size() + 1);
  }
  for (const std::string& x : {std::string(relative), metadataString(model, "upstreamModelId"),
                               metadataString(model, "runtimeName"), metadataString(model, "fileName")}) {
    if (IsRouterRuntimeModel(service, x)) return true;
  }
  return false;
}

}  // namespace halyx::smartroute
