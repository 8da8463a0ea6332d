#include "internal/imagegallery/gallery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/entropy/entropy.h"
#include "internal/fileio/fileio.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::imagegallery {

namespace {

constexpr std::string_view thumbnailEnding = ".thumb.jpg";

// A handle on the gallery folder that opens only plain names inside it: no
// "/" and no "." or ".." step can lead out, and a symbolic link is never
// followed (neither the folder itself nor a name in it).
class confinedDir {
 public:
  static errs::Result<confinedDir> open(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + dir));
    return confinedDir(fd);
  }
  confinedDir(confinedDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  confinedDir(const confinedDir&) = delete;
  ~confinedDir() {
    if (fd_ >= 0) ::close(fd_);
  }

  // An open descriptor of the name, or the system's error (ENOENT stays recognisable).
  errs::Result<int> openat(std::string_view name, int flags, mode_t mode = 0) const {
    if (!plain(name)) return errs::fail(ErrInvalidID);
    int fd = ::openat(fd_, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + std::string(name)));
    return fd;
  }
  void remove(std::string_view name) const {
    if (plain(name)) (void)::unlinkat(fd_, std::string(name).c_str(), 0);
  }

 private:
  explicit confinedDir(int fd) : fd_(fd) {}
  static bool plain(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
  }
  int fd_ = -1;
};

std::string ending_for(std::string_view format) {
  if (format == "png") return ".png";
  if (format == "jpeg") return ".jpg";
  if (format == "webp") return ".webp";
  return {};
}

// Created exclusively: an existing file is an error, never replaced.
errs::Status write_file(const confinedDir& dir, std::string_view name, std::string_view data) {
  auto fd = dir.openat(name, O_WRONLY | O_CREAT | O_EXCL, filePermission);
  if (!fd) return errs::fail(errs::wrap(fd.error(), "create image gallery file"));
  if (auto st = fileio::write_all(*fd, data, name); !st) {
    ::close(*fd);
    dir.remove(name);
    return errs::fail(errs::wrap(st.error(), "write image gallery file"));
  }
  if (::close(*fd) != 0) {
    int e = errno;
    dir.remove(name);
    return errs::fail(errs::wrap(errs::from_errno(e, "close"), "close image gallery file"));
  }
  return {};
}

errs::Result<std::string> read_file(const std::string& folder, std::string_view name) {
  auto dir = confinedDir::open(folder);
  if (!dir) return errs::fail(dir.error());
  auto fd = dir->openat(name, O_RDONLY);
  if (!fd) return errs::fail(fd.error());
  auto data = fileio::read_fd(*fd, name, static_cast<size_t>(MaxImageBytes) + 1);
  ::close(*fd);
  if (!data) return errs::fail(errs::wrap(data.error(), "read image gallery file"));
  if (data->size() > static_cast<size_t>(MaxImageBytes)) return errs::fail("image gallery file is too large");
  return data;
}

std::string normalised_params(std::string_view params) {
  std::string_view t = textfmt::trim_space(params);
  if (t.empty()) return "{}";
  return std::string(t);
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

Gallery::Gallery(std::shared_ptr<store::ImageGalleryStore> store, std::string dir, std::shared_ptr<timex::Clock> clock)
    : store_(std::move(store)), dir_(std::move(dir)), clock_(clock ? std::move(clock) : timex::system_clock()) {}

errs::Result<std::pair<std::string, timex::Time>> Gallery::newID() {
  unsigned char random[4];
  if (!entropy::read(random, sizeof random)) {
    return errs::fail(errs::wrap(errs::New("random source failed"), "generate image gallery id"));
  }
  timex::Time now = clock_->now();
  int64_t ms = now.unix_milli();
  {
    // Strictly increasing within the process, even within one millisecond.
    std::lock_guard lock(mu_);
    ms = lastMilli_ < ms ? ms : lastMilli_ + 1;
    lastMilli_ = ms;
  }
  return std::pair{fmt::format("img_{:013d}{:02x}{:02x}{:02x}{:02x}", ms, random[0], random[1], random[2], random[3]),
                   now};
}

errs::Result<domain::ImageGalleryItem> Gallery::Save(const ctx::Context& c, const SaveInput& in) {
  if (in.Image.empty() || static_cast<int64_t>(in.Image.size()) > MaxImageBytes) return errs::fail(ErrUnsupportedImage);
  auto info = inspect(in.Image);
  if (!info) return errs::fail(info.error());
  std::string parent = validID(in.ParentID) ? in.ParentID : "";
  auto id = newID();
  if (!id) return errs::fail(id.error());
  if (auto st = fileio::make_dirs(dir_, dirPermission); !st) {
    return errs::fail(errs::wrap(st.error(), "create image gallery folder"));
  }
  auto dir = confinedDir::open(dir_);
  if (!dir) return errs::fail(errs::wrap(dir.error(), "open image gallery folder"));
  const std::string& base = id->first;
  std::string image_name = base + "." + info->extension;
  std::string thumb_name = base + std::string(thumbnailEnding);
  if (auto st = write_file(*dir, image_name, in.Image); !st) return errs::fail(st.error());
  std::string thumb = makeThumbnail(in.Image, *info);
  // A missing thumbnail does not fail the save.
  if (!thumb.empty() && !write_file(*dir, thumb_name, thumb)) dir->remove(thumb_name);

  domain::ImageGalleryItem item;
  item.ID = base;
  item.CreatedAt = id->second;
  item.Prompt = in.Prompt;
  item.Model = in.Model;
  item.Params = jsonx::Raw{normalised_params(in.Params)};
  item.ParentID = parent;
  item.ReferenceCount = in.ReferenceCount;
  item.ElapsedMS = in.ElapsedMS;
  item.Width = info->width;
  item.Height = info->height;
  item.Bytes = static_cast<int64_t>(in.Image.size());
  item.Format = info->format;
  item.TokenID = in.TokenID;
  item.Seed = in.Seed;
  item.Steps = in.Steps;
  if (auto st = store_->InsertImageGalleryItem(c, item); !st) {
    dir->remove(image_name);
    dir->remove(thumb_name);
    return errs::fail(st.error());
  }
  return item;
}

errs::Result<domain::ImageGalleryPage> Gallery::List(const ctx::Context& c, const domain::ImageGalleryQuery& query) {
  if (!query.BeforeID.empty() && !validID(query.BeforeID)) return errs::fail(ErrInvalidID);
  return store_->ListImageGalleryItems(c, query);
}

errs::Result<GetResult> Gallery::Get(const ctx::Context& c, std::string_view id) {
  if (!validID(id)) return errs::fail(ErrInvalidID);
  auto found = store_->FindImageGalleryItem(c, id);
  if (!found) return errs::fail(found.error());
  if (!*found) return errs::fail(ErrNotFound);
  std::string ending = ending_for((*found)->Format);
  if (ending.empty()) return errs::fail(ErrNotFound);
  auto data = read_file(dir_, std::string(id) + ending);
  if (!data) {
    if (errs::has_errno(data.error(), ENOENT)) return errs::fail(ErrNotFound);
    return errs::fail(data.error());
  }
  return GetResult{std::move(**found), std::move(*data)};
}

std::string Gallery::Thumbnail(std::string_view id) {
  if (!validID(id)) return {};
  auto data = read_file(dir_, std::string(id) + std::string(thumbnailEnding));
  return data ? std::move(*data) : std::string();
}

errs::Status Gallery::Delete(const ctx::Context& c, std::string_view id) {
  if (!validID(id)) return errs::fail(ErrInvalidID);
  auto found = store_->FindImageGalleryItem(c, id);
  if (!found) return errs::fail(found.error());
  if (!*found) return errs::fail(ErrNotFound);
  // The folder must be reachable before the row goes: a delete that cannot
  // remove the files fails and keeps the row, instead of reporting success
  // with the image left on disk and no way to reach it again.
  auto dir = confinedDir::open(dir_);
  if (!dir) return errs::fail(errs::wrap(dir.error(), "open image gallery folder"));
  if (auto st = store_->DeleteImageGalleryItem(c, id); !st) return errs::fail(st.error());
  std::string ending = ending_for((*found)->Format);
  if (!ending.empty()) dir->remove(std::string(id) + ending);
  dir->remove(std::string(id) + std::string(thumbnailEnding));
  return {};
}

}  // namespace halyx::imagegallery
