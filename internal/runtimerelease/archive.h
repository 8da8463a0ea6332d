// Runtime release archives ("tar.gz", "tar.zst", "zip"): a plan made by
// reading the whole archive once, refusing every entry kind and path that
// could write outside the destination, and an extraction that reads the
// archive a second time and writes only what the plan holds, with modes of
// its own (0755 directories and executables, 0644 files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/runtimecatalog/runtimecatalog.h"
#include "internal/runtimerelease/manifest.h"

namespace halyx::runtimerelease {

// A sequential byte stream; read returns 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errs::Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads an open file descriptor from its current offset; the caller keeps
// ownership of the descriptor.
class FileReader : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  errs::Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads bytes held in memory (not copied: they must outlive the reader).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  errs::Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct ReleaseArchiveEntry {
  // Relative, slash-separated, lexically clean, never "."; unique in a plan.
  std::string Path;
  // Content bytes of a regular file; 0 for tar directories and symlinks; the
  // declared uncompressed size of every zip entry.
  int64_t SizeBytes = 0;
  bool Directory = false;
  // A regular file with an execute bit in the archive.
  bool Executable = false;
  bool Symlink = false;
  // A symlink's target after the path rule; empty otherwise.
  std::string LinkTarget;
  friend bool operator==(const ReleaseArchiveEntry&, const ReleaseArchiveEntry&) = default;
};

struct ReleaseArchivePlan {
  std::vector<ReleaseArchiveEntry> Entries;
  // A copy of the entry at the artifact's executable path; a regular file.
  ReleaseArchiveEntry Executable;
};

struct ReleaseArchiveExtraction {
  ReleaseArchivePlan Plan;
  std::string Destination;
  std::string ExecutablePath;
};

// Reads the whole archive (the artifact's ArchiveFormat and ExecutablePath
// are used) and plans it. Nothing is written.
errs::Result<ReleaseArchivePlan> PlanReleaseArchive(Reader& reader, const ReleaseArtifact& artifact);
// The one regular file whose last path element is the executable's name
// (with ".exe" for os "windows"); the match with the fewest path elements.
errs::Result<std::string> FindReleaseArchiveExecutablePath(Reader& reader, std::string_view archive_format,
                                                           const runtimecatalog::Descriptor& descriptor,
                                                           std::string_view os);
// Writes the archive, read again from its first byte, into destination (an
// existing, empty, real directory), entry by entry as the plan allows. What
// was written stays on failure; the caller discards the directory.
errs::Result<ReleaseArchiveExtraction> ExtractReleaseArchive(Reader& reader, const ReleaseArtifact& artifact,
                                                             const ReleaseArchivePlan& plan,
                                                             std::string_view destination);

// The path rule of entry names and symlink targets; plain errors naming the
// rule broken.
errs::Result<std::string> cleanArchiveEntryPath(std::string_view raw);
errs::Result<std::string> cleanArchiveSymlinkTarget(std::string_view raw);
// The symlink's directory joined with its target, cleaned.
std::string symlinkArchiveTargetPath(const ReleaseArchiveEntry& entry);
// Every entry of the archive in archive order, checked as planning checks them.
errs::Result<std::vector<ReleaseArchiveEntry>> readReleaseArchiveEntries(Reader& reader,
                                                                         std::string_view archive_format);

}  // namespace halyx::runtimerelease
