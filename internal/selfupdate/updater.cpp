#include "internal/selfupdate/updater.h"

#include "internal/feedsign/feedsign.h"
#include "internal/hashing/hashing.h"
#include "internal/http/read.h"
#include "internal/selfupdate/fileutil.h"
#include "internal/selfupdate/process.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::selfupdate {

namespace {

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(300);

const std::string& first_non_empty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// Reads at most limit bytes of the body and closes it; bytes beyond are not read.
errs::Result<std::string> read_at_most(httpclient::Response& r, size_t limit) {
  auto out = http::read_at_most(*r.body, limit);
  (void)r.body->close();
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

errs::Status validate_artifact(const FeedArtifact& a) {
  if (!a.URL.starts_with("https://")) return errs::fail("release artifact URL is not https");
  if (!is_hex64(a.SHA256)) return errs::fail("release artifact digest is invalid");
  if (a.SizeBytes <= 0 || a.SizeBytes > maximumArchiveBytes) return errs::fail("release artifact size is invalid");
  return {};
}

}  // namespace

Updater::Updater(Options o) {
  EnvLookup env = o.Env ? o.Env : EnvLookup(process_env);
  // Taken as they are, without trimming.
  feedURL_ = first_non_empty(env("QUAV_HALYX_APP_RUNTIME_FEED_URL"), DefaultFeedURL());
  trustedKeys_ = first_non_empty(env("QUAV_HALYX_APP_RUNTIME_FEED_TRUSTED_KEYS"), DefaultTrustedKeys());
  channel_ = first_non_empty(env("QUAV_HALYX_APP_RUNTIME_FEED_CHANNEL"), std::string(DefaultChannel));
  targetOS_ = o.TargetOS.empty() ? std::string(version::os_name()) : o.TargetOS;
  targetArch_ = o.TargetArch.empty() ? std::string(version::arch_name()) : o.TargetArch;
  current_ = std::move(o.CurrentVersion);
  versionsDir_ = std::move(o.VersionsDir);
  spawnApply_ = std::move(o.SpawnApply);
  if (o.Doer) {
    doer_ = std::move(o.Doer);
  } else {
    httpclient::Options co;
    co.timeout = kDefaultRequestTimeout;
    doer_ = std::make_shared<httpclient::Client>(co);
  }
  now_ = o.Now ? std::move(o.Now) : timex::system_clock();
}

std::shared_ptr<Updater> New(Options options) { return std::make_shared<Updater>(std::move(options)); }

std::shared_ptr<Updater> NewForExecutable(std::string current_version, std::shared_ptr<httpclient::Doer> doer,
                                          std::string_view executable, const EnvLookup& env) {
  Options o;
  o.CurrentVersion = std::move(current_version);
  o.Doer = std::move(doer);
  o.VersionsDir = runtimeVersionsDir(executable);
  o.Env = env;
  std::string request_path(textfmt::trim_space(env("QUAV_HALYX_APP_MANAGED_UPDATE_REQUEST")));
  if (!request_path.empty()) {
    // The desktop application switches versions; it watches this file.
    o.SpawnApply = [request_path](const std::string&, const std::string& version) {
      return writeAppManagedUpdateRequest(request_path, version);
    };
  } else {
    o.SpawnApply = [](const std::string& setup_binary, const std::string& version) {
      return start_detached(setup_binary, {"--update-in-place", "--runtime-version", version});
    };
  }
  return New(std::move(o));
}

std::shared_ptr<Updater> NewForRuntimeWithDoer(std::string current_version, std::shared_ptr<httpclient::Doer> doer) {
  return NewForExecutable(std::move(current_version), std::move(doer), executable_path(), process_env);
}

errs::Result<Updater::Selected> Updater::select_release(const ctx::Context& c) const {
  httpclient::Request req;
  req.url = feedURL_;
  auto resp = doer_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  if (resp->status != 200) {
    (void)resp->body->close();
    return errs::fail(fmt::format("release feed answered {}", resp->status));
  }
  auto body = read_at_most(*resp, maximumFeedBytes);
  if (!body) return errs::fail(body.error());

  auto feed = feedsign::Verify(*body, trustedKeys_);
  if (!feed) return errs::fail(feed.error());
  auto doc = jsonx::decode<FeedDocument>(*feed);
  if (!doc) return errs::fail(errs::wrap(doc.error(), "release feed content is unreadable"));

  for (const auto& release : doc->Releases) {
    if (release.Channel != channel_) continue;
    for (const auto& artifact : release.Artifacts) {
      if (artifact.OS != targetOS_ || artifact.Arch != targetArch_) continue;
      if (auto st = validate_artifact(artifact); !st) return errs::fail(st.error());
      return Selected{release, artifact};
    }
  }
  return errs::fail(fmt::format("the release feed offers no {} artifact for {}/{}", channel_, targetOS_, targetArch_));
}

std::pair<Status, errs::Error> Updater::Check(const ctx::Context& c) const {
  Status st;
  st.Object = StatusObject;
  st.CurrentVersion = current_;
  if (!configured()) return {st, ErrNotConfigured};
  st.Configured = true;
  st.Channel = channel_;
  auto sel = select_release(c);
  if (!sel) return {st, sel.error()};
  st.LatestVersion = sel->release.RuntimeVersion;
  // Any other version counts, an older one too: the feed decides.
  st.UpdateAvailable = sel->release.RuntimeVersion != current_;
  st.CheckedAt = timex::format_rfc3339(now_->now());
  return {st, {}};
}

errs::Result<std::string> Updater::download(const ctx::Context& c, const FeedArtifact& artifact) const {
  httpclient::Request req;
  req.url = artifact.URL;
  auto resp = doer_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  if (resp->status != 200) {
    (void)resp->body->close();
    return errs::fail(fmt::format("release artifact answered {}", resp->status));
  }
  auto body = read_at_most(*resp, static_cast<size_t>(artifact.SizeBytes) + 1);
  if (!body) return errs::fail(body.error());
  if (static_cast<int64_t>(body->size()) != artifact.SizeBytes)
    return errs::fail("release artifact size did not match the signed feed");
  if (hashing::sha256_hex(*body) != textfmt::ascii_lower(artifact.SHA256))
    return errs::fail("release artifact digest did not match the signed feed");
  return body;
}

errs::Result<std::string> Updater::Apply(const ctx::Context& c) const {
  if (!configured()) return errs::fail(ErrNotConfigured);
  if (versionsDir_.empty()) return errs::fail("runtime versions directory is unknown");
  auto sel = select_release(c);
  if (!sel) return errs::fail(sel.error());
  const std::string& version = sel->release.RuntimeVersion;
  if (version == current_) return errs::fail(ErrNoUpdate);
  // The version names a folder of the versions directory: refuse one that
  // would lead elsewhere before anything is downloaded.
  if (!validAppManagedRuntimeVersion(version) || textfmt::trim_space(version).size() != version.size())
    return errs::fail(fmt::format("release runtime version {} is invalid", textfmt::quote(version)));
  auto archive = download(c, sel->artifact);
  if (!archive) return errs::fail(archive.error());
  std::string target = clean_path(versionsDir_ + "/" + version);
  if (auto st = extractRuntimeArchive(*archive, target); !st) return errs::fail(st.error());
  std::string setup = clean_path(target + "/" + setupBinaryName(targetOS_));
  if (!file_exists(setup)) {
    return errs::fail(errs::wrap(errs::from_errno(ENOENT, "stat " + setup), "the downloaded release carries no setup binary"));
  }
  if (!spawnApply_) return errs::fail("runtime self-update apply is not wired");
  if (auto st = spawnApply_(setup, version); !st) return errs::fail(st.error());
  return version;
}

}  // namespace halyx::selfupdate
