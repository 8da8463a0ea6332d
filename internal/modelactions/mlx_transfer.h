// Moving the files of an MLX snapshot into the model cache: where one file
// may come from, the limits every file of one pull shares (byte budget, chunk
// slots), the HTTP fetch of one file (probe, then one stream or ranged
// chunks), its verification against the Hub's size and digest, the walk over
// a file's sources, and the scheduler that runs a snapshot's files three at
// a time while turning their progress into the pull's job progress.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/concurrency/bounded.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/modelactions/action.h"
#include "internal/modelactions/hub.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_peers.h"

namespace halyx::modelactions {

inline constexpr int mlxSnapshotFileConcurrency = 3;
inline constexpr int maxMLXSnapshotFiles = 2048;

// The waits of a file source that answers "not ready"; replaceable for tests.
struct MLXSourceTimings {
  timex::Duration PeerWaitBudget = std::chrono::minutes(20);
  timex::Duration PeerNotReadyRetryWait = std::chrono::seconds(1);
};
MLXSourceTimings& mlxSourceTimings();

// Counts what passes through it against the pull's budget; the read that
// takes the budget below zero fails with "Model download limit exceeded.".
class mlxBudgetReader : public http::Body {
 public:
  mlxBudgetReader(std::shared_ptr<http::Body> reader, mlxByteBudget& budget)
      : reader_(std::move(reader)), budget_(budget) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override { return reader_->close(); }
  int64_t consumed() const { return consumed_; }

 private:
  std::shared_ptr<http::Body> reader_;
  mlxByteBudget& budget_;
  int64_t consumed_ = 0;
};

// One HTTP attempt on one source: probe, then one stream or the ranged
// download; the count is the file's size. The caller verifies the file. A
// peer's "not ready" answer sets *not_ready beside the error.
errs::Result<int64_t> fetchMLXSnapshotHTTP(httpclient::Doer& client, const ctx::Context& c,
                                                  const mlxDownloadSource& source, const std::string& path,
                                                  const mlxFileTarget& target, mlxPullLimits& limits,
                                                  const DownloadProgressFunc& progress, bool* not_ready);

// Checks a finished file against the expected size (0: unknown) and digest
// ("": none); a mismatch removes the file and carries the integrity cause.
errs::Status verifyMLXDownloadedFile(const std::string& path, const mlxFileTarget& target);
// Whether the file of the given size matches "sha256:…" or "git-sha1:…";
// other forms count as matching.
errs::Result<bool> mlxFileMatchesDigest(const std::string& path, int64_t size, std::string_view digest);

// Writes <cacheRoot>/<repoCacheDir>/refs/<revision> holding the commit.
errs::Status writeMLXRevisionRef(std::string_view cache_root, std::string_view repo_cache_dir,
                                 std::string_view revision, std::string_view sha);

// ---- one file from its sources

struct mlxFileAttemptState {
  size_t source = 0;
  // Until when the current source may answer "not ready"; unset before the
  // first attempt on it.
  std::optional<ctx::Clock::time_point> deadline;
  bool initialized = false;
};

// A file whose peer has not finished it: dispatch it again at retryAt.
struct mlxPeerPending {
  ctx::Clock::time_point retryAt;
  std::string Error() const { return "peer file is not ready yet"; }
};

struct mlxFileDownload {
  std::vector<mlxDownloadSource> sources;
  std::string path;
  mlxFileTarget target;
  mlxPullLimits* limits = nullptr;
  bool allowCached = false;
  DownloadProgressFunc progress;
  // Given by the scheduler, which then takes "not ready" back as pending.
  mlxFileAttemptState* state = nullptr;
  mlxRDMACounters* metrics = nullptr;
  mlxCopyLedger* ledger = nullptr;
};

struct mlxFileResult {
  int64_t written = 0;
  bool cached = false;
  bool fromPeer = false;
};
errs::Result<mlxFileResult> downloadMLXFile(httpclient::Doer& client, const ctx::Context& c,
                                            const mlxFileDownload& download);

// ---- a snapshot's files

// The repository and revision asked for.
using mlxPullSource = mlxSnapshotSource;

// The pull's job progress from the files in flight: 15..89 percent and byte
// counts that never go down.
class mlxSnapshotProgress {
 public:
  mlxSnapshotProgress(ProgressReporter report, std::string service_id, int file_count, int64_t total_bytes,
                      bool total_known, const mlxCopyLedger* ledger = nullptr)
      : report_(std::move(report)),
        serviceID_(std::move(service_id)),
        fileCount_(file_count),
        totalBytes_(total_bytes),
        totalKnown_(total_known),
        ledger_(ledger) {}
  bool reporting() const { return static_cast<bool>(report_); }
  std::pair<int, boost::json::object> observe(size_t index, int64_t downloaded, int64_t total);
  void complete(size_t index, int64_t written);
  // The reporter of one file.
  DownloadProgressFunc reporter(size_t index);

 private:
  ProgressReporter report_;
  std::string serviceID_;
  int fileCount_;
  int64_t totalBytes_;
  bool totalKnown_;
  const mlxCopyLedger* ledger_;
  // Held from computing a report until it is delivered.
  std::mutex reportMu_;
  std::mutex mu_;
  int completedFiles_ = 0;
  int64_t completedBytes_ = 0;
  std::map<size_t, std::pair<int64_t, int64_t>> inflight_;
  int lastPercent_ = 15;
  int64_t lastBytes_ = 0;
};

struct mlxSnapshotPullPlan {
  mlxPullSource source;
  std::string commit;
  std::string snapshotDir;
  // The model cache root, for the partial-cache record.
  std::string cacheRoot;
  std::vector<std::string> files;
  std::vector<std::string> hubEndpoints;
  std::map<std::string, mlxFileTarget> targets;
  std::set<std::string> partialCachedFiles;
  bool allowCachedFiles = false;
  bool recordPartial = false;
  // Cluster peers seeding weight files.
  std::vector<ActionPeer> peers;
  mlxPullLimits* limits = nullptr;
  mlxSnapshotProgress* progress = nullptr;
  mlxRDMACounters* rdmaMetrics = nullptr;
  // Present when the pull has peers.
  mlxCopyLedger* ledger = nullptr;
};

struct mlxSnapshotPullResult {
  int64_t downloadedBytes = 0;
  int cachedFiles = 0;
  int peerFiles = 0;
  int rdmaFiles = 0;
  int64_t rdmaBytes = 0;
  int completedFiles = 0;
};

errs::Result<mlxSnapshotPullResult> downloadMLXSnapshotFiles(httpclient::Doer& client, const ctx::Context& c,
                                                             const mlxSnapshotPullPlan& plan);

// ---- what a pull fetches

// Repository and revision of a pull, each through its name rule.
errs::Result<mlxPullSource> mlxPullSourceFromOptions(const ActionOptions& options);
bool mlxDFlashHuggingFaceDraft(const huggingFaceModelInfo& info);
bool mlxCompatibleHuggingFaceModel(const mlxPullSource& source, const huggingFaceModelInfo& info);
// The snapshot's files in the Hub's order, each through the file rule.
errs::Result<std::vector<std::string>> mlxSnapshotFiles(const huggingFaceModelInfo& info);

// The weight files a sliced pull asks for.
class mlxSliceFilter {
 public:
  // No files: no filter (a full pull).
  static errs::Result<std::optional<mlxSliceFilter>> make(const std::vector<std::string>& files);
  struct Applied {
    std::vector<std::string> files;
    bool partial = false;
  };
  errs::Result<Applied> apply(const std::vector<std::string>& files) const;

 private:
  std::set<std::string> requested_;
};

}  // namespace halyx::modelactions
