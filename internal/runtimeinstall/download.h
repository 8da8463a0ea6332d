// Staging: the artifact a signed manifest names is downloaded into an
// owner-only temporary file while it is hashed, checked against its size and
// SHA-256, planned, checked for disk space and extracted into a fresh
// directory below "<runtime dir>/.staging" for promotion. Every byte from the
// network is bounded; a failure leaves no temporary file and no staging
// directory behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimerelease/archive.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/runtimeinstall/disk_space.h"
#include "internal/runtimeinstall/release_feed.h"
#include "internal/hashing/hashing.h"

namespace halyx::runtimeinstall {

inline constexpr int64_t defaultManagedRuntimeArtifactMaxBytes = 8589934592;

// "managed runtime staging <field>: <message>"; the cause (when there is one)
// stays attached without being part of the text.
struct ManagedRuntimeStageError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime staging " + Field + ": " + Message; }
};
errs::Error managedRuntimeStageError(std::string field, std::string message, errs::Error cause = {});

struct ManagedRuntimeStageOptions {
  std::string RuntimeDir;
  ReleaseManifest Manifest;
  // One of the manifest's artifacts.
  ReleaseArtifact Artifact;
  // Absent: the default download client.
  std::shared_ptr<RuntimeArtifactHTTPClient> Client;
  // 0 or less: 8 GiB; the largest int64 is refused.
  int64_t MaxBytes = 0;
  RuntimeActionProgressReporter Progress;
  RuntimeFilesystemSpaceProvider DiskSpace;
  // Keep a copy of the verified archive in the version, for peers that copy
  // it instead of downloading it. Off for archives merged from several parts,
  // which no peer is ever asked for.
  bool RetainArchive = true;
};

struct ManagedRuntimeStage {
  ReleaseArtifact Artifact;
  int64_t Bytes = 0;
  std::string SHA256;
  runtimerelease::ReleaseArchiveExtraction Extraction;
};

errs::Result<ManagedRuntimeStage> StageManagedRuntimeArtifact(const ctx::Context& c,
                                                             const ManagedRuntimeStageOptions& options);
// Plans and extracts an archive file the caller owns (open, readable and
// seekable) into a fresh staging directory.
errs::Result<ManagedRuntimeStage> stageManagedRuntimeArchiveFile(int archive_fd, const ManagedRuntimeStageOptions& options,
                                                                const ReleaseArtifact& artifact, int64_t bytes,
                                                                std::string_view digest);

struct ValidatedStageOptions {
  ReleaseArtifact Artifact;
  std::string RuntimeDir;
  // "<runtime id>-<runtime version>-".
  std::string StagingPrefix;
};
errs::Result<ValidatedStageOptions> validateManagedRuntimeStageOptions(const ManagedRuntimeStageOptions& options);

// Where downloaded bytes go.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // How many bytes were taken; fewer than given only with an error.
  virtual errs::Result<size_t> write(std::string_view bytes) = 0;
};

// Writes to an open file descriptor the caller owns.
class FileByteWriter : public ByteWriter {
 public:
  explicit FileByteWriter(int fd) : fd_(fd) {}
  errs::Result<size_t> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Writes through to the next writer and hashes what it took.
class HashingByteWriter : public ByteWriter {
 public:
  explicit HashingByteWriter(ByteWriter& next) : next_(next) {}
  errs::Result<size_t> write(std::string_view bytes) override;
  // The digest of everything taken; call once, after the last write.
  hashing::Digest sum() { return hash_.finish(); }

 private:
  ByteWriter& next_;
  hashing::Sha256 hash_;
};

// Passes every write on and reports "downloading" progress from minProgress
// to maxProgress as bytes arrive, in steps of at least 2.
class runtimeProgressWriter : public ByteWriter {
 public:
  runtimeProgressWriter(ctx::Context c, ByteWriter& next, RuntimeActionProgressReporter reporter, int64_t total_bytes,
                        int64_t min_progress = 25, int64_t max_progress = 70)
      : ctx_(std::move(c)), next_(next), reporter_(std::move(reporter)), totalBytes_(total_bytes),
        minProgress_(min_progress), maxProgress_(max_progress), lastProgress_(min_progress) {}
  errs::Result<size_t> write(std::string_view bytes) override;

 private:
  void report();

  ctx::Context ctx_;
  ByteWriter& next_;
  RuntimeActionProgressReporter reporter_;
  int64_t totalBytes_;
  int64_t writtenBytes_ = 0;
  int64_t minProgress_;
  int64_t maxProgress_;
  int64_t lastProgress_;
};

// What the download checks differently for the two sources of artifacts.
struct ArtifactDownloadRules {
  // The response must come from the artifact URL itself.
  bool RequireSameURL = true;
  // The message when a declared size and the bytes received differ.
  std::string SizeMismatchMessage = "downloaded size did not match manifest";
};

// One bounded GET of the artifact into the writer; the bytes copied. Every
// failure is a ManagedRuntimeStageError.
errs::Result<int64_t> downloadManagedRuntimeArtifact(const ctx::Context& c, RuntimeArtifactHTTPClient& client,
                                                     const ReleaseArtifact& artifact, int64_t max_bytes,
                                                     ByteWriter& writer, const ArtifactDownloadRules& rules = {});
// The response answered the artifact URL itself, not a redirect.
errs::Status validateManagedRuntimeDownloadResponseURL(const httpclient::Response& response,
                                                       const ReleaseArtifact& artifact);

// An owner-only file "quav-halyx-runtime-artifact-*" in the temporary
// directory, already unlinked: it disappears with its descriptor whatever
// happens. required_bytes names the room a full disk report asks for.
errs::Result<int> createArtifactTempFile(std::string_view pattern, uint64_t required_bytes,
                                         const RuntimeFilesystemSpaceProvider& disk_space,
                                         std::string_view message = "could not create artifact temp file");

}  // namespace halyx::runtimeinstall
