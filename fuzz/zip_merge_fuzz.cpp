// The merge of a runtime release that comes as several zips into one. A merge
// that succeeds writes a zip that reads back with each path once, every path
// clean, each file holding the bytes of its one source entry and no more
// expanded bytes than the limit; one that fails says so as a staging failure
// of "artifact.components".
#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/runtimeinstall/download.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "internal/runtimerelease/archive.h"

namespace runtimeinstall = halyx::runtimeinstall;

namespace {

struct Fd {
  int fd;
  explicit Fd(std::string_view bytes) : fd(::memfd_create("zip-merge-fuzz", MFD_CLOEXEC)) {
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct Entry {
  bool dir = false;
  bool file = false;
  std::string bytes;
};

// Every entry of a zip by its name as written; nullopt when libarchive cannot
// read it through.
std::optional<std::vector<std::pair<std::string, Entry>>> read_zip(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  archive* a = archive_read_new();
  std::optional<std::vector<std::pair<std::string, Entry>>> out;
  if (archive_read_support_format_zip_seekable(a) == ARCHIVE_OK && archive_read_open_fd(a, fd, 16384) == ARCHIVE_OK) {
    out.emplace();
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        out.reset();
        break;
      }
      const char* name = archive_entry_pathname(e);
      Entry entry;
      entry.dir = archive_entry_filetype(e) == AE_IFDIR;
      entry.file = archive_entry_filetype(e) == AE_IFREG;
      char buf[4096];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.bytes.append(buf, static_cast<size_t>(n));
      if (n < 0) {
        out.reset();
        break;
      }
      out->emplace_back(name ? name : "", std::move(entry));
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  // From 16 bytes up, or no practical limit.
  const int64_t limit = (mode & 0x80) ? (int64_t{1} << 40) : int64_t{16} << (mode & 0x0f);
  // Two to four zips, each but the last preceded by its length (two bytes).
  const size_t count = 2 + ((mode >> 4) & 0x03) % 3;
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t len = in.take();
    len |= static_cast<size_t>(in.take()) << 8;
    len = std::min(len, in.rest.size());
    parts.emplace_back(in.rest.substr(0, len));
    in.rest.remove_prefix(len);
  }
  parts.emplace_back(in.rest);

  std::vector<std::unique_ptr<Fd>> inputs;
  std::vector<int> fds;
  for (const auto& p : parts) {
    inputs.push_back(std::make_unique<Fd>(p));
    fds.push_back(inputs.back()->fd);
  }
  Fd out("");
  auto merged = runtimeinstall::mergeUpstreamZipComponentsWithLimit(fds, out.fd, limit);
  if (!merged) {
    const auto* stage = halyx::errs::as<runtimeinstall::ManagedRuntimeStageError>(merged.error());
    HALYX_FUZZ_CHECK(stage != nullptr && stage->Field == "artifact.components");
    return 0;
  }

  // What the inputs hold, by clean path, first occurrence first.
  std::map<std::string, Entry> want;
  for (const auto& fd : inputs) {
    auto entries = read_zip(fd->fd);
    HALYX_FUZZ_CHECK(entries.has_value());
    for (auto& [name, entry] : *entries) {
      auto clean = halyx::runtimerelease::cleanArchiveEntryPath(name);
      HALYX_FUZZ_CHECK(clean.has_value());
      want.try_emplace(*clean, std::move(entry));
    }
  }

  auto got = read_zip(out.fd);
  HALYX_FUZZ_CHECK(got.has_value());
  std::map<std::string, const Entry*> seen;
  int64_t expanded = 0;
  for (const auto& [name, entry] : *got) {
    std::string path = name;
    if (entry.dir) {
      HALYX_FUZZ_CHECK(path.ends_with('/'));
      path.pop_back();
    }
    auto clean = halyx::runtimerelease::cleanArchiveEntryPath(path);
    HALYX_FUZZ_CHECK(clean.has_value() && *clean == path);
    HALYX_FUZZ_CHECK(seen.emplace(path, &entry).second);
    auto source = want.find(path);
    HALYX_FUZZ_CHECK(source != want.end());
    HALYX_FUZZ_CHECK(source->second.dir == entry.dir && source->second.file == entry.file);
    if (entry.file) HALYX_FUZZ_CHECK(source->second.bytes == entry.bytes);
    expanded += static_cast<int64_t>(entry.bytes.size());
  }
  HALYX_FUZZ_CHECK(expanded <= limit);
  HALYX_FUZZ_CHECK(seen.size() == want.size());
  return 0;
}
