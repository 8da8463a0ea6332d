// Whether a runtime service can be installed, is current, or has a newer
// release (or the same release for another backend) under the install policy.
// Answers that needed a release lookup are cached per runtime, platform,
// policy, channel, installed version and backend, so the update route does not
// fetch a signed feed or a release listing on every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/runtimeinstall/manifest_source.h"
#include "internal/runtimeinstall/resolver.h"
#include "internal/timex/timex.h"

namespace halyx::runtimeinstall {

inline constexpr timex::Duration defaultRuntimeUpdateCacheTTL = std::chrono::hours(1);

struct RuntimeUpdateSummary {
  std::string ServiceID;
  std::string RuntimeID;
  // "disabled", "unsupported", "external", "unavailable", "current",
  // "update_available" or "installable".
  std::string Status = "disabled";
  bool UpdateAvailable = false;
  bool InstallAvailable = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string Channel;
  std::string Source;
  std::string CheckedAt;
  std::vector<std::string> AvailableBackends;

  // {"object":"quav.halyx.runtime_update", ...}, empty texts and lists left out.
  boost::json::object to_json() const;
};

struct RuntimeUpdateCheckerOptions {
  std::shared_ptr<UpstreamRuntimeResolver> Resolver;
  bool DownloadedInstallsEnabled = false;
  bool PathRuntimeInstalls = false;
  std::string Source;
  std::string Channel;
  RuntimePlatform Platform;
  RuntimePlatformProvider PlatformProvider;
  // 0 or less: one hour.
  timex::Duration CacheTTL{0};
  // Absent: the wall clock.
  std::shared_ptr<timex::Clock> Now;
};

class DefaultRuntimeUpdateChecker {
 public:
  explicit DefaultRuntimeUpdateChecker(RuntimeUpdateCheckerOptions options);
  // Never fails: every failure of the release lookup is "unavailable".
  RuntimeUpdateSummary Check(const ctx::Context& c, const domain::Service& service);
  void ClearCache();

 private:
  struct Entry {
    RuntimeUpdateSummary Summary;
    timex::Time ExpiresAt;
  };
  void store(const std::string& key, const RuntimeUpdateSummary& summary);

  RuntimeUpdateCheckerOptions o_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

std::shared_ptr<DefaultRuntimeUpdateChecker> NewDefaultRuntimeUpdateChecker(RuntimeUpdateCheckerOptions options);

// The same release offered for a backend other than the installed one.
bool runtimeVariantUpdateAvailable(std::string_view current_backend, std::string_view latest_backend);

// Answers from the signed manifest of a runtime: its version and the artifact
// for the platform.
class ReleaseManifestResolver : public UpstreamRuntimeResolver {
 public:
  explicit ReleaseManifestResolver(std::shared_ptr<ReleaseManifestSource> source) : source_(std::move(source)) {}
  errs::Result<UpstreamRuntimeArtifact> Resolve(const ctx::Context& c, const Descriptor& descriptor,
                                                const RuntimePlatform& platform) override;

 private:
  std::shared_ptr<ReleaseManifestSource> source_;
};

}  // namespace halyx::runtimeinstall
