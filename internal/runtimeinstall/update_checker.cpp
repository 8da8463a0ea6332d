#include "internal/runtimeinstall/update_checker.h"

#include <boost/json/array.hpp>

#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

boost::json::object RuntimeUpdateSummary::to_json() const {
  boost::json::object o;
  o["object"] = "quav.halyx.runtime_update";
  o["serviceId"] = ServiceID;
  if (!RuntimeID.empty()) o["runtimeId"] = RuntimeID;
  o["status"] = Status;
  o["updateAvailable"] = UpdateAvailable;
  o["installAvailable"] = InstallAvailable;
  if (!CurrentVersion.empty()) o["currentVersion"] = CurrentVersion;
  if (!LatestVersion.empty()) o["latestVersion"] = LatestVersion;
  if (!Channel.empty()) o["channel"] = Channel;
  if (!Source.empty()) o["source"] = Source;
  if (!CheckedAt.empty()) o["checkedAt"] = CheckedAt;
  if (!AvailableBackends.empty()) {
    boost::json::array a;
    for (const auto& b : AvailableBackends) a.emplace_back(b);
    o["availableBackends"] = std::move(a);
  }
  return o;
}

bool runtimeVariantUpdateAvailable(std::string_view current_backend, std::string_view latest_backend) {
  std::string latest = normalizeRuntimeBackend(latest_backend);
  return !latest.empty() && latest != normalizeRuntimeBackend(current_backend);
}

DefaultRuntimeUpdateChecker::DefaultRuntimeUpdateChecker(RuntimeUpdateCheckerOptions options) : o_(std::move(options)) {
  if (o_.Platform.OS.empty()) o_.Platform.OS = "linux";
  if (o_.Platform.Arch.empty()) o_.Platform.Arch = "amd64";
  o_.Source = std::string(textfmt::trim_space(o_.Source));
  o_.Channel = std::string(textfmt::trim_space(o_.Channel));
  if (o_.CacheTTL <= timex::Duration::zero()) o_.CacheTTL = defaultRuntimeUpdateCacheTTL;
  if (!o_.Now) o_.Now = timex::system_clock();
}

std::shared_ptr<DefaultRuntimeUpdateChecker> NewDefaultRuntimeUpdateChecker(RuntimeUpdateCheckerOptions options) {
  return std::make_shared<DefaultRuntimeUpdateChecker>(std::move(options));
}

void DefaultRuntimeUpdateChecker::ClearCache() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

void DefaultRuntimeUpdateChecker::store(const std::string& key, const RuntimeUpdateSummary& summary) {
  timex::Time expires = o_.Now->now().add(o_.CacheTTL);
  std::lock_guard lock(mu_);
  cache_[key] = Entry{summary, expires};
}

RuntimeUpdateSummary DefaultRuntimeUpdateChecker::Check(const ctx::Context& c, const domain::Service& service) {
  RuntimeUpdateSummary s;
  s.ServiceID = service.ID;
  s.Source = o_.Source;
  s.Channel = o_.Channel;
  s.CheckedAt = timex::format_rfc3339(o_.Now->now());

  auto descriptor = Find(service.ID);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    s.Status = "unsupported";
    return s;
  }
  s.RuntimeID = descriptor->ID;
  if (!runtimes::DescriptorSupportsGOOS(*descriptor, o_.Platform.OS)) {
    s.Status = "unsupported";
    return s;
  }
  std::string current_backend;
  if (auto state = RuntimeInstallStateFromMetadata(service.Metadata)) {
    s.CurrentVersion = !state->ReleaseVersion.empty() ? state->ReleaseVersion : state->RuntimeVersion;
    if (state->Strategy == runtimes::InstallStrategyPath || state->RuntimeVersion.starts_with("bundled-") ||
        state->ReleaseVersion.starts_with("bundled-")) {
      s.Status = "external";
      return s;
    }
    current_backend = normalizeRuntimeBackend(state->Backend);
  }
  if (o_.PathRuntimeInstalls && !o_.DownloadedInstallsEnabled) {
    s.Status = "external";
    return s;
  }
  if (!o_.DownloadedInstallsEnabled || !o_.Resolver) {
    s.Status = "disabled";
    return s;
  }

  RuntimePlatform platform = runtimePlatformForContext(c, o_.Platform, o_.PlatformProvider);
  std::string backends;
  for (const auto& b : runtimerelease::runtimeBackendPreferences(platform)) {
    if (!backends.empty()) backends.push_back(',');
    backends += b;
  }
  std::string key;
  const std::string parts[] = {descriptor->ID, platform.OS, platform.Arch, backends,
                               o_.Source, o_.Channel, s.CurrentVersion, normalizeRuntimeBackend(current_backend)};
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) key.push_back('\0');
    key += parts[i];
  }
  {
    timex::Time now = o_.Now->now();
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (!(now > it->second.ExpiresAt)) return it->second.Summary;
      cache_.erase(it);
    }
  }

  errs::Result<UpstreamRuntimeArtifact> artifact = errs::fail("unresolved");
  if (auto* aware = dynamic_cast<RuntimeBackendAwareResolver*>(o_.Resolver.get())) {
    auto r = aware->ResolveWithBackends(c, *descriptor, platform);
    if (r) {
      s.AvailableBackends = r->Backends;
      artifact = std::move(r->Artifact);
    } else {
      artifact = errs::fail(r.error());
    }
  } else {
    artifact = o_.Resolver->Resolve(c, *descriptor, platform);
  }
  if (!artifact || textfmt::trim_space(artifact->RuntimeVersion).empty()) {
    s.AvailableBackends.clear();
    s.Status = "unavailable";
    store(key, s);
    return s;
  }
  s.LatestVersion = std::string(textfmt::trim_space(artifact->RuntimeVersion));
  if (s.CurrentVersion.empty()) {
    s.Status = "installable";
    s.InstallAvailable = true;
  } else if (s.LatestVersion == s.CurrentVersion && !runtimeVariantUpdateAvailable(current_backend, artifact->Backend)) {
    s.Status = "current";
  } else {
    s.Status = "update_available";
    s.UpdateAvailable = true;
  }
  store(key, s);
  return s;
}

errs::Result<UpstreamRuntimeArtifact> ReleaseManifestResolver::Resolve(const ctx::Context& c,
                                                                       const Descriptor& descriptor,
                                                                       const RuntimePlatform& platform) {
  if (!source_) return errs::fail(runtimerelease::manifestError("source", "release manifest source is not configured"));
  auto manifest = source_->Manifest(c, descriptor.ID);
  if (!manifest) return errs::fail(manifest.error());
  auto artifact = runtimerelease::SelectReleaseArtifactForPlatform(*manifest, platform);
  if (!artifact) return errs::fail(artifact.error());
  if (!*artifact) return errs::fail(runtimerelease::manifestError("artifacts", "compatible runtime release was not found"));
  const ReleaseArtifact& a = **artifact;
  return UpstreamRuntimeArtifact{manifest->RuntimeVersion, a.Backend, a.URL, a.SHA256, a.ArchiveFormat, a.SizeBytes, {}};
}

}  // namespace halyx::runtimeinstall
