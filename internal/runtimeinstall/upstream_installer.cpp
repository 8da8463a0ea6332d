#include "internal/runtimeinstall/upstream_installer.h"

#include <unistd.h>

#include <filesystem>
#include <limits>

#include <boost/url/parse.hpp>

#include "internal/logging/logging.h"
#include "internal/runtimeinstall/document_fetch.h"
#include "internal/runtimeinstall/peer_artifact.h"
#include "internal/runtimeinstall/promotion.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/runtimeinstall/upstream_resolver.h"
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

void report(const RuntimeActionProgressReporter& progress, const ctx::Context& c, int64_t value, std::string_view stage) {
  if (progress) progress(c, RuntimeActionProgress{value, std::string(stage)});
}

}  // namespace

errs::Status validateUpstreamURL(std::string_view raw) {
  auto u = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->encoded_host().empty()) {
    return errs::fail(managedRuntimeStageError("artifact.url", "must be an absolute https URL"));
  }
  if (u->has_userinfo()) return errs::fail(managedRuntimeStageError("artifact.url", "must not include credentials"));
  return {};
}

assembledUpstreamRuntimeArtifact::assembledUpstreamRuntimeArtifact(assembledUpstreamRuntimeArtifact&& o) noexcept
    : File(std::exchange(o.File, -1)), SizeBytes(o.SizeBytes), SHA256(std::move(o.SHA256)), files(std::move(o.files)) {
  o.files.clear();
}

assembledUpstreamRuntimeArtifact::~assembledUpstreamRuntimeArtifact() {
  for (int fd : files) ::close(fd);
}

errs::Status validateUpstreamRuntimeArtifact(const UpstreamRuntimeArtifact& a) {
  if (textfmt::trim_space(a.RuntimeVersion).empty()) {
    return errs::fail(managedRuntimeStageError("manifest.runtimeVersion", "must be set"));
  }
  if (!cleanManagedRuntimePathSegment(a.RuntimeVersion)) {
    return errs::fail(managedRuntimeStageError("manifest.runtimeVersion", "must be a single path segment"));
  }
  if (auto st = runtimerelease::validateRuntimeBackend("artifact.backend", a.Backend); !st) return st;
  if (auto st = validateUpstreamURL(a.URL); !st) return st;
  if (a.ArchiveFormat != "tar.gz" && a.ArchiveFormat != "tar.zst" && a.ArchiveFormat != "zip") {
    return errs::fail(managedRuntimeStageError("artifact.archiveFormat", "must be tar.gz, tar.zst, or zip"));
  }
  if (a.SizeBytes < 0) return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "must be zero or positive"));
  if (!textfmt::trim_space(a.SHA256).empty()) {
    if (auto d = runtimerelease::decodeSHA256("artifact.sha256", a.SHA256); !d) return errs::fail(d.error());
  }
  return {};
}

namespace {

// One bounded, hashed download into a file; its byte count and digest.
errs::Result<std::pair<int64_t, std::string>> downloadUpstreamRuntimeArtifact(
    const ctx::Context& c, RuntimeArtifactHTTPClient& client, const std::string& url, int64_t size_bytes,
    int64_t max_bytes, int fd, const RuntimeActionProgressReporter& progress) {
  ReleaseArtifact download;
  download.URL = url;
  download.SizeBytes = size_bytes;
  FileByteWriter file(fd);
  HashingByteWriter hashing(file);
  std::optional<runtimeProgressWriter> progress_writer;
  ByteWriter* writer = &hashing;
  if (progress && size_bytes > 0) {
    progress_writer.emplace(c, hashing, progress, size_bytes);
    writer = &*progress_writer;
  }
  ArtifactDownloadRules rules{false, "downloaded size did not match upstream metadata"};
  auto bytes = downloadManagedRuntimeArtifact(c, client, download, max_bytes, *writer, rules);
  if (!bytes) return errs::fail(bytes.error());
  return std::pair{*bytes, hashing::hex(hashing.sum())};
}

bool digestMatches(std::string_view expected, std::string_view actual) {
  return textfmt::ascii_lower(textfmt::trim_space(expected)) == textfmt::ascii_lower(textfmt::trim_space(actual));
}

}  // namespace

errs::Status validateUpstreamRuntimeComponent(const UpstreamRuntimeComponent& component) {
  if (auto st = validateUpstreamURL(component.URL); !st) return st;
  if (component.ArchiveFormat != "zip") return errs::fail(managedRuntimeStageError("archiveFormat", "must be zip"));
  if (component.SizeBytes < 0) return errs::fail(managedRuntimeStageError("sizeBytes", "must be zero or positive"));
  if (!component.SHA256.empty()) {
    if (auto d = runtimerelease::decodeSHA256("sha256", component.SHA256); !d) return errs::fail(d.error());
  }
  return {};
}

errs::Result<std::pair<int64_t, std::string>> upstreamArchiveFileDigest(int file, int64_t max_bytes) {
  if (file < 0) return errs::fail(managedRuntimeStageError("artifact.body", "assembled runtime bundle is missing"));
  auto rewind = [&]() -> errs::Status {
    if (::lseek(file, 0, SEEK_SET) != 0) {
      return errs::fail(managedRuntimeStageError("artifact.temp", "could not rewind artifact temp file"));
    }
    return {};
  };
  if (auto st = rewind(); !st) return errs::fail(st.error());
  hashing::Sha256 hash;
  int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::fail(managedRuntimeStageError("artifact.body", "assembled runtime bundle could not be read"));
    if (n == 0) break;
    total += n;
    if (total > max_bytes) {
      return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "assembled runtime bundle exceeded the maximum size"));
    }
    hash.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (auto st = rewind(); !st) return errs::fail(st.error());
  return std::pair{total, hashing::hex(hash.finish())};
}

errs::Result<assembledUpstreamRuntimeArtifact> assembleUpstreamRuntimeArtifact(
    const ctx::Context& c, const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
    const UpstreamRuntimeArtifact& candidate, int64_t max_bytes, const RuntimeActionProgressReporter& progress) {
  if (auto st = validateUpstreamRuntimeArtifact(candidate); !st) return errs::fail(st.error());
  if (max_bytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(managedRuntimeStageError("maxBytes", "must leave room for overflow detection"));
  }
  int64_t declared = candidate.SizeBytes;
  for (size_t i = 0; i < candidate.Components.size(); ++i) {
    const auto& component = candidate.Components[i];
    if (auto st = validateUpstreamRuntimeComponent(component); !st) {
      return errs::fail(managedRuntimeStageError(fmt::format("artifact.components[{}]", i), st.error().message()));
    }
    if (component.SizeBytes > std::numeric_limits<int64_t>::max() - declared) {
      return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "exceeds the maximum managed runtime artifact size"));
    }
    declared += component.SizeBytes;
  }
  int64_t limit = max_bytes > 0 ? max_bytes : defaultManagedRuntimeArtifactMaxBytes;
  if (declared > limit) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "exceeds the maximum managed runtime artifact size"));
  }

  // Every temporary file is unlinked at creation and closed with the
  // assembly, whatever way this returns.
  assembledUpstreamRuntimeArtifact out;
  uint64_t required = saturatingAdd(static_cast<uint64_t>(declared), managedRuntimeDiskReserveBytes);
  auto base = createArtifactTempFile("quav-halyx-upstream-runtime-artifact-", required, {});
  if (!base) return errs::fail(base.error());
  out.files.push_back(*base);
  report(progress, c, 25, "downloading");
  std::shared_ptr<RuntimeArtifactHTTPClient> http = client ? client : defaultUpstreamRuntimeHTTPClient();
  auto downloaded = downloadUpstreamRuntimeArtifact(c, *http, candidate.URL, candidate.SizeBytes, limit, *base, progress);
  if (!downloaded) return errs::fail(downloaded.error());
  if (!textfmt::trim_space(candidate.SHA256).empty() && !digestMatches(candidate.SHA256, downloaded->second)) {
    return errs::fail(managedRuntimeStageError("artifact.sha256", "downloaded digest did not match release metadata"));
  }
  int64_t total = downloaded->first;
  for (size_t i = 0; i < candidate.Components.size(); ++i) {
    const auto& component = candidate.Components[i];
    auto fd = createArtifactTempFile("quav-halyx-upstream-runtime-component-", required, {},
                                     "could not create component temp file");
    if (!fd) return errs::fail(fd.error());
    out.files.push_back(*fd);
    auto part = downloadUpstreamRuntimeArtifact(c, *http, component.URL, component.SizeBytes, limit - total, *fd, progress);
    if (!part) return errs::fail(managedRuntimeStageError(fmt::format("artifact.components[{}]", i), part.error().message()));
    if (!component.SHA256.empty() && !digestMatches(component.SHA256, part->second)) {
      return errs::fail(managedRuntimeStageError(fmt::format("artifact.components[{}].sha256", i),
                                                 "downloaded digest did not match release metadata"));
    }
    total += part->first;
  }
  if (candidate.Components.empty()) {
    out.File = *base;
    out.SizeBytes = downloaded->first;
    out.SHA256 = downloaded->second;
    return out;
  }
  if (candidate.ArchiveFormat != "zip") {
    return errs::fail(managedRuntimeStageError("artifact.components", "are supported only for zip runtime archives"));
  }
  std::vector<int> parts = out.files;
  auto bundle = createArtifactTempFile("quav-halyx-upstream-runtime-bundle-", required, {}, "could not create bundle temp file");
  if (!bundle) return errs::fail(bundle.error());
  out.files.push_back(*bundle);
  if (auto st = mergeUpstreamZipComponentsWithLimit(parts, *bundle, limit); !st) return errs::fail(st.error());
  auto digest = upstreamArchiveFileDigest(*bundle, limit);
  if (!digest) return errs::fail(digest.error());
  out.File = *bundle;
  out.SizeBytes = digest->first;
  out.SHA256 = digest->second;
  return out;
}

// ---- the installer

UpstreamRuntimeInstaller::UpstreamRuntimeInstaller(UpstreamRuntimeInstallerOptions options) : o_(std::move(options)) {
  applyManagedRuntimeDownloadDefaults(o_);
  if (!o_.Client) o_.Client = defaultUpstreamRuntimeHTTPClient();
  if (!o_.Resolver) o_.Resolver = NewDefaultUpstreamRuntimeResolver({.Client = o_.Client});
}

std::shared_ptr<UpstreamRuntimeInstaller> NewUpstreamRuntimeInstaller(UpstreamRuntimeInstallerOptions options) {
  return std::make_shared<UpstreamRuntimeInstaller>(std::move(options));
}

errs::Result<ManagedRuntimeStage> UpstreamRuntimeInstaller::stageForPlatform(
    const ctx::Context& c, const Descriptor& descriptor, const RuntimePlatform& platform,
    const UpstreamRuntimeArtifact& candidate, const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
    const RuntimeActionProgressReporter& progress) {
  auto assembly = assembleUpstreamRuntimeArtifact(c, client, candidate, o_.MaxBytes, progress);
  if (!assembly) return errs::fail(assembly.error());
  if (::lseek(assembly->File, 0, SEEK_SET) != 0) {
    return errs::fail(managedRuntimeStageError("artifact.temp", "could not rewind artifact temp file"));
  }
  runtimerelease::FileReader reader(assembly->File);
  auto exe = runtimerelease::FindReleaseArchiveExecutablePath(reader, candidate.ArchiveFormat, descriptor, platform.OS);
  if (!exe) return errs::fail(exe.error());
  ReleaseArtifact artifact{platform.OS, platform.Arch,         candidate.Backend,        candidate.URL,
                           assembly->SHA256, assembly->SizeBytes, candidate.ArchiveFormat, *exe};
  ReleaseManifest manifest{runtimerelease::ReleaseManifestSchemaVersion, descriptor.ID, candidate.RuntimeVersion,
                           {artifact}};
  ManagedRuntimeStageOptions options;
  options.RuntimeDir = o_.RuntimeDir;
  options.Manifest = std::move(manifest);
  options.Artifact = artifact;
  options.Progress = progress;
  options.RetainArchive = candidate.Components.empty();
  return stageManagedRuntimeArchiveFile(assembly->File, options, artifact, assembly->SizeBytes, assembly->SHA256);
}

ActionResult UpstreamRuntimeInstaller::Install(const ctx::Context& c, const domain::Service& service,
                                               const ServiceAction& action, const InstallOptions& options) {
  auto fail = [&](errs::Error err) { return ActionResult{service, {}, std::move(err)}; };
  auto descriptor = installableDescriptor(service, action);
  if (!descriptor) return fail(descriptor.error());
  if (!o_.Resolver) return fail(NewActionError(CodeInstallFailed, "Upstream runtime resolver is not configured."));
  report(options.Progress, c, 15, "resolving");
  RuntimePlatform platform = runtimePlatformForContext(c, o_.Platform, o_.PlatformProvider);
  auto narrowed = runtimerelease::runtimePlatformWithBackend(platform, options.Backend);
  if (!narrowed) return fail(NewActionError(CodeInstallFailed, "Requested runtime backend is invalid."));
  platform = *narrowed;

  std::string requested(textfmt::trim_space(options.RuntimeVersion));
  errs::Result<UpstreamRuntimeArtifact> resolved = errs::fail("unresolved");
  if (!requested.empty()) {
    auto* versioned = dynamic_cast<VersionedUpstreamRuntimeResolver*>(o_.Resolver.get());
    if (versioned == nullptr) return fail(runtimeVersionNotAvailableActionError(requested, *descriptor));
    resolved = versioned->ResolveVersion(c, *descriptor, platform, requested);
  } else {
    resolved = o_.Resolver->Resolve(c, *descriptor, platform);
  }
  if (!resolved) {
    logging::warn("runtime release could not be resolved",
                  {{"serviceId", descriptor->ID},
                   {"action", action},
                   {"platform", platform.OS + "/" + platform.Arch},
                   {"reason", runtimeLogReason(resolved.error())}});
    if (!requested.empty()) return fail(runtimeVersionNotAvailableActionError(requested, *descriptor));
    if (errs::is(resolved.error(), ErrRuntimeReleaseNotPublished)) return fail(runtimeNotPublishedActionError(*descriptor));
    return fail(NewActionError(CodeInstallFailed,
                               "Halyx could not find a runtime release to install. Check the connection and try again."));
  }
  UpstreamRuntimeArtifact artifact = std::move(*resolved);
  if (!requested.empty() && artifact.RuntimeVersion != requested) {
    return fail(runtimeVersionNotAvailableActionError(requested, *descriptor));
  }

  auto client = artifactClientFor(c, o_.Client, options, *descriptor, platform, artifact);
  if (!runtimerelease::runtimeArtifactMatchesExplicitBackend(artifact.Backend, options.Backend)) {
    return fail(NewActionError(CodeInstallFailed, "Upstream runtime release does not include the requested backend."));
  }

  auto reuse = maybeReuseManagedRuntimeVersion(o_.RuntimeDir, service, *descriptor, artifact.RuntimeVersion,
                                               artifact.Backend, action, options, o_.Now->now());
  if (!reuse) return fail(NewActionError(CodeInstallFailed, "Upstream runtime version could not be reused."));
  if (reuse->Reused) {
    report(options.Progress, c, 95, "reusing");
    return {reuse->Service, reuse->Details, {}};
  }

  auto stage = stageForPlatform(c, *descriptor, platform, artifact, client, options.Progress);
  if (!stage) {
    logging::warn("upstream runtime artifact could not be staged",
                  {{"serviceId", descriptor->ID}, {"reason", runtimeLogReason(stage.error())}});
    return fail(managedRuntimeStagingActionError(stage.error(), "Upstream runtime artifact could not be staged."));
  }
  ReleaseArtifact staged = stage->Artifact;
  staged.SHA256 = stage->SHA256;
  ReleaseManifest manifest{runtimerelease::ReleaseManifestSchemaVersion, descriptor->ID, artifact.RuntimeVersion, {staged}};
  return promoteAndRetainManagedRuntime(c, o_.RuntimeDir, service, *descriptor, manifest, staged, *stage, action, options,
                                        o_.Now->now(), "Upstream runtime artifact could not be promoted.");
}

}  // namespace halyx::runtimeinstall
