#include <algorithm>
#include <map>
#include <optional>

#include "internal/config/config.h"
#include "internal/runtimerelease/archive.h"
#include "internal/runtimerelease/archive_walk.h"
#include "internal/runtimerelease/errors.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimerelease {

namespace {

errs::Result<std::string> cleanArchivePath(std::string_view raw) {
  return cleanRelativeSlashPath(raw, "must name a file or directory");
}

std::string parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

// The state of one reading: entries in order, by path, and the executable.
class ArchivePlanBuilder {
 public:
  explicit ArchivePlanBuilder(std::string expected) : expected_(std::move(expected)) {}

  errs::Status add(const ReleaseArchiveEntry& e) {
    if (seen_.contains(e.Path)) return errs::fail(archiveError("entries", "duplicate path " + e.Path));
    if (auto st = rejectFileParentConflict(e); !st) return st;
    seen_.emplace(e.Path, entries_.size());
    entries_.push_back(e);
    if (!expected_.empty() && e.Path == expected_) {
      if (e.Directory || e.Symlink) {
        return errs::fail(archiveError("executablePath", "must point to a regular file inside the archive"));
      }
      executable_ = entries_.size() - 1;
    }
    return {};
  }

  errs::Result<ReleaseArchivePlan> finish() {
    if (!executable_) return errs::fail(archiveError("executablePath", "was not found in archive"));
    for (const auto& e : entries_) {
      if (e.Symlink && !seen_.contains(symlinkArchiveTargetPath(e))) {
        return errs::fail(archiveError("entries.linkTarget", "must reference another archive entry"));
      }
    }
    ReleaseArchivePlan plan;
    plan.Executable = entries_[*executable_];
    plan.Entries = std::move(entries_);
    return plan;
  }

  std::vector<ReleaseArchiveEntry> takeEntries() { return std::move(entries_); }

 private:
  // No entry may lie below one that is not a directory, in either order.
  errs::Status rejectFileParentConflict(const ReleaseArchiveEntry& e) {
    for (std::string parent = parentOf(e.Path); parent != "."; parent = parentOf(parent)) {
      auto it = seen_.find(parent);
      if (it != seen_.end() && !entries_[it->second].Directory) {
        return errs::fail(archiveError("entries", "file path " + parent + " cannot contain child entries"));
      }
    }
    if (!e.Directory) {
      // Paths below e sort right after "e/" in the ordered index.
      std::string below = e.Path + "/";
      auto it = seen_.lower_bound(below);
      if (it != seen_.end() && it->first.starts_with(below)) {
        return errs::fail(archiveError("entries", "file path " + e.Path + " cannot contain child entries"));
      }
    }
    return {};
  }

  std::string expected_;
  std::vector<ReleaseArchiveEntry> entries_;
  std::map<std::string, size_t, std::less<>> seen_;
  std::optional<size_t> executable_;
};

// Reads the archive's tar stream from an opened decompressor.
errs::Status walkTar(Reader& stream, bool with_contents, const ArchiveEntryVisitor& visit) {
  formats::TarReader tar(stream);
  // The content as the visitor reads it; read failures are the archive's.
  class Content : public Reader {
   public:
    explicit Content(formats::TarReader& t) : t_(t) {}
    errs::Result<size_t> read(char* buf, size_t n) override { return t_.read(buf, n); }

   private:
    formats::TarReader& t_;
  } content(tar);
  for (;;) {
    auto header = tar.next();
    if (!header) return errs::fail(errs::wrap(header.error(), "read runtime release tar archive"));
    if (!*header) return {};
    auto entry = tarArchiveEntry(**header);
    if (!entry) return errs::fail(entry.error());
    bool has_content = !entry->Directory && !entry->Symlink;
    if (auto st = visit(*entry, with_contents && has_content ? &content : nullptr); !st) return st;
  }
}

}  // namespace

errs::Result<std::string> cleanArchiveEntryPath(std::string_view raw) { return cleanArchivePath(raw); }
errs::Result<std::string> cleanArchiveSymlinkTarget(std::string_view raw) { return cleanArchivePath(raw); }

std::string symlinkArchiveTargetPath(const ReleaseArchiveEntry& entry) {
  std::string dir = parentOf(entry.Path);
  return config::clean_path(dir == "." ? entry.LinkTarget : dir + "/" + entry.LinkTarget);
}

errs::Result<ReleaseArchiveEntry> tarArchiveEntry(const formats::TarHeader& h) {
  auto path = cleanArchiveEntryPath(h.Name);
  if (!path) return errs::fail(archiveError("entries.name", path.error().message()));
  ReleaseArchiveEntry e;
  e.Path = std::move(*path);
  switch (h.Typeflag) {
    case '0':
      if (h.Sparse) break;
      if (h.Size < 0) return errs::fail(archiveError("entries.sizeBytes", "must be zero or positive"));
      e.SizeBytes = h.Size;
      e.Executable = (h.Mode & 0111) != 0;
      return e;
    case '5':
      e.Directory = true;
      return e;
    case '2': {
      auto target = cleanArchiveSymlinkTarget(h.Linkname);
      if (!target) return errs::fail(archiveError("entries.linkTarget", target.error().message()));
      e.Symlink = true;
      e.LinkTarget = std::move(*target);
      return e;
    }
    default:
      break;
  }
  return errs::fail(archiveError("entries.type", "must be a regular file, directory, or safe symlink"));
}

errs::Result<ReleaseArchiveEntry> zipArchiveEntry(const formats::ZipFile& f) {
  auto path = cleanArchiveEntryPath(f.Name);
  if (!path) return errs::fail(archiveError("entries.name", path.error().message()));
  formats::ZipKind kind = f.Kind();
  if (kind == formats::ZipKind::Symlink) return errs::fail(archiveError("entries.type", "must not be a symbolic link"));
  if (kind != formats::ZipKind::Regular && kind != formats::ZipKind::Directory) {
    return errs::fail(archiveError("entries.type", "must be a regular file or directory"));
  }
  if (f.UncompressedSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return errs::fail(archiveError("entries.sizeBytes", "must fit in signed 64-bit size"));
  }
  ReleaseArchiveEntry e;
  e.Path = std::move(*path);
  e.SizeBytes = static_cast<int64_t>(f.UncompressedSize);
  e.Directory = kind == formats::ZipKind::Directory || f.Name.ends_with("/");
  e.Executable = !e.Directory && (f.Perm() & 0111) != 0;
  return e;
}

errs::Status checkArchiveFormat(std::string_view format) {
  if (format != "tar.gz" && format != "tar.zst" && format != "zip") {
    return errs::fail(archiveError("archiveFormat", "must be tar.gz, tar.zst, or zip"));
  }
  return {};
}

errs::Status walkReleaseArchive(Reader& reader, std::string_view format, bool with_contents,
                                const ArchiveEntryVisitor& visit) {
  if (auto st = checkArchiveFormat(format); !st) return st;
  if (format == "tar.gz") {
    auto gz = formats::openGzip(reader);
    if (!gz) return errs::fail(errs::wrap(gz.error(), "open runtime release archive gzip stream"));
    return walkTar(**gz, with_contents, visit);
  }
  if (format == "tar.zst") {
    auto zst = formats::openZstd(reader);
    if (!zst) return errs::fail(errs::wrap(zst.error(), "open runtime release archive zstd stream"));
    return walkTar(**zst, with_contents, visit);
  }
  auto data = formats::readAll(reader);
  if (!data) return errs::fail(errs::wrap(data.error(), "read runtime release zip archive"));
  auto zip = formats::ZipArchive::open(*data);
  if (!zip) return errs::fail(errs::wrap(zip.error(), "open runtime release zip archive"));
  for (const auto& f : zip->files()) {
    auto entry = zipArchiveEntry(f);
    if (!entry) return errs::fail(entry.error());
    if (!with_contents || entry->Directory) {
      if (auto st = visit(*entry, nullptr); !st) return st;
      continue;
    }
    auto content = zip->openFile(f);
    if (!content) return errs::fail(errs::wrap(content.error(), "open runtime release zip entry"));
    if (auto st = visit(*entry, content->get()); !st) return st;
  }
  return {};
}

errs::Result<std::vector<ReleaseArchiveEntry>> readReleaseArchiveEntries(Reader& reader, std::string_view format) {
  ArchivePlanBuilder builder("");
  auto st = walkReleaseArchive(reader, format, false,
                               [&](const ReleaseArchiveEntry& e, Reader*) { return builder.add(e); });
  if (!st) return errs::fail(st.error());
  return builder.takeEntries();
}

errs::Result<ReleaseArchivePlan> PlanReleaseArchive(Reader& reader, const ReleaseArtifact& artifact) {
  auto exe = cleanManifestRelativePath(artifact.ExecutablePath);
  if (!exe) return errs::fail(archiveError("executablePath", exe.error().message()));
  if (auto st = checkArchiveFormat(artifact.ArchiveFormat); !st) return errs::fail(st.error());
  auto entries = readReleaseArchiveEntries(reader, artifact.ArchiveFormat);
  if (!entries) return errs::fail(entries.error());
  ArchivePlanBuilder builder(*exe);
  for (const auto& e : *entries) {
    if (auto st = builder.add(e); !st) return errs::fail(st.error());
  }
  return builder.finish();
}

errs::Result<std::string> FindReleaseArchiveExecutablePath(Reader& reader, std::string_view format,
                                                           const runtimecatalog::Descriptor& descriptor,
                                                           std::string_view os) {
  auto entries = readReleaseArchiveEntries(reader, format);
  if (!entries) return errs::fail(entries.error());
  std::vector<const ReleaseArchiveEntry*> matches;
  for (const auto& e : *entries) {
    if (e.Directory || e.Symlink) continue;
    auto slash = e.Path.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(e.Path) : std::string_view(e.Path).substr(slash + 1);
    if (last == descriptor.Executable || (os == "windows" && last == descriptor.Executable + ".exe")) {
      matches.push_back(&e);
    }
  }
  if (matches.empty()) return errs::fail(archiveError("executablePath", "was not found in archive"));
  auto segments = [](const ReleaseArchiveEntry* e) { return std::count(e->Path.begin(), e->Path.end(), '/') + 1; };
  auto fewest = std::min_element(matches.begin(), matches.end(),
                                 [&](auto* a, auto* b) { return segments(a) < segments(b); });
  long least = segments(*fewest);
  if (std::count_if(matches.begin(), matches.end(), [&](auto* e) { return segments(e) == least; }) > 1) {
    return errs::fail(archiveError("executablePath", "matched multiple files in archive"));
  }
  return (*fewest)->Path;
}

}  // namespace halyx::runtimerelease
