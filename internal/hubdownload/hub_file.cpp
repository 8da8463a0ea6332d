// One Hub file into a new file of the model cache. A file of one chunk is
// streamed under its final name; a larger one is fetched in parallel 16 MiB
// ranges into "<target>.part", with a resume record beside it so that a later
// attempt skips the chunks already on disk, and renamed into place when whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "internal/concurrency/bounded.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/jsonx/jsonx.h"
#include "internal/actionerrors/actionerrors.h"
#include "internal/hubdownload/huggingface.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hubdownload {

using actionerrors::CodeInvalidResponse;
using actionerrors::CodeRequestFailed;
using actionerrors::newActionError;
using actionerrors::unsupportedAction;

namespace hub_file_detail {

namespace json = boost::json;

inline constexpr auto llamaCppModelFileTimeout = std::chrono::hours(24);
inline constexpr int64_t mlxCheckpointBytes = int64_t{256} << 20;
inline constexpr int64_t mlxResumeRecordVersion = 1;

std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string quoted_json(std::string_view s) {
  std::string out;
  jsonx::append_string(out, s, false);
  return out;
}

int64_t chunk_length(int64_t start, int64_t total) { return std::min(mlxDownloadChunkBytes, total - start); }

// ---- the resumable ".part" file

class mlxResumableFile {
 public:
  ~mlxResumableFile() { abandon(); }

  static errs::Result<std::unique_ptr<mlxResumableFile>> open(const std::string& target, std::string etag,
                                                              int64_t total) {
    auto f = std::unique_ptr<mlxResumableFile>(new mlxResumableFile());
    f->targetPath_ = target;
    f->partPath_ = target + ".part";
    f->recordPath_ = target + ".part.resume";
    f->etag_ = std::move(etag);
    f->total_ = total;
    if (auto trusted = f->trustedChunks()) {
      int fd = ::open(f->partPath_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        f->fd_ = fd;
        for (int64_t s : *trusted) {
          if (f->chunks_.insert(s).second) f->resumedBytes_ += chunk_length(s, total);
        }
        return f;
      }
    }
    ::unlink(f->partPath_.c_str());
    ::unlink(f->recordPath_.c_str());
    int fd = ::open(f->partPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return errs::fail(unsupportedAction("MLX target model already exists."));
      return errs::fail(newActionError(CodeRequestFailed, mlxFileWriteMessages().createFile));
    }
    f->fd_ = fd;
    return f;
  }

  int fd() const { return fd_; }
  int64_t resumedBytes() const { return resumedBytes_; }
  bool hasChunk(int64_t start) {
    std::lock_guard lock(mu_);
    return chunks_.contains(start);
  }

  void recordChunk(int64_t start) {
    if (etag_.empty()) return;
    std::lock_guard lock(mu_);
    chunks_.insert(start);
    pendingBytes_ += chunk_length(start, total_);
    const auto now = ctx::Clock::now();
    if (!checkpointed_ || pendingBytes_ >= mlxCheckpointBytes || now - lastCheckpoint_ >= std::chrono::seconds(1)) {
      checkpointLocked();
    }
  }

  errs::Status publish() {
    closed_ = true;
    if (::fsync(fd_) != 0) {
      auto err = errs::from_errno(errno, "fsync");
      closeFd();
      return errs::fail(newActionError(CodeRequestFailed, "Unable to flush MLX model cache file to disk.", err));
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || st.st_size != total_) {
      closeFd();
      ::unlink(partPath_.c_str());
      ::unlink(recordPath_.c_str());
      return errs::fail(
          newActionError(CodeInvalidResponse, "The download returned an incomplete file.", errDownloadIntegrity));
    }
    if (!closeFd()) return errs::fail(newActionError(CodeRequestFailed, mlxFileWriteMessages().closeFile));
    if (::rename(partPath_.c_str(), targetPath_.c_str()) != 0) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to finish MLX model cache file.",
                                       errs::from_errno(errno, "rename")));
    }
    ::unlink(recordPath_.c_str());
    return {};
  }

  void abandon() {
    if (closed_) return;
    {
      std::lock_guard lock(mu_);
      checkpointLocked();
    }
    closed_ = true;
    closeFd();
    if (etag_.empty()) ::unlink(partPath_.c_str());
  }

 private:
  mlxResumableFile() = default;

  std::optional<std::vector<int64_t>> trustedChunks() const {
    if (etag_.empty()) return std::nullopt;
    auto text = fileio::read_file(recordPath_, size_t{16} << 20);
    if (!text) return std::nullopt;
    auto parsed = jsonx::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = parsed->get_object();
    auto int_of = [&](std::string_view key) -> std::optional<int64_t> {
      const auto* v = o.if_contains(key);
      if (!v || !v->is_int64()) return std::nullopt;
      return v->get_int64();
    };
    const auto* etag = o.if_contains("etag");
    const auto* chunks = o.if_contains("chunks");
    if (int_of("version") != mlxResumeRecordVersion || !etag || !etag->is_string() || etag->get_string() != etag_ ||
        int_of("totalBytes") != total_ || int_of("chunkBytes") != mlxDownloadChunkBytes || !chunks ||
        !chunks->is_array()) {
      return std::nullopt;
    }
    struct stat st{};
    if (::lstat(partPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& v : chunks->get_array()) {
      if (!v.is_int64()) return std::nullopt;
      int64_t s = v.get_int64();
      if (s < 0 || s >= total_ || s % mlxDownloadChunkBytes != 0 || st.st_size < s + chunk_length(s, total_)) {
        return std::nullopt;
      }
      out.push_back(s);
    }
    return out;
  }

  // Writes the record of the chunks on disk, after they were flushed; a
  // failure keeps the old record, and the next chunk tries again.
  void checkpointLocked() {
    if (etag_.empty() || pendingBytes_ == 0 || fd_ < 0) return;
    if (::fdatasync(fd_) != 0) return;
    std::string text = "{\n  \"version\": 1,\n  \"etag\": " + quoted_json(etag_) +
                       ",\n  \"totalBytes\": " + std::to_string(total_) +
                       ",\n  \"chunkBytes\": " + std::to_string(mlxDownloadChunkBytes) + ",\n  \"chunks\": [";
    bool first = true;
    for (int64_t s : chunks_) {
      text += first ? "\n    " : ",\n    ";
      text += std::to_string(s);
      first = false;
    }
    text += first ? "]\n}\n" : "\n  ]\n}\n";
    int rfd = ::open(recordPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (rfd < 0) return;
    bool ok = fileio::write_all(rfd, text, recordPath_).has_value();
    ok = ::close(rfd) == 0 && ok;
    if (!ok) return;
    pendingBytes_ = 0;
    lastCheckpoint_ = ctx::Clock::now();
    checkpointed_ = true;
  }

  bool closeFd() {
    if (fd_ < 0) return true;
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

  std::string targetPath_, partPath_, recordPath_, etag_;
  int64_t total_ = 0;
  int64_t resumedBytes_ = 0;
  int fd_ = -1;
  bool closed_ = false;
  std::mutex mu_;
  std::set<int64_t> chunks_;
  int64_t pendingBytes_ = 0;
  ctx::Clock::time_point lastCheckpoint_{};
  bool checkpointed_ = false;
};

// Bytes of a ranged file that arrived, reported at most every 250 ms; a
// failed chunk attempt takes its bytes back.
class mlxRangedProgress {
 public:
  mlxRangedProgress(int64_t downloaded, int64_t total, DownloadProgressFunc report)
      : downloaded_(downloaded), total_(total), report_(std::move(report)) {}
  void add(int64_t n) {
    std::lock_guard lock(mu_);
    downloaded_ += n;
    const auto now = ctx::Clock::now();
    if (report_ && (now - last_ >= std::chrono::milliseconds(250) || downloaded_ >= total_)) {
      last_ = now;
      // A failing report does not stop the transfer; the next one may save.
      (void)report_(downloaded_, total_);
    }
  }
  void rollback(int64_t n) {
    std::lock_guard lock(mu_);
    downloaded_ -= n;
  }

 private:
  std::mutex mu_;
  int64_t downloaded_;
  int64_t total_;
  DownloadProgressFunc report_;
  ctx::Clock::time_point last_{};
};

// Counts the bytes of a chunk body into the tracker.
class CountingBody : public http::Body {
 public:
  CountingBody(http::Body& inner, mlxRangedProgress& tracker) : inner_(inner), tracker_(tracker) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    auto r = inner_.read(buf, n);
    if (r && *r > 0) {
      read_ += static_cast<int64_t>(*r);
      tracker_.add(static_cast<int64_t>(*r));
    }
    return r;
  }
  int64_t count() const { return read_; }

 private:
  http::Body& inner_;
  mlxRangedProgress& tracker_;
  int64_t read_ = 0;
};

// Passes at most limit bytes of another body.
class CappedBody : public http::Body {
 public:
  CappedBody(http::Body& inner, int64_t limit) : inner_(inner), left_(limit) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    auto r = inner_.read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_)));
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  http::Body& inner_;
  int64_t left_;
};

// Writes exactly limit bytes of body at offset; one byte more or less fails.
errs::Status writeMLXChunkBody(const ctx::Context& c, int fd, int64_t start, http::Body& body, int64_t limit,
                               mlxRangedProgress& tracker) {
  CountingBody counted(body, tracker);
  CappedBody capped(counted, limit);
  int64_t offset = start;
  auto fail = [&](errs::Error err) -> errs::Status {
    tracker.rollback(counted.count());
    return errs::fail(std::move(err));
  };
  auto copied = copyManagedModelWithContext(
      c,
      [&](std::string_view data) -> errs::Status {
        while (!data.empty()) {
          ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
          if (n < 0) {
            if (errno == EINTR) continue;
            return errs::fail(errs::from_errno(errno, "write"));
          }
          offset += n;
          data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
      },
      capped, 0, mlxFileWriteMessages(), nullptr);
  if (!copied) return fail(copied.error());
  if (*copied < limit) {
    return fail(newActionError(CodeRequestFailed, "The download returned an incomplete file.", http::ErrUnexpectedEOF));
  }
  char extra = 0;
  auto more = counted.read(&extra, 1);
  if (!more || *more != 0) {
    return fail(newActionError(CodeRequestFailed, "The download returned an unexpected file length.",
                               more ? errs::Error{} : more.error()));
  }
  return {};
}

// The first error of the chunk workers; taking it stops the others.
class FirstError {
 public:
  explicit FirstError(ctx::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void put(errs::Error err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = std::move(err);
    }
    cancel_();
  }
  errs::Error get() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  errs::Error err_;
  ctx::CancelFunc cancel_;
};

// Where chunk requests go: the address the probe was redirected to, so that
// chunks skip the redirect; back to the source's own address when that one
// refuses.
class mlxResolvedEndpoint {
 public:
  explicit mlxResolvedEndpoint(std::string original) : original_(original), current_(std::move(original)) {}
  void learn(const httpclient::Response& response, const mlxDownloadSource& source) {
    if (!source.internet()) return;
    if (!response.url.starts_with("https://") && !response.url.starts_with("http://")) return;
    std::lock_guard lock(mu_);
    current_ = response.url;
  }
  std::string endpoint() {
    std::lock_guard lock(mu_);
    return current_;
  }
  // True when a learned address refused and the next try goes to the source.
  bool refused(const std::string& url, int status) {
    if (status != 401 && status != 403 && status != 404 && status != 410) return false;
    if (url == original_) return false;
    std::lock_guard lock(mu_);
    current_ = original_;
    return true;
  }

 private:
  const std::string original_;
  std::mutex mu_;
  std::string current_;
};

struct RangedDownload {
  httpclient::Doer& client;
  const mlxDownloadSource& source;
  mlxResolvedEndpoint& endpoint;
  int64_t total = 0;
  mlxRangedProgress& tracker;
  mlxResumableFile& file;
  concurrency::CountingSemaphore& slots;
};

errs::Status downloadMLXChunk(const ctx::Context& c, RangedDownload& d, int64_t start) {
  const int64_t end = std::min(start + mlxDownloadChunkBytes - 1, d.total - 1);
  const std::string url = d.endpoint.endpoint();
  auto response = sendDownloadRequest(d.client, c, mlxSourceRequestAt(d.source, url, start, end));
  if (!response) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach the model file source.", response.error()));
  }
  BodyCloser closer(*response);
  const std::string range = response->header.get("Content-Range");
  if (response->status != 206 || !modelContentRangeMatches(range, start, end, d.total)) {
    const json::object status{{"statusCode", response->status}};
    if (d.endpoint.refused(url, response->status)) {
      // The storage address expired: retried as a server error against the
      // source, which redirects anew.
      return errs::fail(newActionError(CodeRequestFailed, "Model file download was rejected.",
                                       errs::typed(downloadStatusError{503, {}}), status));
    }
    if (response->status == 206) {
      // A wrong range is a bad answer, not a refusal: retried as integrity.
      return errs::fail(
          newActionError(CodeRequestFailed, "Model file download was rejected.", errDownloadIntegrity, status));
    }
    return errs::fail(downloadRejectedError(*response, "Model file download was rejected."));
  }
  d.endpoint.learn(*response, d.source);
  return writeMLXChunkBody(c, d.file.fd(), start, *response->body, end - start + 1, d.tracker);
}

errs::Status downloadMLXChunkWithRetry(const ctx::Context& c, RangedDownload& d, int64_t start, int first_attempt) {
  for (int attempt = std::max(first_attempt, 1);; ++attempt) {
    if (!d.slots.acquire(c)) return errs::fail(c.err());
    auto st = downloadMLXChunk(c, d, start);
    d.slots.release();
    if (st) return st;
    auto plan = downloadRetryDelay(c, st.error(), attempt);
    if (!plan.retry) return st;
    if (auto w = waitDownloadRetry(c, attempt, plan.reason, plan.delay); !w) return w;
  }
}

}  // namespace hub_file_detail

using namespace hub_file_detail;

const managedModelFileWriteMessages& mlxFileWriteMessages() {
  static const managedModelFileWriteMessages messages{
      "Unable to create MLX model cache directory.", "Unable to create MLX model cache file.",
      "Unable to close MLX model cache file.",       "Unable to write MLX model cache file.",
      "Unable to write complete MLX model cache chunk.", "Unable to read MLX model content.",
      "Model download limit exceeded.",
  };
  return messages;
}

errs::Error mlxDownloadLimitExceeded() {
  return newActionError(CodeRequestFailed, mlxFileWriteMessages().tooLarge);
}

downloadRequest mlxSourceRequestAt(const mlxDownloadSource& source, const std::string& url, int64_t start,
                                   int64_t end) {
  downloadRequest r{url,
                    http::Header{{"Accept", "application/octet-stream"},
                                 {"User-Agent", modelInstallerUserAgent},
                                 {"Range", fmt::format("bytes={}-{}", start, end)}},
                    source.internet()};
  if (!source.authorization.empty()) r.header.set("Authorization", source.authorization);
  return r;
}

errs::Result<int64_t> downloadMLXRangedFile(httpclient::Doer& client, const ctx::Context& c,
                                            const mlxDownloadSource& source, httpclient::Response& probe,
                                            const std::string& target, int64_t total, mlxPullLimits& limits,
                                            const DownloadProgressFunc& progress) {
  auto& budget = limits.budget;
  if (auto st = fileio::make_dirs(fileio::parent_dir(target), 0700); !st) {
    return errs::fail(newActionError(CodeRequestFailed, mlxFileWriteMessages().createDir));
  }
  std::string etag(textfmt::trim_space(probe.header.get("X-Linked-Etag")));
  if (etag.empty()) etag = textfmt::trim_space(probe.header.get("Etag"));
  auto file = mlxResumableFile::open(target, etag, total);
  if (!file) return errs::fail(file.error());
  const int64_t reserved = total - (*file)->resumedBytes();
  if (!budget.reserve(reserved)) {
    return errs::fail(mlxDownloadLimitExceeded());
  }
  bool published = false;
  struct Refund {
    mlxByteBudget& budget;
    int64_t n;
    bool& published;
    ~Refund() {
      if (!published) budget.refund(n);
    }
  } refund{budget, reserved, published};

  mlxRangedProgress tracker((*file)->resumedBytes(), total, progress);
  mlxResolvedEndpoint endpoint(source.endpoint);
  endpoint.learn(probe, source);
  RangedDownload d{client, source, endpoint, total, tracker, **file, limits.chunkSlots};
  auto [chunk_ctx, cancel_chunks] = ctx::with_cancel(c);
  ctx::CancelGuard guard(cancel_chunks);
  FirstError first(cancel_chunks);

  std::vector<int64_t> offsets;
  for (int64_t s = mlxDownloadChunkBytes; s < total; s += mlxDownloadChunkBytes) {
    if (!(*file)->hasChunk(s)) offsets.push_back(s);
  }
  concurrency::WaitGroup workers;
  std::thread pool;
  {
    // The other chunks run on bounded workers while this task writes chunk 0
    // from the probe's body.
    pool = std::thread([&] {
      concurrency::runBounded(chunk_ctx, static_cast<int>(offsets.size()), mlxDownloadMaxConcurrency, [&](int i) {
        if (chunk_ctx.done()) return;
        auto st = downloadMLXChunkWithRetry(chunk_ctx, d, offsets[static_cast<size_t>(i)], 1);
        if (st) {
          (*file)->recordChunk(offsets[static_cast<size_t>(i)]);
        } else {
          first.put(st.error());
        }
      });
    });
  }
  if ((*file)->hasChunk(0)) {
    (void)probe.body->close();
  } else {
    auto st = writeMLXChunkBody(chunk_ctx, (*file)->fd(), 0, *probe.body, std::min(mlxDownloadChunkBytes, total),
                                tracker);
    (void)probe.body->close();
    if (!st) {
      auto plan = downloadRetryDelay(chunk_ctx, st.error(), 1);
      if (!plan.retry) {
        first.put(st.error());
      } else if (auto w = waitDownloadRetry(chunk_ctx, 1, plan.reason, plan.delay); !w) {
        first.put(w.error());
      } else {
        st = downloadMLXChunkWithRetry(chunk_ctx, d, 0, 2);
      }
    }
    if (st) {
      (*file)->recordChunk(0);
    } else {
      first.put(st.error());
    }
  }
  pool.join();
  if (auto err = first.get()) return errs::fail(downloadSpent(err));
  if (c.done()) return errs::fail(downloadSpent(c.err()));
  if (auto st = (*file)->publish(); !st) return errs::fail(downloadSpent(st.error()));
  published = true;
  return total;
}

namespace hub_file_detail {

errs::Error unexpectedProbeRange() {
  return newActionError(CodeInvalidResponse, "The download returned an incomplete file.");
}

errs::Result<WrittenModelFile> attemptHuggingFaceFile(httpclient::Doer& client, const ctx::Context& caller,
                                                      const std::string& target, int64_t max_bytes,
                                                      const DownloadProgressFunc& progress,
                                                      const HubFileSource& source) {
  auto url = huggingFaceResolveURL(huggingFaceModelDownloadBaseURL(), source.Repository, source.Revision, source.File);
  if (!url) return errs::fail(url.error());
  ctx::Context c = caller;
  ctx::CancelFunc release;
  if (!caller.deadline()) std::tie(c, release) = ctx::with_timeout(caller, llamaCppModelFileTimeout);
  ctx::CancelGuard guard(release);

  const mlxDownloadSource hub{.endpoint = *url};
  auto response = sendDownloadRequest(client, c, mlxSourceRequestAt(hub, *url, 0, mlxDownloadChunkBytes - 1));
  if (!response) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach Hugging Face model download.",
                                     response.error()));
  }
  BodyCloser closer(*response);
  if (response->status < 200 || response->status > 299) {
    return errs::fail(downloadRejectedError(*response, "Hugging Face model download was rejected."));
  }
  int64_t expected = modelResponseContentLength(*response);
  if (response->status == 206) {
    const std::string range = response->header.get("Content-Range");
    auto total = mlxParseContentRangeTotal(range);
    if (!total || !modelContentRangeMatches(range, 0, std::min(*total, mlxDownloadChunkBytes) - 1, *total)) {
      return errs::fail(unexpectedProbeRange());
    }
    expected = *total;
    if (*total > mlxDownloadChunkBytes) {
      struct stat st{};
      if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
        return errs::fail(unsupportedAction("The model file already exists or cannot be accessed."));
      }
      mlxPullLimits limits(max_bytes);
      auto got = downloadMLXRangedFile(client, c, hub, *response, target, *total, limits, progress);
      if (!got) return errs::fail(got.error());
      // The digest is read back once from the published file.
      int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        auto err = errs::from_errno(errno, "open");
        ::unlink(target.c_str());
        return errs::fail(downloadSpent(newActionError(CodeRequestFailed, mlxFileWriteMessages().readFile, err)));
      }
      hashing::Sha256 hash;
      std::vector<char> buf(managedModelCopyBufferBytes);
      errs::Error read_err;
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          read_err = newActionError(CodeRequestFailed, mlxFileWriteMessages().readFile, errs::from_errno(errno, "read"));
          break;
        }
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      if (::close(fd) != 0 && !read_err) read_err = newActionError(CodeRequestFailed, mlxFileWriteMessages().closeFile);
      if (read_err) {
        ::unlink(target.c_str());
        return errs::fail(downloadSpent(read_err));
      }
      return WrittenModelFile{*total, "sha256:" + hashing::hex(hash.finish())};
    }
  }
  std::shared_ptr<http::Body> body = response->body;
  if (progress) body = std::make_shared<modelDownloadProgressReader>(body, expected, progress);
  auto written = writeManagedModelFileWithDigest(c, target, *body, max_bytes, llamaCppFileWriteMessages());
  if (!written) return errs::fail(written.error());
  if (expected > 0 && written->bytes != expected) {
    ::unlink(target.c_str());
    return errs::fail(
        newActionError(CodeInvalidResponse, "The download returned an incomplete file.", errDownloadIntegrity));
  }
  return written;
}

}  // namespace hub_file_detail

using namespace hub_file_detail;

int64_t mlxByteBudget::available() {
  std::lock_guard lock(mu_);
  return remaining_;
}

bool mlxByteBudget::reserve(int64_t n) {
  std::lock_guard lock(mu_);
  if (unlimited_) return true;
  if (remaining_ < n) return false;
  remaining_ -= n;
  return true;
}

bool mlxByteBudget::consume(int64_t n) {
  std::lock_guard lock(mu_);
  if (unlimited_) return true;
  remaining_ -= n;
  return remaining_ >= 0;
}

void mlxByteBudget::refund(int64_t n) {
  std::lock_guard lock(mu_);
  if (!unlimited_) remaining_ += n;
}

std::optional<int64_t> mlxParseContentRangeTotal(std::string_view header) {
  size_t slash = header.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto total = parse_int(textfmt::trim_space(header.substr(slash + 1)));
  if (!total || *total <= 0) return std::nullopt;
  return total;
}

bool modelContentRangeMatches(std::string_view header, int64_t start, int64_t end, int64_t total) {
  return header == fmt::format("bytes {}-{}/{}", start, end, total);
}

errs::Result<WrittenModelFile> downloadHuggingFaceFileWithDigest(httpclient::Doer& client, const ctx::Context& c,
                                                                 const std::string& target, int64_t max_bytes,
                                                                 const DownloadProgressFunc& progress,
                                                                 const HubFileSource& source) {
  WrittenModelFile out;
  auto st = retryDownload(c, [&](int) -> errs::Status {
    auto got = attemptHuggingFaceFile(client, c, target, max_bytes, progress, source);
    if (!got) return errs::fail(got.error());
    out = std::move(*got);
    return {};
  });
  if (!st) return errs::fail(unwrapDownloadSpent(st.error()));
  return out;
}

}  // namespace halyx::hubdownload
