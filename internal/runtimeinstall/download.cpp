#include "internal/runtimeinstall/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <boost/url/parse.hpp>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/logging/logging.h"
#include "internal/runtimeinstall/document_fetch.h"
#include "internal/runtimeinstall/peer_artifact.h"
#include "internal/runtimeinstall/promotion.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

void reportProgress(const RuntimeActionProgressReporter& reporter, const ctx::Context& c, int64_t progress,
                    std::string_view stage) {
  if (reporter) reporter(c, RuntimeActionProgress{progress, std::string(stage)});
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

errs::Result<size_t> FileByteWriter::write(std::string_view bytes) {
  // The file has no name: it is unlinked as soon as it is made.
  if (auto st = fileio::write_all(fd_, bytes, "runtime artifact"); !st) return errs::fail(st.error());
  return bytes.size();
}

errs::Result<size_t> HashingByteWriter::write(std::string_view bytes) {
  auto n = next_.write(bytes);
  if (n && *n > 0) hash_.update(bytes.substr(0, *n));
  return n;
}

// ---- progress

errs::Result<size_t> runtimeProgressWriter::write(std::string_view bytes) {
  auto n = next_.write(bytes);
  if (n && *n > 0) {
    writtenBytes_ += static_cast<int64_t>(*n);
    report();
  } else if (!n) {
    // A failed write may still have taken some bytes; they are not counted.
  }
  return n;
}

void runtimeProgressWriter::report() {
  if (!reporter_ || totalBytes_ <= 0) return;
  double share = static_cast<double>(writtenBytes_) / static_cast<double>(totalBytes_);
  auto progress = minProgress_ + static_cast<int64_t>(share * static_cast<double>(maxProgress_ - minProgress_));
  progress = std::clamp(progress, minProgress_, maxProgress_);
  if (progress >= lastProgress_ + 2 || (progress == maxProgress_ && lastProgress_ != maxProgress_)) {
    lastProgress_ = progress;
    reporter_(ctx_, RuntimeActionProgress{progress, "downloading"});
  }
}

// ---- the download

errs::Status validateManagedRuntimeDownloadResponseURL(const httpclient::Response& response,
                                                       const ReleaseArtifact& artifact) {
  if (response.url.empty()) {
    return errs::fail(managedRuntimeStageError("artifact.url", "download response URL could not be verified"));
  }
  if (printedURL(response.url) != textfmt::trim_space(artifact.URL)) {
    return errs::fail(managedRuntimeStageError("artifact.url", "redirects are not allowed for managed runtime artifacts"));
  }
  return {};
}

errs::Result<int64_t> downloadManagedRuntimeArtifact(const ctx::Context& c, RuntimeArtifactHTTPClient& client,
                                                     const ReleaseArtifact& artifact, int64_t max_bytes,
                                                     ByteWriter& writer, const ArtifactDownloadRules& rules) {
  std::string url(textfmt::trim_space(artifact.URL));
  if (!boost::urls::parse_absolute_uri(url)) {
    return errs::fail(managedRuntimeStageError("artifact.url", "request could not be created"));
  }
  auto resp = client.Do(c, runtimeInstallerRequest(url, "application/octet-stream"));
  if (!resp) return errs::fail(managedRuntimeStageError("artifact.url", "download request failed"));
  ResponseBodyCloser closer{resp->body};
  if (rules.RequireSameURL) {
    if (auto st = validateManagedRuntimeDownloadResponseURL(*resp, artifact); !st) return errs::fail(st.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    return errs::fail(managedRuntimeStageError("artifact.url", fmt::format("download returned HTTP {}", resp->status)));
  }
  if (!resp->body) return errs::fail(managedRuntimeStageError("artifact.body", "must not be empty"));
  int64_t limit = artifact.SizeBytes > 0 ? artifact.SizeBytes : max_bytes;
  if (resp->content_length > limit) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "response is larger than expected"));
  }
  // One byte past the limit tells a body of exactly the limit from a longer one.
  uint64_t cap = static_cast<uint64_t>(limit) + 1;
  uint64_t copied = 0;
  std::string buf(256 * 1024, '\0');
  while (copied < cap) {
    auto n = resp->body->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - copied)));
    if (!n) return errs::fail(managedRuntimeStageError("artifact.body", "download body could not be read", n.error()));
    if (*n == 0) break;
    auto w = writer.write(std::string_view(buf.data(), *n));
    if (!w) return errs::fail(managedRuntimeStageError("artifact.body", "download body could not be read", w.error()));
    copied += *n;
  }
  if (copied > static_cast<uint64_t>(limit)) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "download exceeded the expected size"));
  }
  if (artifact.SizeBytes > 0 && copied != static_cast<uint64_t>(artifact.SizeBytes)) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", rules.SizeMismatchMessage));
  }
  return static_cast<int64_t>(copied);
}

// ---- staging

errs::Result<ValidatedStageOptions> validateManagedRuntimeStageOptions(const ManagedRuntimeStageOptions& o) {
  if (auto st = runtimerelease::ValidateReleaseManifest(o.Manifest); !st) return errs::fail(st.error());
  if (!releaseArtifactInManifest(o.Manifest, o.Artifact)) {
    return errs::fail(errs::typed(ManagedRuntimePromotionError{"artifact", "must be present in the validated manifest"}));
  }
  auto root = prepareManagedRuntimeRoot(o.RuntimeDir);
  if (!root) return errs::fail(root.error());
  auto id = cleanManagedRuntimePathSegment(o.Manifest.RuntimeID);
  if (!id) return errs::fail(managedRuntimeStageError("manifest.runtimeId", "must be a single path segment"));
  auto version = cleanManagedRuntimePathSegment(o.Manifest.RuntimeVersion);
  if (!version) return errs::fail(managedRuntimeStageError("manifest.runtimeVersion", "must be a single path segment"));
  return ValidatedStageOptions{o.Artifact, *root, *id + "-" + *version + "-"};
}

errs::Result<int> createArtifactTempFile(std::string_view pattern, uint64_t required_bytes,
                                         const RuntimeFilesystemSpaceProvider& disk_space, std::string_view message) {
  std::string dir = runtimeTempDir();
  std::string path = dir + "/" + std::string(pattern) + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    errs::Error err = managedRuntimeStageError("artifact.temp", std::string(message), errs::from_errno(errno, "create temp file"));
    return errs::fail(managedRuntimeDiskFailure(dir, required_bytes, disk_space, err));
  }
  ::unlink(path.c_str());
  return fd;
}

errs::Result<ManagedRuntimeStage> StageManagedRuntimeArtifact(const ctx::Context& c, const ManagedRuntimeStageOptions& o) {
  auto valid = validateManagedRuntimeStageOptions(o);
  if (!valid) return errs::fail(valid.error());
  std::shared_ptr<RuntimeArtifactHTTPClient> client = o.Client ? o.Client : defaultManagedRuntimeHTTPClient();
  if (o.MaxBytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(managedRuntimeStageError("maxBytes", "must leave room for overflow detection"));
  }
  int64_t max_bytes = o.MaxBytes > 0 ? o.MaxBytes : defaultManagedRuntimeArtifactMaxBytes;
  const ReleaseArtifact& artifact = valid->Artifact;
  if (artifact.SizeBytes > max_bytes) {
    return errs::fail(managedRuntimeStageError("artifact.sizeBytes", "exceeds the maximum managed runtime artifact size"));
  }
  if (auto st = managedRuntimeInitialDiskPreflight(valid->RuntimeDir, artifact.SizeBytes, o.DiskSpace); !st) {
    return errs::fail(st.error());
  }
  uint64_t required =
      saturatingAdd(artifact.SizeBytes > 0 ? static_cast<uint64_t>(artifact.SizeBytes) : 0, managedRuntimeDiskReserveBytes);
  auto fd = createArtifactTempFile("quav-halyx-runtime-artifact-", required, o.DiskSpace);
  if (!fd) return errs::fail(fd.error());
  FdCloser closer{*fd};

  reportProgress(o.Progress, c, 25, "downloading");
  FileByteWriter file(*fd);
  HashingByteWriter hashing(file);
  std::optional<runtimeProgressWriter> progress;
  ByteWriter* writer = &hashing;
  if (o.Progress && artifact.SizeBytes > 0) {
    progress.emplace(c, hashing, o.Progress, artifact.SizeBytes);
    writer = &*progress;
  }
  auto bytes = downloadManagedRuntimeArtifact(c, *client, artifact, max_bytes, *writer);
  if (!bytes) return errs::fail(managedRuntimeDiskFailure(runtimeTempDir(), required, o.DiskSpace, bytes.error()));
  if (auto st = runtimerelease::verifyArtifactDigestSum(hashing.sum(), artifact.SHA256); !st) {
    return errs::fail(st.error());
  }
  return stageManagedRuntimeArchiveFile(*fd, o, artifact, *bytes, artifact.SHA256);
}

errs::Result<ManagedRuntimeStage> stageManagedRuntimeArchiveFile(int fd, const ManagedRuntimeStageOptions& o,
                                                                const ReleaseArtifact&, int64_t bytes,
                                                                std::string_view digest) {
  auto valid = validateManagedRuntimeStageOptions(o);
  if (!valid) return errs::fail(valid.error());
  const ReleaseArtifact& artifact = valid->Artifact;
  reportProgress(o.Progress, ctx::background(), 75, "extracting");
  auto rewind = [&]() -> errs::Status {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      return errs::fail(managedRuntimeStageError("artifact.temp", "could not rewind artifact temp file"));
    }
    return {};
  };
  if (auto st = rewind(); !st) return errs::fail(st.error());
  runtimerelease::FileReader planned(fd);
  auto plan = runtimerelease::PlanReleaseArchive(planned, artifact);
  if (!plan) return errs::fail(plan.error());
  if (auto st = managedRuntimeExtractionDiskPreflight(valid->RuntimeDir, *plan, o.DiskSpace); !st) {
    return errs::fail(st.error());
  }
  if (auto st = rewind(); !st) return errs::fail(st.error());

  uint64_t required = managedRuntimeExtractionRequiredBytes(*plan);
  auto diskFailure = [&](const errs::Error& err) {
    return managedRuntimeDiskFailure(valid->RuntimeDir, required, o.DiskSpace, err);
  };
  std::string staging_root = valid->RuntimeDir + "/" + std::string(managedRuntimeStagingDirName);
  if (auto made = fileio::make_dirs(staging_root, 0755); !made) {
    return errs::fail(diskFailure(managedRuntimeStageError("extraction.destination", "could not create staging root",
                                                           made.error())));
  }
  std::string staging = staging_root + "/" + valid->StagingPrefix + "XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) {
    return errs::fail(diskFailure(managedRuntimeStageError("extraction.destination", "could not create staging directory",
                                                           errs::from_errno(errno, "mkdir " + staging))));
  }
  runtimerelease::FileReader extracted(fd);
  auto extraction = runtimerelease::ExtractReleaseArchive(extracted, artifact, *plan, staging);
  if (!extraction) {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    return errs::fail(diskFailure(extraction.error()));
  }
  // A copy is described by its backend; an archive for no backend in
  // particular is not kept.
  if (o.RetainArchive && !normalizeRuntimeBackend(artifact.Backend).empty()) {
    runtimecopy::Plan plan{std::string(runtimecopy::PlanObject), o.Manifest.RuntimeID, o.Manifest.RuntimeVersion,
                           artifact.OS, artifact.Arch, normalizeRuntimeBackend(artifact.Backend), artifact.ArchiveFormat,
                           textfmt::ascii_lower(textfmt::trim_space(digest)), bytes};
    if (auto st = retainRuntimeArtifact(fd, staging, plan); !st) {
      // Peers then download from the publisher; the install itself is whole.
      logging::info("runtime archive is not retained for peer copies",
                    {{"runtimeId", plan.RuntimeID}, {"reason", st.error().message()}});
    }
  }
  return ManagedRuntimeStage{artifact, bytes, std::string(digest), std::move(*extraction)};
}

}  // namespace halyx::runtimeinstall
