// The transfer of a checked copy plan on the target: files one at a time
// from the source's current address (moving to a better one when it
// answers, recovering a lost one), each verified behind the transfer against
// the source's CRC-32C, the file the runtime finds the model by placed last.
// Nothing is undone on failure: placed files and ".part" files stay for the
// next attempt, which keeps or resumes them.
#include "internal/modelcopies/copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/actionerrors/actionerrors.h"
#include "internal/fileio/fileio.h"
#include "internal/hubdownload/download.h"
#include "internal/hubdownload/huggingface.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelcopies {

using actionerrors::ActionError;
using actionerrors::CodeCopyRefused;
using actionerrors::CodeRequestFailed;
using actionerrors::CodeStoreFailed;
using actionerrors::newActionError;
using hubdownload::BodyCloser;
using hubdownload::downloadRejectedError;
using hubdownload::modelContentRangeMatches;
using hubdownload::modelInstallerUserAgent;

// Refusals become the job's MODEL_COPY_REFUSED with the reason in "copyReason".
errs::Error copyActionError(const errs::Error& err) {
  const auto* p = modelcopy::problem_of(err);
  if (!p) return err;
  boost::json::object md{{"copyReason", p->Reason}};
  if (p->RequiredBytes > 0) {
    md["requiredBytes"] = p->RequiredBytes;
    md["availableBytes"] = p->AvailableBytes;
  }
  return newActionError(CodeCopyRefused, p->Message, {}, std::move(md));
}

namespace copy_pull_detail {

namespace json = boost::json;

inline constexpr auto copyDigestTimeout = std::chrono::hours(2);
inline constexpr auto copyProgressInterval = std::chrono::milliseconds(500);
inline constexpr int copyCheckConcurrency = 4;
inline constexpr int copyRouteLossRetries = 3;
inline constexpr size_t copyBufferBytes = size_t{1} << 20;

const std::string kGrantGone = "The other machine no longer accepts this copy. Start the copy again.";
const std::string kLost = "This machine lost its connection to the machine that has the model.";
const std::string kMismatch = "A copied file did not match the file on the other machine.";

errs::Error grant_gone() { return modelcopy::Refuse("grant_invalid", kGrantGone); }
errs::Error lost() { return modelcopy::Refuse("source_unreachable", kLost); }
errs::Error mismatch() { return modelcopy::Refuse("file_mismatch", kMismatch); }

bool is_reason(const errs::Error& err, std::string_view reason) {
  const auto* p = modelcopy::problem_of(err);
  return p && p->Reason == reason;
}

bool is_cancel(const errs::Error& err) {
  return errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded);
}

std::string query_path(std::string_view path) {
  return "?path=" + boost::urls::encode(path, boost::urls::unreserved_chars);
}

class copyProgress {
 public:
  copyProgress(CopyProgressReporter send, std::string service_id, std::string source_name, int64_t total,
               size_t file_count)
      : send_(std::move(send)),
        serviceID_(std::move(service_id)),
        sourceName_(std::move(source_name)),
        total_(total),
        fileCount_(file_count) {}

  void setRoute(std::string route, std::string from) {
    {
      std::lock_guard lock(mu_);
      route_ = std::move(route);
      if (!from.empty()) routeFrom_ = std::move(from);
    }
    (void)report(true);
  }
  void fileProgress(size_t index, int64_t bytes) {
    std::lock_guard lock(mu_);
    current_[index] = bytes;
  }
  void fileDone(size_t index, int64_t bytes) {
    std::lock_guard lock(mu_);
    current_.erase(index);
    done_[index] = bytes;
  }

  errs::Status report(bool force) {
    if (!send_) return {};
    int percent = 15;
    json::object details;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (!force && now - lastReport_ < copyProgressInterval) return {};
      lastReport_ = now;
      int64_t bytes = 0;
      for (const auto& [_, b] : done_) bytes += b;
      for (const auto& [_, b] : current_) bytes += b;
      if (total_ > 0) {
        percent = 15 + static_cast<int>(74.0 * static_cast<double>(bytes) / static_cast<double>(total_));
      }
      details["runtimeStatus"] = "copying model";
      details["modelSource"] = SourceHalyxCopy;
      details["currentFileIndex"] = static_cast<int64_t>(std::min(done_.size() + 1, fileCount_));
      details["currentFileCount"] = static_cast<int64_t>(fileCount_);
      details["downloadedBytes"] = bytes;
      details["totalBytes"] = total_;
      details["serviceId"] = serviceID_;
      if (!sourceName_.empty()) details["copySourceName"] = sourceName_;
      if (!route_.empty()) details["copyRoute"] = route_;
      if (!routeFrom_.empty()) details["copyRouteFrom"] = routeFrom_;
    }
    std::lock_guard send_lock(sendMu_);
    auto st = send_(std::min(percent, 89), details);
    if (st) return {};
    if (is_cancel(st.error())) return st;
    return errs::fail(newActionError(CodeStoreFailed, "Unable to save model copy progress.", st.error()));
  }

 private:
  std::mutex mu_;
  std::mutex sendMu_;
  CopyProgressReporter send_;
  std::string serviceID_;
  std::string sourceName_;
  int64_t total_;
  size_t fileCount_;
  std::map<size_t, int64_t> done_;
  std::map<size_t, int64_t> current_;
  std::chrono::steady_clock::time_point lastReport_{};
  std::string route_;
  std::string routeFrom_;
};

errs::Result<std::string> fetchCopyDigest(httpclient::Doer& client, const ctx::Context& caller,
                                          const std::string& base, std::string_view grant, std::string_view path) {
  auto [c, cancel] = ctx::with_timeout(caller, copyDigestTimeout);
  ctx::CancelGuard guard(cancel);
  auto reply = getCopyJSON(client, c, base + "/v1/model-copies/offers/digest" + query_path(path), grant);
  if (!reply) {
    if (caller.done()) return errs::fail(caller.err());
    return errs::fail(lost());
  }
  if (reply->status == 401) return errs::fail(grant_gone());
  const auto incomplete = [] {
    return modelcopy::Refuse("incomplete", "The other machine could not read one of the model's files.");
  };
  if (reply->status != 200) return errs::fail(incomplete());
  boost::system::error_code ec;
  auto v = json::parse(reply->body, ec);
  if (ec || !v.is_object()) return errs::fail(incomplete());
  const auto* d = v.get_object().if_contains("digest");
  if (!d || !d->is_string() || !validCopyChecksum(d->get_string())) return errs::fail(incomplete());
  return std::string(d->get_string());
}

errs::Result<std::string> localFileCRC32C(const ctx::Context& c, const std::string& path) {
  auto digest = modelcopy::CopyFileDigest(c, path);
  if (digest) return digest;
  if (c.done()) return errs::fail(c.err());
  return errs::fail(newActionError(CodeRequestFailed, "Unable to read a copied model file.", digest.error()));
}

errs::Result<bool> checkCopyFile(httpclient::Doer& client, const ctx::Context& c, const std::string& base,
                                 std::string_view grant, const copyTarget& target) {
  auto remote = fetchCopyDigest(client, c, base, grant, target.file.Path);
  if (!remote) return errs::fail(remote.error());
  auto local = localFileCRC32C(c, target.path);
  if (!local) return errs::fail(local.error());
  return *remote == *local;
}

struct copyCheckResult {
  size_t index = 0;
  bool kept = false;
  bool ok = false;
  errs::Error err;
};

// The checks running behind the transfer: at most four at once on workers
// of their own, every result kept until the job collects it.
class copyChecks {
 public:
  copyChecks(httpclient::Doer& client, const ctx::Context& c, std::string grant,
             const std::vector<copyTarget>& targets)
      : client_(client), grant_(std::move(grant)), targets_(targets) {
    std::tie(ctx_, cancel_) = ctx::with_cancel(c);
    for (int i = 0; i < copyCheckConcurrency; ++i) workers_.emplace_back([this] { work(); });
  }
  ~copyChecks() {
    stop();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();
  }
  copyChecks(const copyChecks&) = delete;
  copyChecks& operator=(const copyChecks&) = delete;

  void start(size_t index, std::string base, bool kept) {
    std::lock_guard lock(mu_);
    ++inFlight_;
    pending_.push_back({index, std::move(base), kept});
    cv_.notify_all();
  }
  void stop() { cancel_(); }

  // Moves arrived results into the passed and failed lists; blocks for the
  // next one when wait is set and checks are in flight.
  void collect(bool wait) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return !results_.empty() || inFlight_ == 0; });
    while (!results_.empty()) {
      auto r = std::move(results_.front());
      results_.pop_front();
      --inFlight_;
      if (r.err || !r.ok) {
        failed_.push_back(std::move(r));
      } else {
        passedLocked(r.index, r.kept);
      }
    }
  }
  void passed(size_t index, bool kept) {
    std::lock_guard lock(mu_);
    passedLocked(index, kept);
  }
  std::vector<size_t> takePassed() {
    std::lock_guard lock(mu_);
    return std::exchange(passedQ_, {});
  }
  std::vector<copyCheckResult> wait() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (inFlight_ == 0 && results_.empty()) return std::exchange(failed_, {});
      }
      collect(true);
    }
  }
  std::pair<int64_t, int64_t> counts() {
    std::lock_guard lock(mu_);
    return {reused_, copied_};
  }
  void copiedAgain(size_t index) {
    std::lock_guard lock(mu_);
    ++copied_;
    passedQ_.push_back(index);
  }

 private:
  struct Job {
    size_t index;
    std::string base;
    bool kept;
  };
  void passedLocked(size_t index, bool kept) {
    if (kept) {
      ++reused_;
    } else {
      ++copied_;
    }
    passedQ_.push_back(index);
  }
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        job = std::move(pending_.front());
        pending_.pop_front();
      }
      copyCheckResult r{.index = job.index, .kept = job.kept};
      if (ctx_.done()) {
        r.err = ctx_.err();
      } else {
        auto ok = checkCopyFile(client_, ctx_, job.base, grant_, targets_[job.index]);
        if (ok) {
          r.ok = *ok;
        } else {
          r.err = ok.error();
        }
      }
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
      cv_.notify_all();
    }
  }

  httpclient::Doer& client_;
  const std::string grant_;
  const std::vector<copyTarget>& targets_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::deque<Job> pending_;
  std::deque<copyCheckResult> results_;
  int64_t inFlight_ = 0;
  std::vector<size_t> passedQ_;
  std::vector<copyCheckResult> failed_;
  int64_t reused_ = 0;
  int64_t copied_ = 0;
  // Last: joined first on destruction, while the state above still lives.
  std::vector<std::jthread> workers_;
};

// One transfer attempt of a file from one address into "<path>.part",
// continuing a part file left by an earlier attempt, then renamed into
// place. Transport failures are source_unreachable; refusals keep their
// status in "statusCode".
errs::Status transferCopyFile(httpclient::Doer& client, const ctx::Context& c, const std::string& endpoint,
                              std::string_view grant, const copyTarget& target,
                              const std::function<void(int64_t)>& progress) {
  const std::string part = target.path + ".part";
  const int64_t size = target.file.SizeBytes;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to create the models folder.",
                                     errs::from_errno(errno, "open")));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  int64_t have = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  if (have > size) {
    if (::ftruncate(fd, 0) != 0) return errs::fail(errs::from_errno(errno, "truncate"));
    have = 0;
  }
  if (have < size) {
    httpclient::Request req;
    req.url = endpoint;
    req.header.set("Authorization", "Bearer " + std::string(grant));
    req.header.set("User-Agent", modelInstallerUserAgent);
    if (have > 0) req.header.set("Range", fmt::format("bytes={}-", have));
    auto response = client.Do(c, std::move(req));
    if (!response) {
      if (c.done()) return errs::fail(c.err());
      return errs::fail(lost());
    }
    BodyCloser body_closer(*response);
    if (response->status == 200) {
      have = 0;
      if (::ftruncate(fd, 0) != 0) return errs::fail(errs::from_errno(errno, "truncate"));
    } else if (response->status == 206) {
      if (!modelContentRangeMatches(response->header.get("Content-Range"), have, size - 1, size)) {
        return errs::fail(mismatch());
      }
    } else {
      return errs::fail(downloadRejectedError(*response, "Model file download was rejected."));
    }
    progress(have);
    std::string buf(copyBufferBytes, '\0');
    for (;;) {
      if (c.done()) return errs::fail(c.err());
      auto n = response->body->read(buf.data(), buf.size());
      if (!n) {
        if (c.done()) return errs::fail(c.err());
        return errs::fail(lost());
      }
      if (*n == 0) break;
      if (have + static_cast<int64_t>(*n) > size) return errs::fail(mismatch());
      if (auto w = fileio::write_all(fd, std::string_view(buf.data(), *n), part); !w) return w;
      have += static_cast<int64_t>(*n);
      progress(have);
    }
  }
  if (have != size) return errs::fail(have < size ? lost() : mismatch());
  if (::fsync(fd) != 0) return errs::fail(errs::from_errno(errno, "fsync"));
  if (::rename(part.c_str(), target.path.c_str()) != 0) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to replace a model file.",
                                     errs::from_errno(errno, "rename")));
  }
  return {};
}

// 401 ends the copy's grant; 404/410: the source's file went away or changed.
errs::Error copyDownloadError(const errs::Error& err) {
  if (is_cancel(err)) return err;
  if (auto* ae = errs::as<ActionError>(err)) {
    const auto* code = ae->Metadata.if_contains("statusCode");
    if (code && code->is_int64()) {
      if (code->get_int64() == 401) return grant_gone();
      if (code->get_int64() == 404 || code->get_int64() == 410) {
        return modelcopy::Refuse("incomplete", "The model changed or was removed on the other machine.");
      }
    }
  }
  return err;
}

}  // namespace copy_pull_detail

using namespace copy_pull_detail;

errs::Result<CopyTransferResult> transferCopyFiles(httpclient::Doer& client, const ctx::Context& c,
                                                   const CopyTransfer& transfer) {
  const CopySource& source = transfer.source;
  const modelcopy::Plan& plan = transfer.check.Plan;
  const std::vector<copyTarget>& targets = transfer.targets;

  copyProgress progress(transfer.report, transfer.serviceID, source.Name, plan.TotalBytes, targets.size());
  if (auto st = progress.report(true); !st) return errs::fail(st.error());

  copyRoute route(client, source, transfer.check.BaseURL, timex::system_clock()->now(), timex::system_clock());
  const auto started = std::chrono::steady_clock::now();
  progress.setRoute(copyRouteName(transfer.check.BaseURL), "");
  logging::info("model copy started", {{"modelId", plan.ModelID},
                                       {"source", source.Name},
                                       {"route", copyRouteName(transfer.check.BaseURL)},
                                       {"address", copyBaseHost(transfer.check.BaseURL)},
                                       {"files", static_cast<int64_t>(targets.size())},
                                       {"bytesToCopy", transfer.check.MissingBytes}});
  auto log_change = [&](std::string_view message, bool warn) {
    return [&, message, warn](const std::string& from, const std::string& to) {
      progress.setRoute(copyRouteName(to), copyRouteName(from));
      std::vector<logging::Attr> attrs{{"modelId", plan.ModelID},       {"source", source.Name},
                                       {"from", copyRouteName(from)},   {"fromAddress", copyBaseHost(from)},
                                       {"to", copyRouteName(to)},       {"toAddress", copyBaseHost(to)}};
      if (warn) {
        logging::warn(message, std::move(attrs));
      } else {
        logging::info(message, std::move(attrs));
      }
    };
  };
  route.setCallbacks(log_change("model copy moved to a faster route", false),
                     log_change("model copy lost its route and continued on another", true));

  const std::string& grant = source.Grant;
  copyChecks checks(client, c, grant, targets);

  // Transfers one file from the route's current address, following a
  // better address and recovering a lost one (three times per file).
  auto download = [&](size_t index) -> errs::Status {
    const copyTarget& target = targets[index];
    if (auto st = fileio::make_dirs(fileio::parent_dir(target.path), 0700); !st) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to create the models folder.", st.error()));
    }
    int losses = 0;
    for (;;) {
      const std::string base = route.base();
      const std::string endpoint = base + "/v1/model-copies/offers/files" + query_path(target.file.Path);
      auto [file_ctx, cancel_file] = ctx::with_cancel_cause(c);
      std::jthread watcher;
      if (!route.best()) {
        watcher = std::jthread([&route, file_ctx, cancel_file, base] {
          const auto period = std::max<timex::Duration>(copyRouteSettings().RecheckInterval,
                                                        std::chrono::milliseconds(10));
          while (!file_ctx.wait_for(period)) {
            if (route.refresh(file_ctx) != base) {
              cancel_file(errCopyRouteChanged);
              return;
            }
          }
        });
      }
      auto st = transferCopyFile(client, file_ctx, endpoint, grant, target, [&](int64_t received) {
        progress.fileProgress(index, received);
        (void)progress.report(false);
      });
      const bool switched = errs::is(file_ctx.cause(), errCopyRouteChanged) && !c.done();
      cancel_file({});
      if (watcher.joinable()) watcher.join();
      if (!st) {
        if (switched) continue;
        auto mapped = copyDownloadError(st.error());
        if (is_reason(mapped, "source_unreachable") && losses < copyRouteLossRetries && !c.done() &&
            route.recover(c)) {
          ++losses;
          continue;
        }
        return errs::fail(mapped);
      }
      struct stat fst {};
      if (::stat(target.path.c_str(), &fst) != 0 || fst.st_size != target.file.SizeBytes) {
        ::unlink(target.path.c_str());
        return errs::fail(mismatch());
      }
      progress.fileDone(index, fst.st_size);
      return progress.report(false);
    }
  };

  auto place = [&](size_t index) -> errs::Result<bool> {
    const copyTarget& target = targets[index];
    struct stat st {};
    if (::lstat(target.path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect the models folder.",
                                         errs::from_errno(errno, "lstat")));
      }
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_size == target.file.SizeBytes) {
        progress.fileDone(index, st.st_size);
        if (auto r = progress.report(false); !r) return errs::fail(r.error());
        return true;
      }
      if (transfer.refuseDifferentFiles) {
        return errs::fail(modelcopy::Refuse("file_conflict",
                                            "This machine already has a different model file with the same name."));
      }
      if (::unlink(target.path.c_str()) != 0) {
        return errs::fail(newActionError(CodeRequestFailed, "Unable to replace a model file.",
                                         errs::from_errno(errno, "unlink")));
      }
    }
    if (auto d = download(index); !d) return errs::fail(d.error());
    return false;
  };

  auto recopy = [&](size_t index) -> errs::Status {
    ::unlink(targets[index].path.c_str());
    progress.fileProgress(index, 0);
    if (auto d = download(index); !d) return d;
    auto ok = checkCopyFile(client, c, route.base(), grant, targets[index]);
    if (!ok) return errs::fail(ok.error());
    if (!*ok) {
      ::unlink(targets[index].path.c_str());
      return errs::fail(mismatch());
    }
    return {};
  };

  auto record_passed = [&]() -> errs::Status {
    for (size_t index : checks.takePassed()) {
      if (!transfer.verified) continue;
      if (auto st = transfer.verified(index); !st) return st;
    }
    return {};
  };

  auto settle = [&]() -> errs::Status {
    for (auto& failed : checks.wait()) {
      bool needs_copy = !failed.err;
      if (failed.err) {
        if (!is_reason(failed.err, "source_unreachable") || !route.recover(c)) {
          return errs::fail(copyActionError(failed.err));
        }
        auto again = checkCopyFile(client, c, route.base(), grant, targets[failed.index]);
        if (!again) return errs::fail(copyActionError(again.error()));
        if (*again) {
          checks.passed(failed.index, failed.kept);
        } else {
          needs_copy = true;
        }
      }
      if (needs_copy) {
        (void)route.refresh(c);
        logging::warn("model copy file did not match; copying it again",
                      {{"modelId", plan.ModelID}, {"file", targets[failed.index].file.Path}});
        if (auto st = recopy(failed.index); !st) return errs::fail(copyActionError(st.error()));
        checks.copiedAgain(failed.index);
      }
    }
    checks.collect(false);
    return record_passed();
  };

  for (size_t i = 0; i < targets.size(); ++i) {
    // The file the runtime finds the model by comes last, after every
    // earlier file has passed its check.
    if (i + 1 == targets.size()) {
      if (auto st = settle(); !st) return errs::fail(st.error());
    }
    (void)route.refresh(c);
    auto kept = place(i);
    if (!kept) return errs::fail(copyActionError(kept.error()));
    checks.start(i, route.base(), *kept);
    checks.collect(false);
    if (auto st = record_passed(); !st) return errs::fail(st.error());
  }
  if (auto st = settle(); !st) return errs::fail(st.error());
  checks.stop();

  const auto [reused, copied] = checks.counts();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double gigabytes = static_cast<double>(transfer.check.MissingBytes) / 1e9;
  logging::info("model copy finished",
                {{"modelId", plan.ModelID},
                 {"source", source.Name},
                 {"route", copyRouteName(route.base())},
                 {"bytesCopied", transfer.check.MissingBytes},
                 {"filesCopied", copied},
                 {"filesReused", reused},
                 {"seconds", std::round(seconds * 10) / 10},
                 {"gbPerSecond", std::round(gigabytes / std::max(seconds, 0.001) * 100) / 100}});
  if (auto st = progress.report(true); !st) return errs::fail(st.error());
  return CopyTransferResult{copied, reused};
}

}  // namespace halyx::modelcopies
