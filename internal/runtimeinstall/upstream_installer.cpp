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
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

void report(const RuntimeActionProgressReporter& progress, const ctx::Context& c, int64_t value, std::string_view stage) {
  if (progress) progress(c, RuntimeActionProgress{value, std::string(stage)});
}

errs::Status validateUpstreamURL(std::string_view raw) {
  auto u = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->encoded_host().empty()) {
    return errs::fail(managedRuntimeStageError("artifact.url", "must be an absolute https URL"));
  }
  if (u->has_userinfo()) return errs::fail(managedRuntimeStageError("artifact.url", "must not include credentials"));
  return {};
}

}  // namespace

assembledUpstreamRuntimeArtifact::assembledUpstreamRuntimeArtifact(assembledUpstreamRuntimeArtifact&& o) noexcept
    : File(std::exchange(o.File, -1)), SizeBytes(o.SizeBytes), SHA256(std::move(o.SHA256)) {}

assembledUpstreamRuntimeArtifact::~assembledUpstreamRuntimeArtifact() {
  if (File >= 0) ::close(File);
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

errs::Result<assembledUpstreamRuntimeArtifact> assembleUpstreamRuntimeArtifact(
    const ctx::Context& c, const std::shared_ptr<RuntimeArtifactHTTPClient>& client,
    const UpstreamRuntimeArtifact& candidate, int64_t max_bytes, const RuntimeActionProgressReporter& progress) {
  if (auto st = validateUpstreamRuntimeArtifact(candidate); !st) return errs::fail(st.error());
  if (max_bytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(managedRuntimeStageError("maxBytes", "must leave room for overflow detection"));
  }
  if (!candidate.Components.empty()) {
    return errs::fail(managedRuntimeStageError("artifact.components", "are not supported by this build"));
  }
  int64_t limit = max_bytes > 0 ? max_bytes : defaultManagedRuntimeArtifactMaxBytes;
  if (candidate.SizeBytes > limit) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "exceeds the maximum managed runtime artifact size"));
  }
  uint64_t required = saturatingAdd(static_cast<uint64_t>(candidate.SizeBytes), managedRuntimeDiskReserveBytes);
  auto fd = createArtifactTempFile("quav-halyx-upstream-runtime-artifact-", required, {});
  if (!fd) return errs::fail(fd.error());
  assembledUpstreamRuntimeArtifact out;
  out.File = *fd;
  report(progress, c, 25, "downloading");

  ReleaseArtifact download;
  download.URL = candidate.URL;
  download.SizeBytes = candidate.SizeBytes;
  FileByteWriter file(out.File);
  HashingByteWriter hashing(file);
  std::optional<runtimeProgressWriter> progress_writer;
  ByteWriter* writer = &hashing;
  if (progress && candidate.SizeBytes > 0) {
    progress_writer.emplace(c, hashing, progress, candidate.SizeBytes);
    writer = &*progress_writer;
  }
  std::shared_ptr<RuntimeArtifactHTTPClient> http = client ? client : defaultManagedRuntimeHTTPClient();
  ArtifactDownloadRules rules{false, "downloaded size did not match upstream metadata"};
  auto bytes = downloadManagedRuntimeArtifact(c, *http, download, limit, *writer, rules);
  if (!bytes) return errs::fail(bytes.error());
  out.SizeBytes = *bytes;
  out.SHA256 = hashing::hex(hashing.sum());
  std::string want = textfmt::ascii_lower(textfmt::trim_space(candidate.SHA256));
  if (!want.empty() && want != out.SHA256) {
    return errs::fail(managedRuntimeStageError("artifact.sha256", "downloaded digest did not match release metadata"));
  }
  return out;
}

// ---- the installer

UpstreamRuntimeInstaller::UpstreamRuntimeInstaller(UpstreamRuntimeInstallerOptions options) : o_(std::move(options)) {
  applyManagedRuntimeDownloadDefaults(o_);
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
