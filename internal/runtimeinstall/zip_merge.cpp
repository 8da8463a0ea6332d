// Joining a release that comes in several zips (a base archive and companion
// archives, such as the CUDA runtime beside a llama.cpp build) into one zip,
// so staging and extraction always see exactly one archive.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <limits>
#include <memory>
#include <set>

#include "internal/runtimeinstall/download.h"
#include "internal/runtimeinstall/upstream_installer.h"

namespace halyx::runtimeinstall {

namespace {

errs::Error componentsError(std::string message) {
  return managedRuntimeStageError("artifact.components", std::move(message));
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

// Finishing what was written so far, on every way out; the caller removes
// the file.
struct WriteArchive {
  archive* a = archive_write_new();
  bool closed = false;
  ~WriteArchive() {
    if (!closed) archive_write_close(a);
    archive_write_free(a);
  }
};

}  // namespace

errs::Status mergeUpstreamZipComponentsWithLimit(const std::vector<int>& files, int destination,
                                                 int64_t max_expanded_bytes) {
  if (files.size() < 2 || destination < 0) {
    return errs::fail(componentsError("must include a base archive and at least one component"));
  }
  if (max_expanded_bytes <= 0 || max_expanded_bytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(componentsError("expanded size limit is invalid"));
  }
  WriteArchive out;
  if (archive_write_set_format_zip(out.a) != ARCHIVE_OK || archive_write_set_bytes_per_block(out.a, 4096) != ARCHIVE_OK ||
      archive_write_open_fd(out.a, destination) != ARCHIVE_OK) {
    return errs::fail(componentsError("could not assemble runtime bundle"));
  }
  std::set<std::string> written;
  int64_t expanded = 0;
  std::vector<char> buf(64 * 1024);
  for (int fd : files) {
    if (fd < 0) return errs::fail(componentsError("must not contain an empty archive"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errs::fail(componentsError("could not inspect component archive"));
    if (::lseek(fd, 0, SEEK_SET) != 0) return errs::fail(componentsError("contains an invalid zip archive"));
    ReadArchive in;
    // The central directory is read, so entries come in directory order.
    if (archive_read_support_format_zip_seekable(in.a) != ARCHIVE_OK ||
        archive_read_open_fd(in.a, fd, 64 * 1024) != ARCHIVE_OK) {
      return errs::fail(componentsError("contains an invalid zip archive"));
    }
    // A damaged archive can read as one without entries; a part that adds
    // nothing would leave its files silently out of the bundle.
    bool any_entry = false;
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(in.a, &entry);
      if (r == ARCHIVE_EOF) {
        if (!any_entry) return errs::fail(componentsError("must not contain an empty archive"));
        break;
      }
      any_entry = true;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errs::fail(componentsError("contains an invalid zip archive"));
      const char* raw = archive_entry_pathname(entry);
      auto cleaned = runtimerelease::cleanArchiveEntryPath(raw ? raw : "");
      if (!cleaned) return errs::fail(componentsError("contains an unsafe archive path"));
      bool dir = archive_entry_filetype(entry) == AE_IFDIR;
      if (written.contains(*cleaned)) {
        if (dir) continue;
        return errs::fail(componentsError("contain duplicate files"));
      }
      written.insert(*cleaned);
      std::unique_ptr<archive_entry, decltype(&archive_entry_free)> copy(archive_entry_clone(entry), archive_entry_free);
      archive_entry_set_pathname(copy.get(), dir ? (*cleaned + "/").c_str() : cleaned->c_str());
      int64_t budget = max_expanded_bytes - expanded;
      if (!dir && archive_entry_size_is_set(entry) && archive_entry_size(entry) > budget) {
        return errs::fail(componentsError("expanded runtime bundle exceeded the maximum size"));
      }
      if (archive_write_header(out.a, copy.get()) != ARCHIVE_OK) {
        return errs::fail(componentsError("could not assemble runtime bundle"));
      }
      if (dir) continue;
      int64_t copied = 0;
      for (;;) {
        // At most the budget plus one byte is read, to tell a full budget from more.
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), budget + 1 - copied));
        if (want == 0) break;
        la_ssize_t n = archive_read_data(in.a, buf.data(), want);
        if (n < 0) return errs::fail(componentsError("could not assemble runtime bundle"));
        if (n == 0) break;
        copied += n;
        if (copied > budget) return errs::fail(componentsError("expanded runtime bundle exceeded the maximum size"));
        if (archive_write_data(out.a, buf.data(), static_cast<size_t>(n)) != n) {
          return errs::fail(componentsError("could not assemble runtime bundle"));
        }
      }
      // The entry was written under the size its header declares; data that
      // ends short of it (a part whose local header disagrees with its
      // directory reads that way) would leave the bundle unreadable.
      if (archive_entry_size_is_set(entry) && copied != archive_entry_size(entry)) {
        return errs::fail(componentsError("could not assemble runtime bundle"));
      }
      if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
        return errs::fail(componentsError("could not assemble runtime bundle"));
      }
      expanded += copied;
    }
  }
  out.closed = true;
  if (archive_write_close(out.a) != ARCHIVE_OK) return errs::fail(componentsError("could not finalize runtime bundle"));
  return {};
}

}  // namespace halyx::runtimeinstall
