#include "internal/runtimes/catalog.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

extern char** environ;

namespace halyx::runtimes {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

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
  std::vector<Descriptor> table = Descriptors();
  out.reserve(table.size() + index.size());
  for (const auto& d : table) {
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

std::vector<std::string> PlatformsForKind(std::string_view kind) {
  for (const auto& d : Descriptors()) {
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
