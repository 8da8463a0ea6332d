#include "internal/runtimes/install_state.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/hashing/hashing.h"
#include "internal/runtimes/records.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

// The major number of the host's operating-system version; 0 when unknown.
int host_os_major_version() {
  std::string version = imagePipeline().HostOSVersion();
  std::string_view major = std::string_view(version).substr(0, version.find('.'));
  int value = 0;
  auto [p, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || major.empty()) return 0;
  return value;
}

}  // namespace

boost::json::object RuntimeInstallState::Metadata() const {
  boost::json::object m;
  m["strategy"] = Strategy;
  m["executable"] = Executable;
  m["lastAction"] = LastAction;
  m["updatedAt"] = UpdatedAt;
  if (!RuntimeVersion.empty()) m["runtimeVersion"] = RuntimeVersion;
  if (!Backend.empty()) m["backend"] = Backend;
  if (!ExecutablePath.empty()) m["executablePath"] = ExecutablePath;
  if (!ReleaseVersion.empty() && ReleaseVersion != RuntimeVersion) m["releaseVersion"] = ReleaseVersion;
  return m;
}

std::optional<RuntimeInstallState> RuntimeInstallStateFromMetadata(const boost::json::object& metadata) {
  auto it = metadata.find("runtimeInstall");
  if (it == metadata.end() || !it->value().is_object()) return std::nullopt;
  const auto& o = it->value().get_object();
  RuntimeInstallState s;
  s.Strategy = metadataText(o, "strategy");
  s.Executable = metadataText(o, "executable");
  s.RuntimeVersion = metadataText(o, "runtimeVersion");
  s.ReleaseVersion = metadataText(o, "releaseVersion");
  s.Backend = metadataText(o, "backend");
  s.ExecutablePath = metadataText(o, "executablePath");
  s.LastAction = metadataText(o, "lastAction");
  s.UpdatedAt = metadataText(o, "updatedAt");
  if (s.Strategy.empty() || s.Executable.empty()) return std::nullopt;
  return s;
}

RuntimeInstallState NewPathRuntimeInstallState(const Descriptor& descriptor, std::string_view action,
                                               timex::Time updated_at) {
  RuntimeInstallState s;
  s.Strategy = std::string(InstallStrategyPath);
  s.Executable = descriptor.Executable;
  s.LastAction = std::string(action);
  s.UpdatedAt = timex::format_rfc3339nano(updated_at);
  return s;
}

std::string runtimeInstallDisplayName(std::string_view runtime_id) {
  return runtime_id == "foundationmodels" ? "Apple Foundation Models" : "This runtime";
}

RuntimeInstallState NewManagedRuntimeInstallState(const Descriptor& descriptor, const ReleaseManifest& manifest,
                                                  const ReleaseArtifact& artifact, std::string_view action,
                                                  timex::Time updated_at) {
  RuntimeInstallState s;
  s.Strategy = std::string(InstallStrategyManaged);
  s.Executable = descriptor.Executable;
  s.RuntimeVersion = managedRuntimeStorageVersion(manifest.RuntimeVersion, artifact.Backend);
  s.ReleaseVersion = manifest.RuntimeVersion;
  s.Backend = normalizeRuntimeBackend(artifact.Backend);
  s.ExecutablePath = artifact.ExecutablePath;
  s.LastAction = std::string(action);
  s.UpdatedAt = timex::format_rfc3339nano(updated_at);
  return s;
}

std::string managedRuntimeStorageVersion(std::string_view release_version, std::string_view backend) {
  std::string b = normalizeRuntimeBackend(backend);
  if (b.empty()) return std::string(release_version);
  hashing::Digest d = hashing::sha256(release_version);
  return "variant-" + b + "-" + hashing::hex(std::span<const uint8_t>(d.data(), 16));
}

errs::Error runtimeHostInstallBlocker(std::string_view runtime_id) {
  return runtimeInstallBlockerFor(runtime_id, runtimeHostGOOS, runtimeHostGOARCH,
                                  runtimeHostGOOS == "darwin" ? host_os_major_version() : 0);
}

errs::Error runtimeInstallBlockerFor(std::string_view runtime_id, std::string_view os, std::string_view arch,
                                     int macos_major) {
  auto d = Find(runtime_id);
  if (!d) return {};
  if (d->Arm64DarwinOnly && os == "darwin" && arch != "arm64") {
    return NewActionError(CodeNotAvailableForInstall, runtimeInstallDisplayName(runtime_id) + " needs a Mac with Apple Silicon.");
  }
  if (runtime_id == "foundationmodels" && os == "darwin" && macos_major >= 1 && macos_major <= 25) {
    return NewActionError(CodeNotAvailableForInstall,
                          fmt::format("{} needs macOS {} or later.", runtimeInstallDisplayName(runtime_id), 26));
  }
  return {};
}

errs::Error runtimeNotPublishedActionError(const Descriptor& descriptor) {
  if (descriptor.ID == "foundationmodels") {
    return NewActionError(CodeNotAvailableForInstall,
                          fmt::format("{} is not available to install on this machine yet. It comes with the {} app.",
                                      "Apple Foundation Models", "Quav Halyx"));
  }
  return NewActionError(CodeNotAvailableForInstall, "No release of this runtime is published for this machine yet.");
}

errs::Error runtimeVersionNotAvailableActionError(std::string_view version, const Descriptor& descriptor) {
  return NewActionError(CodeVersionNotAvailable, fmt::format("{} version {} is not available for this machine.",
                                                             runtimeInstallDisplayName(descriptor.ID), version));
}

domain::Service managedSelectedService(const domain::Service& service, const Descriptor& descriptor,
                                       const RuntimeInstallState& state) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  s.State = std::string(domain::ServiceStateStopped);
  s.Managed = true;
  s.Metadata.erase("pid");
  s.Metadata["managedBy"] = ManagedByHalyx;
  s.Metadata["runtimeInstall"] = state.Metadata();
  return s;
}

domain::Service uninstalledRuntimeService(const domain::Service& service, const Descriptor& descriptor) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  s.State = std::string(domain::ServiceStateStopped);
  s.BaseURL.clear();
  s.Managed = true;
  for (auto key : {"pid", "runtimeInstall", "statusProbe", "executableProbe"}) s.Metadata.erase(key);
  s.Metadata["managedBy"] = ManagedByHalyx;
  return s;
}

errs::Result<std::string> managedRuntimeVersionDirectory(std::string_view runtime_dir, std::string_view service_id,
                                                         std::string_view runtime_version) {
  auto dir = textfmt::trim_space(runtime_dir);
  if (dir.empty()) return errs::fail("runtime directory must be set");
  auto id = cleanManagedRuntimePathSegment(service_id);
  if (!id) return errs::fail(errs::errorf("service id {}", id.error()));
  auto version = cleanManagedRuntimePathSegment(runtime_version);
  if (!version) return errs::fail(errs::errorf("runtime version {}", version.error()));
  return config::clean_path(std::string(dir) + "/" + *id + "/" + *version);
}

}  // namespace halyx::runtimes
