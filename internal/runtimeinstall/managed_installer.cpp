#include "internal/runtimeinstall/managed_installer.h"

#include <filesystem>
#include <limits>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/logging/logging.h"
#include "internal/runtimeinstall/peer_artifact.h"
#include "internal/runtimeinstall/promotion.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

const ManagedRuntimeSelectionError* selectionRecord(const errs::Error& err) {
  return errs::as<ManagedRuntimeSelectionError>(err);
}

bool selectionSaysDamaged(const errs::Error& err) {
  const auto* r = selectionRecord(err);
  if (r == nullptr) return false;
  return (r->Field == "runtimeVersion" && r->Message == "must be a real runtime directory") ||
         r->Field == "executablePath" || r->Field == "metadata" || r->Field.starts_with("metadata.");
}

int64_t clampToInt64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

void report(const InstallOptions& options, const ctx::Context& c, int64_t progress, std::string_view stage) {
  if (options.Progress) options.Progress(c, RuntimeActionProgress{progress, std::string(stage)});
}

}  // namespace

bool selectionSaysVersionAbsent(const errs::Error& err) {
  const auto* r = selectionRecord(err);
  if (r == nullptr) return false;
  return (r->Field == "runtimeVersion" && r->Message == "must reference a retained managed runtime version") ||
         (r->Field == "runtimeDir" && r->Message == "does not contain managed runtimes");
}

// ---- records and details

domain::Service managedInstalledService(const domain::Service& service, const Descriptor& descriptor,
                                        const RuntimeInstallState& state, const InstallOptions& options) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  s.State = std::string(domain::ServiceStateStopped);
  int64_t port = options.Port;
  if (port == 0 && s.BaseURL.empty()) port = descriptor.DefaultPort;
  if (port > 0) s.BaseURL = BaseURLForPort(port);
  s.Managed = true;
  s.Metadata.erase("pid");
  s.Metadata["managedBy"] = ManagedByHalyx;
  s.Metadata["runtimeInstall"] = state.Metadata();
  return s;
}

namespace {

boost::json::object commonDetails(const domain::Service& service, const RuntimeInstallState& state,
                                  std::string_view action) {
  boost::json::object d;
  d["installStrategy"] = "managed";
  d["executable"] = state.Executable;
  d["runtimeAction"] = action;
  d["runtimeVersion"] = state.RuntimeVersion;
  d["executablePath"] = state.ExecutablePath;
  if (!state.ReleaseVersion.empty()) d["releaseVersion"] = state.ReleaseVersion;
  if (!state.Backend.empty()) d["runtimeBackend"] = state.Backend;
  if (action == "install") {
    d["runtimeInstalled"] = true;
  } else {
    d["runtimeUpdated"] = true;
  }
  if (!service.BaseURL.empty()) d["baseUrl"] = service.BaseURL;
  return d;
}

}  // namespace

boost::json::object managedInstallActionDetails(const domain::Service& service, const RuntimeInstallState& state,
                                                const ManagedRuntimeStage& stage, std::string_view action,
                                                const ManagedRuntimeRetentionResult& retention,
                                                const errs::Error& retention_err) {
  boost::json::object d = commonDetails(service, state, action);
  d["artifactBytes"] = stage.Bytes;
  d["artifactSHA256"] = stage.SHA256;
  if (retention.KeptVersions > 0) d["runtimeRetainedVersions"] = retention.KeptVersions;
  d["runtimePrunedVersions"] = retention.RemovedVersions;
  if (retention_err) d["runtimeRetentionFailed"] = true;
  return d;
}

boost::json::object managedReusedInstallActionDetails(const domain::Service& service, const RuntimeInstallState& state,
                                                      std::string_view action) {
  boost::json::object d = commonDetails(service, state, action);
  d["reused"] = true;
  return d;
}

// ---- reuse and adoption

errs::Result<ManagedRuntimeReuse> maybeReuseManagedRuntimeVersion(std::string_view runtime_dir,
                                                                  const domain::Service& service,
                                                                  const Descriptor& descriptor,
                                                                  std::string_view release_version,
                                                                  std::string_view backend, std::string_view action,
                                                                  const InstallOptions& options, timex::Time updated_at) {
  auto current = RuntimeInstallStateFromMetadata(service.Metadata);
  std::string target = managedRuntimeStorageVersion(release_version, backend);
  bool recorded = current && current->Strategy == InstallStrategyManaged && !current->RuntimeVersion.empty() &&
                  current->Executable == descriptor.Executable;
  bool active_matches = recorded && current->RuntimeVersion == target &&
                        normalizeRuntimeBackend(current->Backend) == normalizeRuntimeBackend(backend);
  if (!active_matches && !(action == "update" && recorded)) {
    return maybeAdoptManagedRuntimeVersion(runtime_dir, service, descriptor, target, action, options, updated_at);
  }
  auto selected = SelectManagedRuntimeVersion(
      {std::string(runtime_dir), descriptor.ID, target, std::string(action), updated_at});
  if (selected) {
    domain::Service installed = managedInstalledService(service, descriptor, *selected, options);
    return ManagedRuntimeReuse{installed, managedReusedInstallActionDetails(installed, *selected, action), true};
  }
  if ((!active_matches || action == "install") && selectionSaysVersionAbsent(selected.error())) {
    return ManagedRuntimeReuse{};
  }
  return errs::fail(selected.error());
}

errs::Result<ManagedRuntimeReuse> maybeAdoptManagedRuntimeVersion(std::string_view runtime_dir,
                                                                  const domain::Service& service,
                                                                  const Descriptor& descriptor,
                                                                  std::string_view runtime_version,
                                                                  std::string_view action, const InstallOptions& options,
                                                                  timex::Time updated_at) {
  if (action != "install" && action != "update") return ManagedRuntimeReuse{};
  auto version_dir = managedRuntimeVersionDirectory(runtime_dir, descriptor.ID, runtime_version);
  if (!version_dir) return ManagedRuntimeReuse{};
  auto selected = SelectManagedRuntimeVersion(
      {std::string(runtime_dir), descriptor.ID, std::string(runtime_version), std::string(action), updated_at});
  if (selected) {
    domain::Service installed = managedInstalledService(service, descriptor, *selected, options);
    auto details = managedReusedInstallActionDetails(installed, *selected, action);
    if (action == "install") details["runtimeAdopted"] = true;
    return ManagedRuntimeReuse{installed, std::move(details), true};
  }
  if (selectionSaysVersionAbsent(selected.error())) return ManagedRuntimeReuse{};
  if (action == "install" && selectionSaysDamaged(selected.error())) {
    std::error_code ec;
    std::filesystem::remove_all(*version_dir, ec);
    if (ec) {
      return errs::fail(errs::typed(ManagedRuntimeSelectionError{"runtimeVersion", "could not replace orphaned runtime version"},
                                    {errs::New(ec.message())}));
    }
    return ManagedRuntimeReuse{};
  }
  return errs::fail(selected.error());
}

// ---- errors users see

errs::Error managedRuntimeStagingActionError(const errs::Error& err, std::string_view fallback) {
  if (const auto* disk = errs::as<ManagedRuntimeDiskSpaceError>(err)) {
    boost::json::object metadata{{"requiredBytes", clampToInt64(disk->RequiredBytes)}};
    if (disk->AvailableBytesKnown) metadata["availableBytes"] = clampToInt64(disk->AvailableBytes);
    return NewActionError(CodeInsufficientDiskSpace, "Not enough storage is available to install this runtime.", {},
                          std::move(metadata));
  }
  std::string message(fallback);
  if (const auto* stage = errs::as<ManagedRuntimeStageError>(err)) {
    if (stage->Field == "artifact.url") {
      message = "The engine download could not be reached. Check the connection and try again.";
    } else if (stage->Field == "artifact.body") {
      message = "The engine download was interrupted. Check the connection and try again.";
    } else if (stage->Field == "artifact.sha256" || stage->Field == "artifact.sizeBytes") {
      message = "The engine download could not be verified. Try downloading it again.";
    }
  }
  return NewActionError(CodeInstallFailed, std::move(message));
}

std::string runtimeLogReason(const errs::Error& err) {
  if (!err) return {};
  static const RE2 webAddress(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\t\n\f\r "'<>]+)");
  std::string_view text = err.message();
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && webAddress.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t at = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    std::string_view address(match.data(), match.size());
    size_t keep = address.find_last_not_of(".,;:)]}");
    std::string_view suffix = keep == std::string_view::npos ? address : address.substr(keep + 1);
    address = address.substr(0, address.size() - suffix.size());
    auto u = boost::urls::parse_uri(address);
    if (!u || u->encoded_host().empty()) {
      out += "[url]";
    } else {
      out += std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
    }
    out.append(suffix);
    pos = at + match.size();
  }
  out.append(text.substr(pos));
  return out;
}

// ---- steps both installers take

errs::Result<Descriptor> installableDescriptor(const domain::Service& service, const ServiceAction& action) {
  auto descriptor = Find(service.ID);
  if (!descriptor || descriptor->Executable.empty()) {
    return errs::fail(NewActionError(CodeActionUnsupported, fmt::format("Runtime service {} does not have an installable executable.",
                                                                        textfmt::quote(service.ID))));
  }
  if (action != "install" && action != "update") {
    return errs::fail(NewActionError(CodeActionUnsupported,
                                     fmt::format("Runtime action {} is not an install action.", textfmt::quote(action))));
  }
  if (service.State == domain::ServiceStateRunning) {
    return errs::fail(NewActionError(CodeInvalidConfiguration,
                                     "Stop the runtime before installing or updating a downloaded managed runtime."));
  }
  return *descriptor;
}

std::shared_ptr<RuntimeArtifactHTTPClient> artifactClientFor(const ctx::Context& c,
                                                             std::shared_ptr<RuntimeArtifactHTTPClient> client,
                                                             const InstallOptions& options, const Descriptor& descriptor,
                                                             const RuntimePlatform& platform,
                                                             const UpstreamRuntimeArtifact& expected) {
  if (!options.ArtifactSource) return client;
  auto peer = resolvePeerRuntimeArtifact(c, client, *options.ArtifactSource, descriptor.ID, platform, expected);
  if (peer) return *peer;
  logging::info("verified runtime peer unavailable; using signed upstream artifact",
                {{"serviceId", descriptor.ID}, {"runtimeVersion", expected.RuntimeVersion}});
  return client;
}

ActionResult promoteAndRetainManagedRuntime(const ctx::Context& c, std::string_view runtime_dir, const domain::Service& service,
                                            const Descriptor& descriptor, const ReleaseManifest& manifest,
                                            const ReleaseArtifact& artifact, const ManagedRuntimeStage& stage,
                                            const ServiceAction& action, const InstallOptions& options,
                                            timex::Time now, std::string_view promotion_failed) {
  report(options, c, 90, "promoting");
  auto promoted = PromoteManagedRuntime({std::string(runtime_dir), manifest, artifact, stage.Extraction, action, now});
  if (!promoted) {
    std::error_code ec;
    std::filesystem::remove_all(stage.Extraction.Destination, ec);
    logging::warn("runtime artifact could not be promoted",
                  {{"serviceId", descriptor.ID}, {"reason", runtimeLogReason(promoted.error())}});
    return {service, {}, NewActionError(CodeInstallFailed, std::string(promotion_failed))};
  }
  report(options, c, 95, "retaining");
  auto retention = ApplyManagedRuntimeRetention(
      {std::string(runtime_dir), descriptor.ID, promoted->InstallState.RuntimeVersion, 0});
  domain::Service installed = managedInstalledService(service, descriptor, promoted->InstallState, options);
  auto details = managedInstallActionDetails(installed, promoted->InstallState, stage, action, retention.Result,
                                             retention.Err);
  if (retention.Err) {
    logging::warn("managed runtime retention cleanup failed",
                  {{"serviceId", descriptor.ID}, {"reason", runtimeLogReason(retention.Err)}});
    return {installed, std::move(details),
            serviceStateChangedError(NewActionError(CodeInstallFailed, "Managed runtime retention cleanup failed."))};
  }
  return {installed, std::move(details), {}};
}

void applyManagedRuntimeDownloadDefaults(ManagedRuntimeDownloadOptions& o) {
  if (!o.Now) o.Now = timex::system_clock();
  if (o.Platform.OS.empty()) o.Platform.OS = "linux";
  if (o.Platform.Arch.empty()) o.Platform.Arch = "amd64";
}

// ---- the installer

ManagedRuntimeInstaller::ManagedRuntimeInstaller(ManagedRuntimeInstallerOptions options) : o_(std::move(options)) {
  applyManagedRuntimeDownloadDefaults(o_);
}

std::shared_ptr<ManagedRuntimeInstaller> NewManagedRuntimeInstaller(ManagedRuntimeInstallerOptions options) {
  return std::make_shared<ManagedRuntimeInstaller>(std::move(options));
}

ActionResult ManagedRuntimeInstaller::Install(const ctx::Context& c, const domain::Service& service,
                                              const ServiceAction& action, const InstallOptions& options) {
  auto fail = [&](errs::Error err) { return ActionResult{service, {}, std::move(err)}; };
  auto descriptor = installableDescriptor(service, action);
  if (!descriptor) return fail(descriptor.error());
  if (!o_.ManifestSource) {
    return fail(NewActionError(CodeInstallFailed, "Managed runtime release manifest source is not configured."));
  }
  report(options, c, 15, "resolving");
  auto manifest = o_.ManifestSource->Manifest(c, descriptor->ID);
  if (!manifest) {
    logging::warn("runtime release manifest could not be loaded",
                  {{"serviceId", descriptor->ID}, {"reason", runtimeLogReason(manifest.error())}});
    return fail(NewActionError(CodeInstallFailed, "Managed runtime release manifest could not be loaded."));
  }
  std::string requested(textfmt::trim_space(options.RuntimeVersion));
  if (!requested.empty() && requested != manifest->RuntimeVersion) {
    return fail(runtimeVersionNotAvailableActionError(requested, *descriptor));
  }
  RuntimePlatform platform = runtimePlatformForContext(c, o_.Platform, o_.PlatformProvider);
  auto narrowed = runtimerelease::runtimePlatformWithBackend(platform, options.Backend);
  if (!narrowed) return fail(NewActionError(CodeInstallFailed, "Requested runtime backend is invalid."));
  platform = *narrowed;
  auto artifact = runtimerelease::SelectReleaseArtifactForPlatform(*manifest, platform);
  if (!artifact) return fail(NewActionError(CodeInstallFailed, "Managed runtime release manifest is invalid."));
  if (!*artifact) {
    return fail(NewActionError(CodeInstallFailed, "Managed runtime release manifest does not include this platform."));
  }
  if (!runtimerelease::runtimeArtifactMatchesExplicitBackend((*artifact)->Backend, options.Backend)) {
    return fail(NewActionError(CodeInstallFailed,
                               "Managed runtime release manifest does not include the requested backend."));
  }
  const ReleaseArtifact& chosen = **artifact;

  UpstreamRuntimeArtifact expected{manifest->RuntimeVersion, chosen.Backend,   chosen.URL, chosen.SHA256,
                                   chosen.ArchiveFormat,     chosen.SizeBytes, {}};
  auto client = artifactClientFor(c, o_.Client, options, *descriptor, platform, expected);

  auto reuse = maybeReuseManagedRuntimeVersion(o_.RuntimeDir, service, *descriptor, manifest->RuntimeVersion,
                                               chosen.Backend, action, options, o_.Now->now());
  if (!reuse) return fail(NewActionError(CodeInstallFailed, "Managed runtime version could not be reused."));
  if (reuse->Reused) {
    report(options, c, 95, "reusing");
    return {reuse->Service, reuse->Details, {}};
  }

  ManagedRuntimeStageOptions stage_options{o_.RuntimeDir, *manifest, chosen, client, o_.MaxBytes, options.Progress,
                                           o_.DiskSpace};
  auto stage = StageManagedRuntimeArtifact(c, stage_options);
  if (!stage) {
    logging::warn("managed runtime artifact could not be staged",
                  {{"serviceId", descriptor->ID}, {"reason", runtimeLogReason(stage.error())}});
    return fail(managedRuntimeStagingActionError(stage.error(), "Managed runtime artifact could not be staged."));
  }
  return promoteAndRetainManagedRuntime(c, o_.RuntimeDir, service, *descriptor, *manifest, chosen, *stage, action, options,
                                        o_.Now->now(), "Managed runtime artifact could not be promoted.");
}

}  // namespace halyx::runtimeinstall
