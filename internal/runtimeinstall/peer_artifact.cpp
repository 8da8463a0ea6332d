#include "internal/runtimeinstall/peer_artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <boost/url/parse.hpp>

#include "internal/fileio/fileio.h"
#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimeinstall/document_fetch.h"
#include "internal/runtimes/managed_inventory.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

// The peer's plan when it answers the plan route itself with 200 and a small
// enough, valid plan.
std::optional<runtimecopy::Plan> fetchPeerPlan(const ctx::Context& c, RuntimeArtifactHTTPClient& client,
                                               const std::string& base, const std::string& grant) {
  httpclient::Request req;
  req.url = base + "/v1/runtime-copies/offers/plan";
  req.header.set("Authorization", "Bearer " + grant);
  req.header.set("Accept", "application/json");
  auto resp = client.Do(c, req);
  if (!resp) return std::nullopt;
  ResponseBodyCloser closer{resp->body};
  auto body = http::read_all(*resp->body, runtimeCopyPlanMaxBytes);
  if (!body || resp->status != 200 || printedURL(resp->url) != printedURL(req.url)) return std::nullopt;
  auto plan = jsonx::decode<runtimecopy::Plan>(*body);
  if (!plan || !plan->Validate()) return std::nullopt;
  return *plan;
}

bool planDescribes(const runtimecopy::Plan& plan, std::string_view runtime_id, const RuntimePlatform& platform,
                   const UpstreamRuntimeArtifact& expected) {
  return plan.RuntimeID == runtime_id && plan.RuntimeVersion == expected.RuntimeVersion && plan.OS == platform.OS &&
         plan.Arch == platform.Arch && normalizeRuntimeBackend(plan.Backend) == normalizeRuntimeBackend(expected.Backend) &&
         plan.ArchiveFormat == expected.ArchiveFormat && plan.SHA256 == textfmt::ascii_lower(expected.SHA256) &&
         plan.SizeBytes == expected.SizeBytes;
}

struct CachedMetadata {
  std::string RuntimeID, RuntimeVersion, OS, Arch, Backend, ArchiveFormat, SHA256;
  int64_t SizeBytes = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using M = CachedMetadata;
    return std::make_tuple(jsonx::field("runtimeId", &M::RuntimeID), jsonx::field("runtimeVersion", &M::RuntimeVersion),
                           jsonx::field("os", &M::OS), jsonx::field("arch", &M::Arch), jsonx::field("backend", &M::Backend),
                           jsonx::field("archiveFormat", &M::ArchiveFormat), jsonx::field("sha256", &M::SHA256),
                           jsonx::field("sizeBytes", &M::SizeBytes));
  }
};

}  // namespace

errs::Result<std::shared_ptr<RuntimeArtifactHTTPClient>> resolvePeerRuntimeArtifact(
    const ctx::Context& c, std::shared_ptr<RuntimeArtifactHTTPClient> client, const runtimecopy::Source& source,
    std::string_view runtime_id, const RuntimePlatform& platform, const UpstreamRuntimeArtifact& expected) {
  if (!client) client = defaultManagedRuntimeHTTPClient();
  std::string grant(textfmt::trim_space(source.Grant));
  if (grant.empty() || textfmt::trim_space(expected.SHA256).empty() || expected.SizeBytes <= 0 ||
      !expected.Components.empty()) {
    return errs::fail("runtime peer source is not compatible with this artifact");
  }
  for (const auto& raw : source.BaseURLs) {
    auto base = runtimecopy::CleanBaseURL(raw);
    if (!base) continue;
    auto plan = fetchPeerPlan(c, *client, *base, grant);
    if (!plan || !planDescribes(*plan, runtime_id, platform, expected)) continue;
    return std::shared_ptr<RuntimeArtifactHTTPClient>(
        std::make_shared<runtimeArtifactGrantClient>(client, grant, *base + "/v1/runtime-copies/offers/artifact"));
  }
  return errs::fail("no verified runtime peer answered");
}

errs::Result<httpclient::Response> runtimeArtifactGrantClient::Do(const ctx::Context& c, httpclient::Request req) {
  if (!boost::urls::parse_absolute_uri(artifactURL_)) return errs::fail("runtime peer artifact URL is invalid");
  std::string asked = req.url;
  req.url = artifactURL_;
  req.header.set("Authorization", "Bearer " + grant_);
  auto resp = base_->Do(c, std::move(req));
  if (!resp) return resp;
  if (!resp->url.empty() && printedURL(resp->url) == printedURL(artifactURL_)) {
    // The installer checks the answer against the URL it asked for.
    resp->url = std::move(asked);
    return resp;
  }
  if (resp->body) (void)resp->body->close();
  return errs::fail("runtime peer artifact redirected");
}

errs::Result<std::pair<runtimecopy::Plan, runtimecopy::LocalArtifact>> FindCachedRuntimeArtifact(
    std::string_view runtime_dir, std::string_view runtime_id, std::string_view release_version, std::string_view backend) {
  auto descriptor = Find(textfmt::trim_space(runtime_id));
  if (!descriptor || !descriptor->Managed) return errs::fail("runtime is not managed");
  std::string release(textfmt::trim_space(release_version));
  std::string wanted_backend = normalizeRuntimeBackend(backend);
  std::string storage = managedRuntimeStorageVersion(release, wanted_backend);
  if (wanted_backend.empty()) {
    auto versions = runtimes::ListManagedRuntimeVersionsForRuntime(runtime_dir, descriptor->ID);
    if (!versions) return errs::fail(versions.error());
    for (const auto& v : *versions) {
      if (v.ReleaseVersion == release || (v.ReleaseVersion.empty() && v.RuntimeVersion == release)) {
        storage = v.RuntimeVersion;
        wanted_backend = normalizeRuntimeBackend(v.Backend);
        break;
      }
    }
  }
  auto dir = managedRuntimeVersionDirectory(runtime_dir, descriptor->ID, storage);
  if (!dir) return errs::fail(dir.error());
  if (auto st = runtimes::requireManagedRuntimeVersionDirectory(*dir); !st) return errs::fail(st.error());
  auto bytes = fileio::read_file(*dir + "/" + std::string(cachedRuntimeArtifactMetadataName));
  if (!bytes) return errs::fail(bytes.error());
  auto metadata = jsonx::decode<CachedMetadata>(*bytes);
  if (!metadata) return errs::fail("cached runtime artifact metadata is invalid");
  runtimecopy::Plan plan{std::string(runtimecopy::PlanObject), metadata->RuntimeID, metadata->RuntimeVersion,
                         metadata->OS, metadata->Arch, metadata->Backend, metadata->ArchiveFormat, metadata->SHA256,
                         metadata->SizeBytes};
  if (!plan.Validate() || plan.RuntimeID != descriptor->ID || plan.RuntimeVersion != release ||
      plan.Backend != wanted_backend) {
    return errs::fail("cached runtime artifact identity is invalid");
  }
  std::string path = *dir + "/" + std::string(cachedRuntimeArtifactName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != plan.SizeBytes) {
    return errs::fail("cached runtime artifact is unavailable");
  }
  auto mtime = timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return std::pair{std::move(plan), runtimecopy::LocalArtifact{std::move(path), mtime}};
}

errs::Status retainRuntimeArtifact(int archive_fd, std::string_view version_dir, const runtimecopy::Plan& plan) {
  if (auto st = plan.Validate(); !st) return st;
  std::string archive = std::string(version_dir) + "/" + std::string(cachedRuntimeArtifactName);
  std::string metadata = std::string(version_dir) + "/" + std::string(cachedRuntimeArtifactMetadataName);
  bool own_metadata = false;
  auto discard = [&](errs::Error err) -> errs::Status {
    ::unlink(archive.c_str());
    if (own_metadata) ::unlink(metadata.c_str());
    return errs::fail(std::move(err));
  };
  // An archive that itself holds files of these names keeps them: nothing is
  // overwritten.
  int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return errs::fail(errs::from_errno(errno, "create " + archive));
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    ::close(out);
    return discard(errs::from_errno(errno, "rewind runtime artifact"));
  }
  char buf[65536];
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(archive_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(out);
      return discard(errs::from_errno(errno, "read runtime artifact"));
    }
    if (n == 0) break;
    if (auto st = fileio::write_all(out, std::string_view(buf, static_cast<size_t>(n)), archive); !st) {
      ::close(out);
      return discard(st.error());
    }
    copied += n;
  }
  if (::close(out) != 0) return discard(errs::from_errno(errno, "close " + archive));
  if (copied != plan.SizeBytes) return discard(errs::New("retained runtime artifact size changed"));
  CachedMetadata m{plan.RuntimeID, plan.RuntimeVersion, plan.OS,     plan.Arch,
                   plan.Backend,   plan.ArchiveFormat,  plan.SHA256, plan.SizeBytes};
  int mf = ::open(metadata.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (mf < 0) return discard(errs::from_errno(errno, "create " + metadata));
  own_metadata = true;
  auto written = fileio::write_all(mf, jsonx::encode(m), metadata);
  if (::close(mf) != 0 && written) written = errs::fail(errs::from_errno(errno, "close " + metadata));
  if (!written) return discard(written.error());
  return {};
}

}  // namespace halyx::runtimeinstall
