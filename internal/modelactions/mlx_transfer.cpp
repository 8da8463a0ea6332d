#include "internal/modelactions/mlx_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/hashing/sha1.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/modelactions/runner.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace mlx_transfer_detail {

namespace json = boost::json;

inline constexpr auto mlxModelFileTimeout = std::chrono::hours(24);

errs::Error progressStoreError(const errs::Error& cause) {
  return storeError("Unable to save MLX model pull progress.", cause);
}

bool ends_with_safetensors(std::string_view name) {
  return textfmt::ascii_lower(textfmt::trim_space(name)).ends_with(".safetensors");
}

// The single-stream half of a fetch: the body written whole under the final
// name, counted against the pull's budget.
errs::Result<int64_t> streamMLXFile(const ctx::Context& c, httpclient::Response& response, const std::string& path,
                                    const mlxFileTarget& target, int64_t total, mlxPullLimits& limits,
                                    const DownloadProgressFunc& progress) {
  const int64_t expected = target.Size >= 1 ? target.Size : total;
  std::shared_ptr<http::Body> body = response.body;
  if (progress) body = std::make_shared<modelDownloadProgressReader>(body, expected, progress);
  auto counted = std::make_shared<mlxBudgetReader>(body, limits.budget);
  auto written =
      writeManagedModelFileWithDigest(c, path, *counted, limits.budget.available(), mlxFileWriteMessages());
  errs::Error err;
  if (!written) {
    err = written.error();
  } else if (expected > 0 && written->bytes != expected) {
    ::unlink(path.c_str());
    err = newActionError(CodeInvalidResponse, "The download returned an incomplete file.", errDownloadIntegrity);
  }
  if (err) {
    limits.budget.refund(counted->consumed());
    return errs::fail(std::move(err));
  }
  // What an earlier ranged attempt left beside the target is stale now.
  ::unlink((path + ".part").c_str());
  ::unlink((path + ".part.resume").c_str());
  return written->bytes;
}

// One attempt on one source, the file verified when it arrived.
errs::Result<int64_t> fetchAndVerify(httpclient::Doer& client, const ctx::Context& c, const mlxDownloadSource& source,
                                     const mlxFileDownload& download, bool* not_ready) {
  auto written =
      fetchMLXSnapshotHTTP(client, c, source, download.path, download.target, *download.limits, download.progress,
                           not_ready);
  if (!written) return written;
  if (auto st = verifyMLXDownloadedFile(download.path, download.target); !st) return errs::fail(st.error());
  return written;
}

errs::Result<int64_t> attemptMLXSnapshotDownload(httpclient::Doer& client, const ctx::Context& c,
                                                 const mlxDownloadSource& source, const mlxFileDownload& download,
                                                 bool* not_ready) {
  auto arrived = [&](std::string_view route, int64_t bytes) {
    if (download.ledger) download.ledger->arrived(route, bytes, source);
  };
  auto fell_back = [&](std::string_view reason, std::string_view detail) {
    if (download.ledger) download.ledger->fellBack(reason, detail, source);
  };
  if (source.rdma) {
    bool waiting = false;
    auto got = fetchMLXViaRDMA(client, c, source, *download.limits, &waiting);
    if (got) {
      if (download.metrics) download.metrics->add(*got);
      if (auto st = verifyMLXDownloadedFile(download.path, download.target); !st) return errs::fail(st.error());
      arrived("rdma", *got);
      return got;
    }
    if (waiting) {
      if (not_ready) *not_ready = true;
      return got;
    }
    // RDMA never fails the file by itself: the same peer serves it over HTTP.
    if (!c.done()) {
      const auto* declined = errs::as<cluster::FallbackError>(got.error());
      fell_back(declined ? declined->Reason : "transfer_failed", got.error().message());
    }
  } else if (source.peer && !source.rdmaSkip.empty()) {
    fell_back(source.rdmaSkip, "");
  }
  if (!source.internet()) {
    auto got = fetchAndVerify(client, c, source, download, not_ready);
    if (got) arrived("http", *got);
    return got;
  }
  // The Hub never answers "not ready"; its transient failures, a file that
  // does not verify included, fetch the whole file again.
  int64_t written = 0;
  auto st = retryDownload(c, [&](int) -> errs::Status {
    auto got = fetchAndVerify(client, c, source, download, nullptr);
    if (!got) return errs::fail(got.error());
    written = *got;
    return {};
  });
  if (!st) return errs::fail(st.error());
  arrived("internet", written);
  return written;
}

// Examines what lies at the target path before the first attempt.
errs::Result<bool> prepareMLXTarget(const mlxFileDownload& download) {
  struct stat st{};
  if (::lstat(download.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return errs::fail(
        newActionError(CodeRequestFailed, "Unable to inspect MLX model cache.", errs::from_errno(errno, "lstat")));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(download.path.c_str()) != 0 && errno != ENOENT) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to replace MLX model cache link.",
                                       errs::from_errno(errno, "unlink")));
    }
    return false;
  }
  if (!S_ISREG(st.st_mode)) return errs::fail(unsupportedAction("MLX cache target must be a regular file."));
  if (download.allowCached) return true;
  if (::unlink(download.path.c_str()) != 0 && errno != ENOENT) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to replace incomplete MLX model cache file.",
                                     errs::from_errno(errno, "unlink")));
  }
  return false;
}

}  // namespace mlx_transfer_detail

using namespace mlx_transfer_detail;

MLXSourceTimings& mlxSourceTimings() {
  static MLXSourceTimings timings;
  return timings;
}

// ---- budget

errs::Result<size_t> mlxBudgetReader::read(char* buf, size_t n) {
  auto r = reader_->read(buf, n);
  if (r && *r > 0) {
    consumed_ += static_cast<int64_t>(*r);
    if (!budget_.consume(static_cast<int64_t>(*r))) return errs::fail(mlxDownloadLimitExceeded());
  }
  return r;
}

// ---- one HTTP attempt

errs::Result<int64_t> fetchMLXSnapshotHTTP(httpclient::Doer& client, const ctx::Context& caller,
                                           const mlxDownloadSource& source, const std::string& path,
                                           const mlxFileTarget& target, mlxPullLimits& limits,
                                           const DownloadProgressFunc& progress, bool* not_ready) {
  if (caller.done()) return errs::fail(caller.err());
  auto [c, release] = contextWithDefaultTimeout(caller, mlxModelFileTimeout);
  ctx::CancelGuard guard(release);
  auto response =
      sendDownloadRequest(client, c, mlxSourceRequestAt(source, source.endpoint, 0, mlxDownloadChunkBytes - 1));
  if (!response) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach the model file source.", response.error()));
  }
  BodyCloser closer(*response);
  if (source.peer && response->status == 409) {
    if (not_ready) *not_ready = true;
    return errs::fail(newActionError(CodeRequestFailed, "The seeding machine has not finished this file yet."));
  }
  if (response->status != 200 && response->status != 206) {
    return errs::fail(downloadRejectedError(*response, "Model file download was rejected."));
  }
  int64_t total = modelResponseContentLength(*response);
  if (response->status == 206) {
    const std::string range(textfmt::trim_space(response->header.get("Content-Range")));
    auto parsed = mlxParseContentRangeTotal(range);
    if (!parsed || !modelContentRangeMatches(range, 0, std::min(*parsed, mlxDownloadChunkBytes) - 1, *parsed)) {
      return errs::fail(newActionError(CodeRequestFailed, "Model file download was rejected.", {},
                                       json::object{{"contentRange", range}}));
    }
    total = *parsed;
    if (total > mlxDownloadChunkBytes) {
      return downloadMLXRangedFile(client, c, source, *response, path, total, limits, progress);
    }
  }
  return streamMLXFile(caller, *response, path, target, total, limits, progress);
}

// ---- verification

errs::Result<bool> mlxFileMatchesDigest(const std::string& path, int64_t size, std::string_view digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view algorithm = digest.substr(0, colon);
  const std::string want = textfmt::ascii_lower(digest.substr(colon + 1));
  if (algorithm != "sha256" && algorithm != "git-sha1") return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open"));
  hashing::Sha256 sha256;
  hashing::Sha1 sha1;
  const bool git = algorithm == "git-sha1";
  // The Hub names a repository file by git's blob id: "blob <size>\0" and
  // the bytes.
  if (git) sha1.update(fmt::format("blob {}", size) + std::string(1, '\0'));
  std::vector<char> buf(managedModelCopyBufferBytes);
  errs::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errs::from_errno(errno, "read");
      break;
    }
    if (n == 0) break;
    const std::string_view data(buf.data(), static_cast<size_t>(n));
    if (git) {
      sha1.update(data);
    } else {
      sha256.update(data);
    }
  }
  ::close(fd);
  if (err) return errs::fail(std::move(err));
  return (git ? sha1.finish_hex() : hashing::hex(sha256.finish())) == want;
}

errs::Status verifyMLXDownloadedFile(const std::string& path, const mlxFileTarget& target) {
  if (target.Size <= 0 && target.Digest.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect the downloaded model file.",
                                     errs::from_errno(errno, "stat")));
  }
  if (target.Size > 0 && st.st_size != target.Size) {
    ::unlink(path.c_str());
    return errs::fail(
        newActionError(CodeInvalidResponse, "The downloaded model file has the wrong size.", errDownloadIntegrity));
  }
  if (target.Digest.empty()) return {};
  auto matches = mlxFileMatchesDigest(path, st.st_size, target.Digest);
  if (!matches) {
    return errs::fail(
        newActionError(CodeRequestFailed, "Unable to read the downloaded model file.", matches.error()));
  }
  if (!*matches) {
    ::unlink(path.c_str());
    return errs::fail(newActionError(CodeInvalidResponse,
                                     "The downloaded model file does not match its published checksum.",
                                     errDownloadIntegrity));
  }
  return {};
}

// ---- revision reference

errs::Status writeMLXRevisionRef(std::string_view cache_root, std::string_view repo_cache_dir,
                                 std::string_view revision, std::string_view sha) {
  const std::string refs = fmt::format("{}/{}/refs", cache_root, repo_cache_dir);
  if (auto st = fileio::make_dirs(refs, 0700); !st) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to create MLX model cache refs.", st.error()));
  }
  const std::string path = refs + "/" + std::string(revision);
  auto failed = [](errs::Error cause) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to write MLX model cache ref.", std::move(cause)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errs::from_errno(errno, "open"));
  auto written = fileio::write_all(fd, sha, path);
  const bool closed = ::close(fd) == 0;
  if (!written) return failed(written.error());
  if (!closed) return failed(errs::from_errno(errno, "close"));
  return {};
}

// ---- one file from its sources

errs::Result<mlxFileResult> downloadMLXFile(httpclient::Doer& client, const ctx::Context& c,
                                            const mlxFileDownload& download) {
  mlxFileAttemptState own;
  mlxFileAttemptState& state = download.state ? *download.state : own;
  auto& budget = download.limits->budget;
  if (budget.limited() && budget.available() <= 0) return errs::fail(mlxDownloadLimitExceeded());
  if (!state.initialized) {
    auto kept = prepareMLXTarget(download);
    if (!kept) return errs::fail(kept.error());
    if (*kept) return mlxFileResult{0, true, false};
    state.initialized = true;
  }
  const auto& timings = mlxSourceTimings();
  errs::Error last;
  for (; state.source < download.sources.size(); ++state.source, state.deadline.reset()) {
    const auto& source = download.sources[state.source];
    for (;;) {
      if (!state.deadline) state.deadline = ctx::Clock::now() + timings.PeerWaitBudget;
      bool not_ready = false;
      auto got = attemptMLXSnapshotDownload(client, c, source, download, &not_ready);
      if (got) return mlxFileResult{*got, false, source.peer};
      last = unwrapDownloadSpent(got.error());
      if (c.done()) return errs::fail(c.err());
      const auto now = ctx::Clock::now();
      if (!not_ready || now >= *state.deadline) break;
      const auto retry_at = std::min(*state.deadline, now + timings.PeerNotReadyRetryWait);
      // The scheduler waits for the peer without holding a worker.
      if (download.state) return errs::fail(errs::typed(mlxPeerPending{retry_at}));
      if (c.wait_until(retry_at)) return errs::fail(c.err());
    }
  }
  if (!last) last = newActionError(CodeRequestFailed, "Model file has no download source.");
  return errs::fail(std::move(last));
}

// ---- snapshot progress

std::pair<int, json::object> mlxSnapshotProgress::observe(size_t index, int64_t downloaded, int64_t total) {
  std::lock_guard lock(mu_);
  inflight_[index] = {downloaded, total};
  double files = completedFiles_;
  int64_t bytes = completedBytes_;
  for (const auto& [i, f] : inflight_) {
    const auto [d, t] = f;
    if (t > 0) {
      files += std::min(static_cast<double>(d) / static_cast<double>(t), 1.0);
    } else if (d > 0) {
      files += 0.5;
    }
    bytes += d;
  }
  int percent = 15;
  if (fileCount_ > 0) {
    percent = 15 + static_cast<int>(files / fileCount_ * 74);
    percent = std::clamp(percent, 16, 89);
  }
  lastPercent_ = std::max(lastPercent_, percent);
  lastBytes_ = std::max(lastBytes_, bytes);
  json::object details{{"runtimeStatus", "downloading MLX model cache"},
                       {"modelSource", "huggingface"},
                       {"currentFileIndex", std::min(fileCount_, completedFiles_ + 1)},
                       {"currentFileCount", fileCount_},
                       {"downloadedBytes", lastBytes_},
                       {"serviceId", serviceID_}};
  if (total > 0) details["currentFileTotalBytes"] = total;
  if (totalKnown_) details["totalBytes"] = totalBytes_;
  withMLXCopySources(ledger_, details);
  return {lastPercent_, std::move(details)};
}

void mlxSnapshotProgress::complete(size_t index, int64_t written) {
  std::lock_guard lock(mu_);
  inflight_.erase(index);
  ++completedFiles_;
  completedBytes_ += written;
}

DownloadProgressFunc mlxSnapshotProgress::reporter(size_t index) {
  return [this, index](int64_t downloaded, int64_t total) -> errs::Status {
    // Reports go out in the order they are computed: two file workers
    // reporting at once could otherwise store an older, lower figure last.
    std::lock_guard order(reportMu_);
    auto [percent, details] = observe(index, downloaded, total);
    if (auto st = report_(percent, details); !st) return errs::fail(progressStoreError(st.error()));
    return {};
  };
}

// ---- the snapshot's files

namespace mlx_transfer_detail {

struct SnapshotRun {
  httpclient::Doer& client;
  const mlxSnapshotPullPlan& plan;
  std::mutex resultsMu;
  mlxSnapshotPullResult result;
  std::vector<std::string> completedWeights;
};

errs::Status pullMLXSnapshotFile(const ctx::Context& c, SnapshotRun& run, size_t index, mlxFileAttemptState& state) {
  const auto& plan = run.plan;
  const std::string& file = plan.files[index];
  mlxFileDownload download;
  download.sources = mlxFileDownloadSources(plan.source, plan.commit, file, plan.peers, plan.hubEndpoints[index]);
  download.path = plan.snapshotDir + "/" + file;
  if (auto it = plan.targets.find(file); it != plan.targets.end()) download.target = it->second;
  download.limits = plan.limits;
  download.allowCached = plan.allowCachedFiles || plan.partialCachedFiles.contains(file);
  if (plan.progress && plan.progress->reporting()) download.progress = plan.progress->reporter(index);
  download.state = &state;
  download.metrics = plan.rdmaMetrics;
  download.ledger = plan.ledger;
  auto got = downloadMLXFile(run.client, c, download);
  if (!got) return errs::fail(got.error());
  if (plan.progress) plan.progress->complete(index, got->written);
  std::lock_guard lock(run.resultsMu);
  auto& r = run.result;
  ++r.completedFiles;
  r.downloadedBytes += got->written;
  if (got->cached) ++r.cachedFiles;
  if (got->fromPeer) ++r.peerFiles;
  if (plan.recordPartial && ends_with_safetensors(file)) {
    run.completedWeights.push_back(file);
    return writeMLXPartialCacheRecord(plan.cacheRoot, plan.source, plan.commit, plan.partialCachedFiles,
                                      run.completedWeights);
  }
  return {};
}

}  // namespace mlx_transfer_detail

errs::Result<mlxSnapshotPullResult> downloadMLXSnapshotFiles(httpclient::Doer& client, const ctx::Context& c,
                                                             const mlxSnapshotPullPlan& plan) {
  auto [run_ctx, cancel_run] = ctx::with_cancel(c);
  ctx::CancelGuard cancel_guard(cancel_run);
  SnapshotRun run{client, plan, {}, {}, {}};
  const size_t count = plan.files.size();
  const size_t workers = std::max<size_t>(1, std::min<size_t>(count, mlxSnapshotFileConcurrency));
  std::vector<mlxFileAttemptState> states(count);
  std::vector<ctx::Clock::time_point> retryAt(count);
  std::deque<size_t> pending;
  for (size_t i = 0; i < count; ++i) pending.push_back(i);

  struct Queues {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<size_t> handover;
    bool closed = false;
    std::deque<std::pair<size_t, errs::Error>> completions;
  } q;
  auto wake = run_ctx.on_done([&q] {
    std::lock_guard lock(q.mu);
    q.cv.notify_all();
  });

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, ctx_copy = run_ctx] {
      for (;;) {
        size_t index = 0;
        {
          std::unique_lock lock(q.mu);
          q.cv.wait(lock, [&] { return q.closed || !q.handover.empty(); });
          if (q.handover.empty()) return;
          index = q.handover.front();
          q.handover.pop_front();
        }
        auto st = pullMLXSnapshotFile(ctx_copy, run, index, states[index]);
        std::lock_guard lock(q.mu);
        q.completions.emplace_back(index, st ? errs::Error{} : st.error());
        q.cv.notify_all();
      }
    });
  }

  errs::Error failure;
  {
    size_t active = 0;
    std::unique_lock lock(q.mu);
    while ((!pending.empty() || active > 0) && !failure) {
      const auto now = ctx::Clock::now();
      std::optional<ctx::Clock::time_point> earliest;
      auto ready = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (retryAt[*it] <= now) {
          ready = it;
          break;
        }
        if (!earliest || retryAt[*it] < *earliest) earliest = retryAt[*it];
      }
      if (ready != pending.end() && active < workers) {
        q.handover.push_back(*ready);
        pending.erase(ready);
        ++active;
        q.cv.notify_all();
        continue;
      }
      auto woke = [&] { return !q.completions.empty() || run_ctx.done(); };
      if (ready == pending.end() && earliest && active < workers) {
        q.cv.wait_until(lock, *earliest, woke);
      } else {
        q.cv.wait(lock, woke);
      }
      while (!q.completions.empty()) {
        auto [index, err] = std::move(q.completions.front());
        q.completions.pop_front();
        --active;
        if (!err) continue;
        if (const auto* later = errs::as<mlxPeerPending>(err)) {
          retryAt[index] = later->retryAt;
          pending.push_back(index);
        } else if (!failure) {
          failure = std::move(err);
        }
      }
      if (!failure && run_ctx.done()) failure = run_ctx.err();
    }
    q.closed = true;
    q.cv.notify_all();
  }
  // Outside the lock: the context's callback takes it.
  cancel_run();
  for (auto& t : threads) t.join();
  if (failure) return errs::fail(std::move(failure));
  if (run.result.completedFiles == static_cast<int>(count)) {
    if (plan.rdmaMetrics) std::tie(run.result.rdmaFiles, run.result.rdmaBytes) = plan.rdmaMetrics->snapshot();
    return run.result;
  }
  if (c.done()) return errs::fail(c.err());
  return errs::fail(newActionError(
      CodeRequestFailed, fmt::format("The MLX model pull stopped after {} of {} files.", run.result.completedFiles,
                                     count)));
}

// ---- what a pull fetches

errs::Result<mlxPullSource> mlxPullSourceFromOptions(const ActionOptions& options) {
  if (!textfmt::is_blank(options.SourcePath) || !textfmt::is_blank(options.File)) {
    return errs::fail(unsupportedAction("MLX pull does not support sourcePath or file."));
  }
  auto repository = cleanMLXHuggingFacePath(
      "repository", textfmt::is_blank(options.Repository) ? options.Model : options.Repository);
  if (!repository) return errs::fail(repository.error());
  auto revision =
      cleanMLXHuggingFaceRevision(textfmt::is_blank(options.Revision) ? "main" : textfmt::trimmed(options.Revision));
  if (!revision) return errs::fail(revision.error());
  return mlxPullSource{*repository, *revision};
}

bool mlxDFlashHuggingFaceDraft(const huggingFaceModelInfo& info) {
  bool tagged = false, config = false, weights = false;
  for (const auto& t : info.Tags) tagged = tagged || textfmt::ascii_lower(textfmt::trim_space(t)) == "dflash";
  for (const auto& s : info.Siblings) {
    const auto name = textfmt::trim_space(s.RFilename);
    config = config || name == "config.json";
    weights = weights || ends_with_safetensors(name);
  }
  return tagged && config && weights;
}

bool mlxCompatibleHuggingFaceModel(const mlxPullSource& source, const huggingFaceModelInfo& info) {
  auto lower = [](std::string_view s) { return textfmt::ascii_lower(textfmt::trim_space(s)); };
  for (const auto& t : info.Tags) {
    if (lower(t) == "gguf") return false;
  }
  if (lower(info.LibraryName) == "mlx") return true;
  for (const auto& t : info.Tags) {
    if (lower(t) == "mlx") return true;
  }
  if (mlxDFlashHuggingFaceDraft(info)) return true;
  for (std::string_view name : {std::string_view(source.Repository), std::string_view(info.ID),
                                std::string_view(info.ModelID)}) {
    if (lower(name).starts_with("mlx-community/")) return true;
  }
  return false;
}

errs::Result<std::vector<std::string>> mlxSnapshotFiles(const huggingFaceModelInfo& info) {
  if (info.Siblings.empty()) {
    return errs::fail(newActionError(CodeInvalidResponse, "Hugging Face model metadata did not include files."));
  }
  if (info.Siblings.size() > static_cast<size_t>(maxMLXSnapshotFiles)) {
    return errs::fail(newActionError(
        CodeInvalidResponse,
        fmt::format("Hugging Face model metadata exceeded the {} file limit.", maxMLXSnapshotFiles)));
  }
  std::vector<std::string> out;
  out.reserve(info.Siblings.size());
  for (const auto& s : info.Siblings) {
    auto clean = cleanMLXSnapshotFile(s.RFilename);
    if (!clean) return errs::fail(clean.error());
    out.push_back(std::move(*clean));
  }
  return out;
}

errs::Result<std::optional<mlxSliceFilter>> mlxSliceFilter::make(const std::vector<std::string>& files) {
  if (files.empty()) return std::optional<mlxSliceFilter>{};
  mlxSliceFilter filter;
  for (const auto& f : files) {
    auto clean = cleanMLXSnapshotFile(f);
    if (!clean) return errs::fail(clean.error());
    if (!clean->ends_with(".safetensors")) {
      return errs::fail(unsupportedAction("MLX pull files must be safetensors weight files."));
    }
    filter.requested_.insert(std::move(*clean));
  }
  return std::optional<mlxSliceFilter>{std::move(filter)};
}

errs::Result<mlxSliceFilter::Applied> mlxSliceFilter::apply(const std::vector<std::string>& files) const {
  const bool nested = std::any_of(requested_.begin(), requested_.end(),
                                  [](const std::string& f) { return f.find('/') != std::string::npos; });
  // Top-level folders that hold a model of their own (their own config and
  // weights) are left out of a slice of the main model.
  std::set<std::string> submodels;
  if (!nested) {
    const std::set<std::string> listed(files.begin(), files.end());
    for (const auto& f : files) {
      const size_t slash = f.find('/');
      if (slash == std::string::npos || !f.ends_with(".safetensors")) continue;
      const std::string dir = f.substr(0, slash);
      if (listed.contains(dir + "/config.json")) submodels.insert(dir);
    }
  }
  Applied out;
  int weights = 0, matched = 0;
  for (const auto& f : files) {
    const bool weight = f.ends_with(".safetensors");
    if (weight) ++weights;
    if (weight) {
      if (requested_.contains(f)) {
        ++matched;
        out.files.push_back(f);
      }
      continue;
    }
    const size_t slash = f.find('/');
    if (slash != std::string::npos && submodels.contains(f.substr(0, slash))) continue;
    out.files.push_back(f);
  }
  if (weights > 0 && matched == 0) {
    return errs::fail(
        unsupportedAction("MLX pull files matched none of the model's weight files; the slice plan is stale."));
  }
  out.partial = matched < weights;
  return out;
}

}  // namespace halyx::modelactions
