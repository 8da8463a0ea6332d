#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>

#include "internal/fileio/fileio.h"
#include "internal/selfupdate/fileutil.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::selfupdate {

namespace {

const char* kUnsafePath = "release archive contains an unsafe path";

// True when path is a directory holding at least one entry.
bool non_empty_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

errs::Error archive_error(archive* a) {
  const char* msg = archive_error_string(a);
  return errs::New(msg ? msg : "unknown archive error");
}

errs::Status write_entry(archive* a, const std::string& dest, mode_t perm) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + dest));
  int64_t written = 0;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return errs::fail(errs::wrap(archive_error(a), "release archive is unreadable"));
    }
    if (written + n > maximumArchiveBytes) {
      // Larger than any release may be: refuse it rather than keep a cut file.
      ::close(fd);
      ::unlink(dest.c_str());
      return errs::fail("release archive contains an oversized entry");
    }
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return errs::fail(errs::from_errno(e, "write " + dest));
      }
      off += w;
    }
    written += n;
  }
  if (::close(fd) != 0) return errs::fail(errs::from_errno(errno, "close " + dest));
  return {};
}

}  // namespace

std::string flattenArchivePath(std::string_view raw) {
  std::string_view name = textfmt::trim_space(raw);
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty()) return "";
  size_t first = name.find('/');
  if (name.ends_with('/') && first == name.size() - 1) return "";
  // The last element, ignoring trailing slashes.
  std::string_view trimmed = name;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  size_t last = trimmed.rfind('/');
  std::string_view base = last == std::string_view::npos ? trimmed : trimmed.substr(last + 1);
  if (base.starts_with("._")) return "";
  if (first == std::string_view::npos) return std::string(name);
  return std::string(name.substr(first + 1));
}

errs::Status extractRuntimeArchive(std::string_view archive_bytes, const std::string& target) {
  if (non_empty_dir(target)) return errs::fail("the release is already extracted; remove it to re-apply");
  if (auto s = fileio::make_dirs(target, 0755); !s) return s;

  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return errs::fail(errs::wrap(archive_error(r.a), "release archive is unreadable"));

  const std::string root = clean_path(target);
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (first) {
      // Only a gzip stream is a release archive; the reader would otherwise
      // pass a plain one through.
      first = false;
      if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP)
        return errs::fail(errs::wrap(errs::New("gzip: invalid header"), "release archive is unreadable"));
    }
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return errs::fail(errs::wrap(archive_error(r.a), "release archive is unreadable"));

    const char* pathname = archive_entry_pathname(e);
    std::string mapped = flattenArchivePath(pathname ? pathname : "");
    if (mapped.empty()) continue;
    if (mapped.starts_with("..") || mapped.starts_with("/")) return errs::fail(kUnsafePath);
    std::string dest = clean_path(root + "/" + mapped);
    if (!dest.starts_with(root + "/")) return errs::fail(kUnsafePath);

    bool hardlink = archive_entry_hardlink(e) != nullptr;
    mode_t type = archive_entry_filetype(e);
    if (!hardlink && type == AE_IFREG) {
      size_t slash = dest.rfind('/');
      if (auto s = fileio::make_dirs(dest.substr(0, slash), 0755); !s) return s;
      mode_t perm = archive_entry_perm(e) & 0777;
      if (perm == 0) perm = 0644;
      if (auto s = write_entry(r.a, dest, perm); !s) return s;
    } else if (!hardlink && type == AE_IFDIR) {
      if (auto s = fileio::make_dirs(dest, 0755); !s) return s;
    } else {
      return errs::fail("release archive contains an unsupported entry");
    }
  }
}

}  // namespace halyx::selfupdate
