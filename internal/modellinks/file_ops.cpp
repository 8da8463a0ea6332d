// The operating system's file-system calls behind the replaceable operations,
// the record codecs, and the name and path rules every link kind shares.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/modellinks/modellinks.h"

namespace halyx::modellinks {

HALYX_JSON_CODEC_DEFINE(Source)
HALYX_JSON_CODEC_DEFINE(Candidate)
HALYX_JSON_CODEC_DEFINE(Catalog)
HALYX_JSON_CODEC_DEFINE(ApplyRequest)
HALYX_JSON_CODEC_DEFINE(Result)
HALYX_JSON_CODEC_DEFINE(ApplyResponse)
HALYX_JSON_CODEC_DEFINE(LinkManifest)

namespace {

errs::Status sys_status(int rc, std::string_view op, const std::string& path) {
  if (rc == 0) return {};
  return errs::fail(errs::wrap(errs::from_errno(errno), fmt::format("{} {}", op, path)));
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

errs::Result<FileInfo> stat_with(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errs::fail(errs::wrap(errs::from_errno(errno), fmt::format("stat {}", path)));
  return FileInfo{type_of(st.st_mode), static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

FileOps os_file_ops() {
  FileOps ops;
  ops.mkdir_all = [](const std::string& path, mode_t mode) { return fileio::make_dirs(path, mode); };
  ops.symlink = [](const std::string& target, const std::string& link) {
    return sys_status(::symlink(target.c_str(), link.c_str()), "symlink", link);
  };
  ops.link_file = [](const std::string& from, const std::string& to) {
    return sys_status(::link(from.c_str(), to.c_str()), "link", to);
  };
  // A blob of a source store that is itself a link is linked by what it
  // points at: a copy of a relative link would point elsewhere in the cache.
  ops.link_blob = [](const std::string& from, const std::string& to) {
    return sys_status(::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW), "link", to);
  };
  ops.rename = [](const std::string& from, const std::string& to) {
    return sys_status(::rename(from.c_str(), to.c_str()), "rename", from);
  };
  ops.remove = [](const std::string& path) {
    int rc = ::unlink(path.c_str());
    if (rc != 0 && (errno == EISDIR || errno == EPERM)) rc = ::rmdir(path.c_str());
    return sys_status(rc, "remove", path);
  };
  ops.remove_all = [](const std::string& path) -> errs::Status {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return errs::fail(fmt::format("remove {}: {}", path, ec.message()));
    return {};
  };
  ops.write_file = [](const std::string& path, std::string_view data, mode_t mode) {
    return fileio::replace_file(path, data, fileio::ReplaceOptions{.mode = mode});
  };
  ops.read_dir = [](const std::string& path) -> errs::Result<std::vector<DirEntry>> {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errs::fail(errs::wrap(errs::from_errno(errno), fmt::format("open {}", path)));
    std::vector<DirEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryType t = EntryType::other;
      switch (e->d_type) {
        case DT_REG: t = EntryType::regular; break;
        case DT_DIR: t = EntryType::directory; break;
        case DT_LNK: t = EntryType::symlink; break;
        case DT_UNKNOWN: {
          // Some file systems leave the kind to a separate look.
          struct stat st {};
          if (::lstat((path + "/" + name).c_str(), &st) == 0) t = type_of(st.st_mode);
          break;
        }
        default: break;
      }
      out.push_back({std::move(name), t});
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return errs::fail(errs::wrap(errs::from_errno(err), fmt::format("read {}", path)));
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  };
  ops.stat = [](const std::string& path) { return stat_with(path, true); };
  ops.lstat = [](const std::string& path) { return stat_with(path, false); };
  ops.read_file = [](const std::string& path, size_t limit) { return fileio::read_file(path, limit); };
  ops.readlink = [](const std::string& path) { return fileio::read_link(path); };
  ops.sync = [](const std::string& path) -> errs::Status {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys_status(-1, "open", path);
    int rc = ::fsync(fd);
    int err = errno;
    if (::close(fd) != 0 && rc == 0) return sys_status(-1, "close", path);
    errno = err;
    return sys_status(rc, "sync", path);
  };
  ops.marshal_manifest = [](const LinkManifest& m) -> errs::Result<std::string> { return jsonx::encode(m); };
  ops.now_utc = [] { return timex::now(); };
  return ops;
}

bool path_within(std::string_view root, std::string_view candidate) {
  if (root.empty() || candidate.empty()) return false;
  std::string r = config::clean_path(root);
  std::string c = config::clean_path(candidate);
  if ((r.front() == '/') != (c.front() == '/')) return false;
  if (r == c) return true;
  if (r == "/") return true;
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

namespace {
bool valid_repository_part(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.find("--") != std::string_view::npos) return false;
  return part.find_first_of(std::string_view("/\\:\0 \t\r\n", 9)) == std::string_view::npos;
}
}  // namespace

bool valid_repository(std::string_view repository) {
  size_t slash = repository.find('/');
  if (slash == std::string_view::npos || repository.find('/', slash + 1) != std::string_view::npos) return false;
  return valid_repository_part(repository.substr(0, slash)) && valid_repository_part(repository.substr(slash + 1));
}

std::optional<std::string> repository_from_cache_dir_name(std::string_view name) {
  constexpr std::string_view prefix = "models--";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  size_t sep = rest.find("--");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view owner = rest.substr(0, sep);
  std::string_view model = rest.substr(sep + 2);
  if (owner.empty() || model.empty() || model.find("--") != std::string_view::npos) return std::nullopt;
  return fmt::format("{}/{}", owner, model);
}

std::string hub_folder_name(std::string_view repository) {
  std::string out = "models--";
  for (char ch : repository) {
    if (ch == '/') {
      out += "--";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string link_revision(std::string_view source_id, std::string_view source_path) {
  std::string data = "quav-halyx-model-link";
  data.push_back('\0');
  data += source_id;
  data.push_back('\0');
  data += source_path;
  auto digest = hashing::sha256(data);
  return hashing::hex(std::span<const uint8_t>(digest.data(), 20));
}

}  // namespace halyx::modellinks

