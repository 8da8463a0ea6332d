// Checking and applying releases of the service's own signed feed.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/httpclient/client.h"
#include "internal/selfupdate/selfupdate.h"

namespace halyx::selfupdate {

// The reply of Check.
struct Status {
  std::string Object;
  bool Configured = false;
  std::string Channel;
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string CheckedAt;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("object", &Status::Object), field("configured", &Status::Configured),
                           field("channel", &Status::Channel, omitempty),
                           field("currentVersion", &Status::CurrentVersion),
                           field("latestVersion", &Status::LatestVersion, omitempty),
                           field("updateAvailable", &Status::UpdateAvailable),
                           field("checkedAt", &Status::CheckedAt, omitempty));
  }
  friend bool operator==(const Status&, const Status&) = default;
};

// One platform's archive of a release.
struct FeedArtifact {
  std::string OS;
  std::string Arch;
  std::string URL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("os", &FeedArtifact::OS), field("arch", &FeedArtifact::Arch),
                           field("url", &FeedArtifact::URL), field("sha256", &FeedArtifact::SHA256),
                           field("sizeBytes", &FeedArtifact::SizeBytes));
  }
};

struct FeedRelease {
  std::string Channel;
  std::string RuntimeVersion;
  std::vector<FeedArtifact> Artifacts;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("channel", &FeedRelease::Channel),
                           field("runtimeVersion", &FeedRelease::RuntimeVersion),
                           field("artifacts", &FeedRelease::Artifacts));
  }
};

// The signed document of the feed, releases in order of preference.
struct FeedDocument {
  std::vector<FeedRelease> Releases;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("releases", &FeedDocument::Releases)); }
};

// Hands a staged release over: (setup program path, version).
using SpawnApplyFunc = std::function<errs::Status(const std::string& setup_binary, const std::string& version)>;

struct Options {
  std::string CurrentVersion;
  std::string VersionsDir;
  std::shared_ptr<httpclient::Doer> Doer;
  std::shared_ptr<timex::Clock> Now;
  SpawnApplyFunc SpawnApply;
  std::string TargetOS;
  std::string TargetArch;
  // Where the feed settings are read from; the process environment when unset.
  EnvLookup Env;
};

class Updater {
 public:
  explicit Updater(Options options);

  // Whether the feed offers another version for this platform. The status is
  // filled as far as the check came, also on failure.
  std::pair<Status, errs::Error> Check(const ctx::Context& c) const;
  // Downloads, verifies and unpacks the offered release into the versions
  // directory and hands it over; returns the staged version.
  errs::Result<std::string> Apply(const ctx::Context& c) const;

  bool configured() const { return !feedURL_.empty() && !trustedKeys_.empty() && !channel_.empty(); }
  const std::string& feed_url() const { return feedURL_; }
  const std::string& channel() const { return channel_; }
  const std::string& versions_dir() const { return versionsDir_; }

 private:
  struct Selected {
    FeedRelease release;
    FeedArtifact artifact;
  };
  errs::Result<Selected> select_release(const ctx::Context& c) const;
  errs::Result<std::string> download(const ctx::Context& c, const FeedArtifact& artifact) const;

  std::string feedURL_, trustedKeys_, channel_;
  std::string current_;
  std::string versionsDir_;
  std::shared_ptr<httpclient::Doer> doer_;
  std::shared_ptr<timex::Clock> now_;
  SpawnApplyFunc spawnApply_;
  std::string targetOS_, targetArch_;
};

std::shared_ptr<Updater> New(Options options);

// The updater of the running service: app-managed when
// QUAV_HALYX_APP_MANAGED_UPDATE_REQUEST names the request file, otherwise the
// release's setup program is started with "--update-in-place".
std::shared_ptr<Updater> NewForRuntimeWithDoer(std::string current_version, std::shared_ptr<httpclient::Doer> doer);
std::shared_ptr<Updater> NewForExecutable(std::string current_version, std::shared_ptr<httpclient::Doer> doer,
                                          std::string_view executable, const EnvLookup& env);

}  // namespace halyx::selfupdate
