#include "internal/hubdownload/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/concurrency/bounded.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/http/sniff.h"
#include "internal/actionerrors/actionerrors.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hubdownload {

using actionerrors::CodeRequestFailed;
using actionerrors::newActionError;
using actionerrors::unsupportedAction;

DownloadSettings& downloadSettings() {
  static DownloadSettings settings;
  return settings;
}

std::string& huggingFaceModelDownloadBaseURL() {
  static std::string base = "https://huggingface.co";
  return base;
}


std::string downloadStatusError::Error() const { return fmt::format("model download returned HTTP {}", status); }

errs::Error downloadSpent(const errs::Error& err) {
  if (!err) return err;
  return errs::Error::make(err.message(), {err}, std::any(downloadRetriesSpent{}));
}

bool isDownloadSpent(const errs::Error& err) { return errs::as<downloadRetriesSpent>(err) != nullptr; }

errs::Error unwrapDownloadSpent(const errs::Error& err) {
  if (err && err.detail().type() == typeid(downloadRetriesSpent) && !err.causes().empty()) return err.causes().front();
  return err;
}

namespace download_detail {

// Marks the failure of an exchange as the HTTP client reported it, so the
// retry policy can tell it from a refusal of this side.
struct downloadExchangeFailure {};

timex::Time now() { return timex::system_clock()->now(); }

// ---- the process-wide budget and host gate

std::atomic<int64_t> slotsInUse{0};

struct downloadHostGate {
  std::mutex mu;
  std::map<std::string, ctx::Clock::time_point, std::less<>> until;
};
downloadHostGate& downloadHosts() {
  static auto* gate = new downloadHostGate();
  return *gate;
}

// Gives a slot back at most once.
class SlotRelease {
 public:
  explicit SlotRelease(bool held) : held_(held) {}
  void operator()() {
    if (held_.exchange(false)) {
      --slotsInUse;
      internetDownloadRequests().release();
    }
  }

 private:
  std::atomic<bool> held_;
};

// Cancels the request's child context with the stall cause when it is not
// fed in time. A timer context of its own fires the callback.
class Watchdog {
 public:
  explicit Watchdog(ctx::CancelCauseFunc cancel) : cancel_(std::move(cancel)) {}
  ~Watchdog() { stop(); }
  void arm(timex::Duration d) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    disarm_locked();
    armed_at_ = ctx::Clock::now();
    auto [timer, stop_timer] = ctx::with_timeout(ctx::background(), d);
    timer_ = timer;
    stop_timer_ = std::move(stop_timer);
    reg_ = timer_.on_done([cancel = cancel_] { cancel(errDownloadStalled); });
  }
  // Restarts the wait unless it was restarted within the last second, so a
  // fast body does not make a timer per read.
  void feed(timex::Duration d) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || ctx::Clock::now() - armed_at_ < std::chrono::seconds(1)) return;
    }
    arm(d);
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    disarm_locked();
  }

 private:
  void disarm_locked() {
    reg_.reset();
    if (stop_timer_) stop_timer_();
    stop_timer_ = nullptr;
  }
  std::mutex mu_;
  ctx::CancelCauseFunc cancel_;
  ctx::Context timer_;
  ctx::CancelFunc stop_timer_;
  ctx::Registration reg_;
  ctx::Clock::time_point armed_at_{};
  bool stopped_ = false;
};

bool stalled(const ctx::Context& child) { return errs::is(child.cause(), errDownloadStalled); }

// The body handed to the caller: feeds the idle watchdog, gives the slot back
// at the end of the body, and ends the exchange when closed.
class downloadBodyGuard : public http::Body {
 public:
  downloadBodyGuard(std::shared_ptr<http::Body> body, ctx::Context child, ctx::CancelCauseFunc cancel,
                    std::shared_ptr<SlotRelease> release)
      : body_(std::move(body)),
        ctx_(std::move(child)),
        cancel_(std::move(cancel)),
        release_(std::move(release)),
        timer_(cancel_) {
    timer_.arm(downloadSettings().IdleTimeout);
  }
  ~downloadBodyGuard() override { (void)close(); }

  errs::Result<size_t> read(char* buf, size_t n) override {
    auto r = body_->read(buf, n);
    if (r && *r > 0) {
      timer_.feed(downloadSettings().IdleTimeout);
      return r;
    }
    if (!r) {
      errs::Error err = r.error();
      if (stalled(ctx_)) err = errs::join(errDownloadStalled, err);
      end();
      return errs::fail(err);
    }
    end();
    return r;
  }

  errs::Status close() override {
    if (closed_.exchange(true)) return {};
    auto st = body_->close();
    end();
    cancel_(errs::Error{});
    return st;
  }

  int64_t remaining() const override { return body_->remaining(); }

 private:
  void end() {
    std::call_once(once_, [&] {
      timer_.stop();
      (*release_)();
    });
  }
  std::shared_ptr<http::Body> body_;
  ctx::Context ctx_;
  ctx::CancelCauseFunc cancel_;
  std::shared_ptr<SlotRelease> release_;
  Watchdog timer_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
};

// A decimal integer made of digits only.
std::optional<int64_t> positive_decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

timex::Duration jitter(timex::Duration spread) {
  if (spread.count() <= 0) return timex::Duration{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, spread.count() - 1);
  return timex::Duration{dist(rng)};
}

timex::Duration downloadBackoff(int failed_attempt) {
  const auto& s = downloadSettings();
  timex::Duration wait = s.RetryBaseWait;
  for (int i = 1; i < failed_attempt && wait < s.RetryMaxWait; ++i) wait *= 2;
  return std::min(wait, s.RetryMaxWait);
}

}  // namespace download_detail

using namespace download_detail;

int64_t internetDownloadSlotsInUse() { return slotsInUse.load(); }

timex::Duration downloadServerWait(const http::Header& header, timex::Time at) {
  timex::Duration wait{0};
  const std::string retry_after_field = header.get("Retry-After");
  std::string_view retry_after = textfmt::trim_space(retry_after_field);
  if (!retry_after.empty()) {
    if (retry_after.find_first_not_of("0123456789") == std::string_view::npos) {
      if (auto secs = positive_decimal(retry_after)) {
        wait = std::chrono::duration_cast<timex::Duration>(std::chrono::seconds(std::min<int64_t>(*secs, 1 << 30)));
      }
    } else if (auto when = http::parse_http_date(retry_after); when && *when > at) {
      wait = *when - at;
    }
  }
  for (const auto& value : header.values("RateLimit")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view param = textfmt::trim_space(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (!param.starts_with("t=")) continue;
      if (auto secs = positive_decimal(param.substr(2))) {
        wait = std::max(wait, std::chrono::duration_cast<timex::Duration>(
                                  std::chrono::seconds(std::min<int64_t>(*secs, 1 << 30))));
      }
    }
  }
  return std::min(wait, downloadSettings().ServerWaitCap);
}

void holdDownloadHost(std::string_view host, timex::Duration wait) {
  if (wait.count() <= 0 || host.empty()) return;
  auto until = ctx::Clock::now() + wait;
  auto& gate = downloadHosts();
  std::lock_guard lock(gate.mu);
  auto it = gate.until.find(host);
  if (it == gate.until.end()) {
    gate.until.emplace(std::string(host), until);
  } else if (until > it->second) {
    it->second = until;
  }
}

errs::Status waitDownloadHost(const ctx::Context& c, std::string_view host) {
  ctx::Clock::time_point until;
  {
    auto& gate = downloadHosts();
    std::lock_guard lock(gate.mu);
    auto it = gate.until.find(host);
    if (it == gate.until.end()) return {};
    until = it->second;
  }
  if (until <= ctx::Clock::now()) return {};
  if (c.wait_until(until)) return errs::fail(c.err());
  return {};
}

errs::Result<httpclient::Response> sendDownloadRequest(httpclient::Doer& client, const ctx::Context& c,
                                                          const downloadRequest& request) {
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed) return errs::fail(unsupportedAction("Model download URL is invalid."));
  const std::string host(parsed->encoded_host_and_port());

  auto release = std::make_shared<SlotRelease>(false);
  if (request.internet) {
    if (auto st = waitDownloadHost(c, host); !st) return errs::fail(st.error());
    if (!internetDownloadRequests().acquire(c)) return errs::fail(c.err());
    ++slotsInUse;
    release = std::make_shared<SlotRelease>(true);
  }

  auto [child, cancel] = ctx::with_cancel_cause(c);
  httpclient::Request out;
  out.method = "GET";
  out.url = request.url;
  out.content_length = 0;
  for (const auto& [name, value] : request.header) out.header.add(name, value);

  std::optional<errs::Result<httpclient::Response>> response;
  {
    Watchdog header_watch(cancel);
    header_watch.arm(downloadSettings().HeaderTimeout);
    response.emplace(client.Do(child, std::move(out)));
    header_watch.stop();
  }
  if (!*response) {
    errs::Error err = errs::Error::make((*response).error().message(), {(*response).error()},
                                        std::any(downloadExchangeFailure{}));
    if (stalled(child) && !c.done()) err = errs::join(errDownloadStalled, err);
    cancel(errs::Error{});
    (*release)();
    return errs::fail(err);
  }
  httpclient::Response resp = std::move(**response);
  if (request.internet && (resp.status == 429 || resp.status == 503)) {
    holdDownloadHost(host, downloadServerWait(resp.header, now()));
  }
  if (!resp.body) resp.body = http::empty_body();
  resp.body = std::make_shared<downloadBodyGuard>(std::move(resp.body), child, cancel, release);
  return resp;
}

errs::Error downloadRejectedError(const httpclient::Response& response, std::string message) {
  downloadStatusError status{response.status, downloadServerWait(response.header, now())};
  return newActionError(CodeRequestFailed, std::move(message), errs::typed(status),
                        boost::json::object{{"statusCode", response.status}});
}

int64_t modelResponseContentLength(const httpclient::Response& response) {
  if (auto linked = positive_decimal(textfmt::trim_space(response.header.get("X-Linked-Size")))) return *linked;
  if (auto length = positive_decimal(textfmt::trim_space(response.header.get("Content-Length")))) return *length;
  if (response.body && response.body->remaining() > 0) return response.body->remaining();
  return 0;
}

// ---- retries

std::string downloadRetryReason(const ctx::Context& c, const errs::Error& err) {
  if (!err || c.done() || isDownloadSpent(err)) return "";
  if (errs::is(err, errDownloadStalled)) return "stalled";
  if (errs::is(err, errDownloadIntegrity)) return "integrity";
  if (const auto* status = errs::as<downloadStatusError>(err)) {
    switch (status->status) {
      case 408:
      case 425:
      case 500:
      case 502:
      case 503:
      case 504:
        return "server_error";
      case 429:
        return "rate_limited";
      default:
        return "";
    }
  }
  for (int code : {ENOSPC, EDQUOT, EROFS}) {
    if (errs::has_errno(err, code)) return "";
  }
  if (errs::is(err, http::ErrUnexpectedEOF) || errs::as<downloadExchangeFailure>(err) != nullptr) return "network";
  for (int code : {ECONNRESET, ECONNREFUSED, ECONNABORTED, EPIPE, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH}) {
    if (errs::has_errno(err, code)) return "network";
  }
  const std::string& text = err.message();
  for (std::string_view word : {"stream error", "GOAWAY", "connection reset", "broken pipe", "unexpected EOF"}) {
    if (text.find(word) != std::string::npos) return "network";
  }
  return "";
}

downloadRetryPlan downloadRetryDelay(const ctx::Context& c, const errs::Error& err, int failed_attempt) {
  downloadRetryPlan plan;
  plan.reason = downloadRetryReason(c, err);
  if (plan.reason.empty() || failed_attempt >= downloadSettings().MaxAttempts) return downloadRetryPlan{};
  const timex::Duration backoff = downloadBackoff(failed_attempt);
  plan.delay = backoff / 2 + jitter(backoff / 2);
  if (const auto* status = errs::as<downloadStatusError>(err); status && status->serverWait > backoff) {
    plan.delay = status->serverWait + jitter(status->serverWait / 10);
  }
  plan.retry = true;
  return plan;
}

errs::Status waitDownloadRetry(const ctx::Context& c, int failed_attempt, std::string_view reason,
                               timex::Duration delay) {
  if (const auto* observer = downloadRetryObserver(c); observer && *observer) {
    (*observer)(DownloadRetryNotice{failed_attempt + 1, std::string(reason), now() + delay});
  }
  if (c.wait_for(delay)) return errs::fail(c.err());
  return {};
}

errs::Status retryDownload(const ctx::Context& c, const std::function<errs::Status(int attempt)>& op) {
  for (int attempt = 1;; ++attempt) {
    auto st = op(attempt);
    if (st) return st;
    auto plan = downloadRetryDelay(c, st.error(), attempt);
    if (!plan.retry) return st;
    if (auto w = waitDownloadRetry(c, attempt, plan.reason, plan.delay); !w) return w;
  }
}

// ---- reading and writing

bool modelDownloadProgressReader::due(timex::Time at) const {
  if (!report_) return false;
  if (lastReportedBytes_ == 0) return true;
  if (total_ > 0 && downloaded_ >= total_) return true;
  if (downloaded_ - lastReportedBytes_ >= modelDownloadProgressMinBytes) return true;
  return at - lastReportedAt_ >= downloadSettings().ProgressMinAge;
}

errs::Result<size_t> modelDownloadProgressReader::read(char* buf, size_t n) {
  auto r = reader_->read(buf, n);
  if (r && *r > 0) {
    downloaded_ += static_cast<int64_t>(*r);
    const timex::Time at = now();
    if (due(at)) {
      if (auto st = report_(downloaded_, total_); !st) return errs::fail(st.error());
      lastReportedBytes_ = downloaded_;
      lastReportedAt_ = at;
    }
  }
  return r;
}

const managedModelFileWriteMessages& llamaCppFileWriteMessages() {
  static const managedModelFileWriteMessages messages{
      "Unable to create llama.cpp model directory.",
      "Unable to create llama.cpp model file.",
      "Unable to close llama.cpp model file.",
      "Unable to write llama.cpp model file.",
      "Unable to write complete llama.cpp model chunk.",
      "Unable to read llama.cpp model content.",
      "llama.cpp file exceeded the {} byte download limit.",
  };
  return messages;
}

errs::Result<int64_t> copyManagedModelWithContext(const ctx::Context& c,
                                                  const std::function<errs::Status(std::string_view)>& write,
                                                  http::Body& reader, int64_t max_bytes,
                                                  const managedModelFileWriteMessages& messages,
                                                  int64_t* written_out) {
  std::vector<char> buf(managedModelCopyBufferBytes);
  int64_t written = 0;
  auto done = [&](auto result) {
    if (written_out) *written_out = written;
    return result;
  };
  for (;;) {
    if (c.done()) return done(errs::Result<int64_t>(errs::fail(c.err())));
    size_t want = buf.size();
    if (max_bytes > 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), max_bytes - written + 1));
    auto r = reader.read(buf.data(), want);
    if (r && *r > 0) {
      if (auto st = write(std::string_view(buf.data(), *r)); !st) {
        return done(errs::Result<int64_t>(errs::fail(newActionError(CodeRequestFailed, messages.writeFile, st.error()))));
      }
      written += static_cast<int64_t>(*r);
      if (max_bytes > 0 && written > max_bytes) {
        return done(errs::Result<int64_t>(
            errs::fail(newActionError(CodeRequestFailed, fmt::format(fmt::runtime(messages.tooLarge), max_bytes)))));
      }
    }
    if (!r) return done(errs::Result<int64_t>(errs::fail(newActionError(CodeRequestFailed, messages.readFile, r.error()))));
    if (*r == 0) return done(errs::Result<int64_t>(written));
  }
}

errs::Result<WrittenModelFile> writeManagedModelFileWithDigest(const ctx::Context& c, const std::string& target,
                                                               http::Body& reader, int64_t max_bytes,
                                                               const managedModelFileWriteMessages& messages) {
  if (c.done()) return errs::fail(c.err());
  if (auto st = fileio::make_dirs(fileio::parent_dir(target), 0700); !st) {
    return errs::fail(newActionError(CodeRequestFailed, messages.createDir));
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return errs::fail(unsupportedAction("llama.cpp target model already exists."));
    return errs::fail(newActionError(CodeRequestFailed, messages.createFile));
  }
  hashing::Sha256 hash;
  int64_t written = 0;
  auto copied = copyManagedModelWithContext(
      c,
      [&](std::string_view data) -> errs::Status {
        hash.update(data);
        return fileio::write_all(fd, data, target);
      },
      reader, max_bytes, messages, &written);
  // The bytes reach the disk before the model is recorded as present.
  bool closed = copied && ::fsync(fd) == 0;
  closed = ::close(fd) == 0 && closed;
  if (!copied) {
    ::unlink(target.c_str());
    return errs::fail(copied.error());
  }
  if (!closed) {
    ::unlink(target.c_str());
    return errs::fail(newActionError(CodeRequestFailed, messages.closeFile));
  }
  auto digest = hash.finish();
  return WrittenModelFile{written, "sha256:" + hashing::hex(digest)};
}

namespace download_detail {

// The base must be an https URL with a host and nothing but a path besides.
errs::Result<boost::urls::url> huggingFaceBase(std::string_view base) {
  auto parsed = boost::urls::parse_absolute_uri(textfmt::trim_space(base));
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment()) {
    return errs::fail(unsupportedAction("Hugging Face base URL is invalid."));
  }
  return boost::urls::url(*parsed);
}

}  // namespace download_detail

errs::Result<std::string> huggingFaceURL(std::string_view base, const std::vector<std::string_view>& segments) {
  auto u = huggingFaceBase(base);
  if (!u) return errs::fail(u.error());
  std::string path(textfmt::trim_right(u->path(), '/'));
  for (auto seg : segments) {
    path += '/';
    path += seg;
  }
  u->set_path(path);
  return std::string(u->buffer());
}

errs::Result<std::string> huggingFaceResolveURL(std::string_view base, std::string_view repository,
                                                std::string_view revision, std::string_view file) {
  return huggingFaceURL(base, {repository, "resolve", revision, file});
}

}  // namespace halyx::hubdownload
