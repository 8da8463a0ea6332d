// The download transport of the model cache: every model file and model
// description fetched over HTTP goes through one GET sender with a header
// and an idle watchdog, a process-wide budget of requests to public hosts, a
// per-host gate that honours the waits of 429/503 answers, the one retry
// policy of all downloads, a progress-reporting reader and the writer that
// streams a body into a new model file while hashing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/httpclient/client.h"
#include "internal/hubdownload/download_queue.h"
#include "internal/timex/timex.h"

namespace halyx::hubdownload {

inline constexpr int64_t modelDownloadProgressMinBytes = int64_t{32} << 20;
inline constexpr size_t managedModelCopyBufferBytes = size_t{256} << 10;
inline constexpr std::string_view modelInstallerUserAgent = "quav-halyx-model-installer/0";

// The waits and the attempt count of downloads; replaceable for tests.
struct DownloadSettings {
  timex::Duration HeaderTimeout = std::chrono::seconds(120);
  timex::Duration IdleTimeout = std::chrono::seconds(90);
  int MaxAttempts = 8;
  timex::Duration RetryBaseWait = std::chrono::seconds(1);
  timex::Duration RetryMaxWait = std::chrono::seconds(60);
  timex::Duration ServerWaitCap = std::chrono::seconds(300);
  timex::Duration ProgressMinAge = std::chrono::seconds(2);
};
DownloadSettings& downloadSettings();

// The Hub's origin for model files and model information; a mirror may take
// its place.
std::string& huggingFaceModelDownloadBaseURL();

// ---- errors

inline const errs::Error& errDownloadStalled = errs::sentinel("the model download stopped receiving data");
inline const errs::Error& errDownloadIntegrity = errs::sentinel("the downloaded model file does not match its source");

// A non-2xx answer, with the wait the server asked for.
struct downloadStatusError {
  int status = 0;
  timex::Duration serverWait{0};
  std::string Error() const;
};

// Marks an error final: no retry loop starts the operation again.
struct downloadRetriesSpent {};
errs::Error downloadSpent(const errs::Error& err);
bool isDownloadSpent(const errs::Error& err);
// The error a spent marker carries (err itself when it carries none).
errs::Error unwrapDownloadSpent(const errs::Error& err);

// ---- sending

struct downloadRequest {
  std::string url;
  http::Header header;
  // A public host without credentials: passes the host gate and takes a slot.
  bool internet = false;
};

// The process-wide internet request slots; for tests that watch them.
int64_t internetDownloadSlotsInUse();

// The wait a 429/503 answer asks for (Retry-After and RateLimit t=), capped.
timex::Duration downloadServerWait(const http::Header& header, timex::Time now);

// Holds the host gate of an authority ("host" or "host:port") for wait.
void holdDownloadHost(std::string_view host, timex::Duration wait);
// Waits until the host may be asked again or the context ends.
errs::Status waitDownloadHost(const ctx::Context& c, std::string_view host);

// One GET through client: gate and slot for internet requests, header and
// idle watchdogs. The response is returned whatever its status; the caller
// closes its body.
errs::Result<httpclient::Response> sendDownloadRequest(httpclient::Doer& client, const ctx::Context& c,
                                                          const downloadRequest& request);

// Closes a response body when it leaves scope.
class BodyCloser {
 public:
  explicit BodyCloser(httpclient::Response& response) : response_(&response) {}
  ~BodyCloser() {
    if (response_ && response_->body) (void)response_->body->close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  httpclient::Response* response_;
};

// MODEL_ACTION_REQUEST_FAILED with message, "statusCode" and the status error.
errs::Error downloadRejectedError(const httpclient::Response& response, std::string message);
// X-Linked-Size when positive, else Content-Length when positive, else 0.
int64_t modelResponseContentLength(const httpclient::Response& response);

// ---- retries

// The notices go to the observer the context carries (download_queue.h).

// The reason word of a retry, or "" for none.
std::string downloadRetryReason(const ctx::Context& c, const errs::Error& err);
struct downloadRetryPlan {
  timex::Duration delay{0};
  std::string reason;
  bool retry = false;
};
downloadRetryPlan downloadRetryDelay(const ctx::Context& c, const errs::Error& err, int failed_attempt);
errs::Status waitDownloadRetry(const ctx::Context& c, int failed_attempt, std::string_view reason,
                               timex::Duration delay);
// Runs op(1), op(2), ... until one succeeds or the policy gives up.
errs::Status retryDownload(const ctx::Context& c, const std::function<errs::Status(int attempt)>& op);

// ---- reading and writing

using DownloadProgressFunc = std::function<errs::Status(int64_t downloaded, int64_t total)>;

// Reports at the first read, at the read that reaches the total, and after
// 32 MiB more or 2 s since the last report.
class modelDownloadProgressReader : public http::Body {
 public:
  modelDownloadProgressReader(std::shared_ptr<http::Body> reader, int64_t total, DownloadProgressFunc report)
      : reader_(std::move(reader)), total_(total), report_(std::move(report)) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override { return reader_->close(); }

 private:
  bool due(timex::Time now) const;
  std::shared_ptr<http::Body> reader_;
  int64_t total_;
  DownloadProgressFunc report_;
  int64_t downloaded_ = 0;
  int64_t lastReportedBytes_ = 0;
  timex::Time lastReportedAt_;
};

// The user messages of one runtime's model file writes.
struct managedModelFileWriteMessages {
  std::string createDir, createFile, closeFile, writeFile, shortWrite, readFile;
  // Formatted with the byte limit.
  std::string tooLarge;
};
const managedModelFileWriteMessages& llamaCppFileWriteMessages();

struct WrittenModelFile {
  int64_t bytes = 0;
  // "sha256:" and 64 lower-case hex digits.
  std::string digest;
};

// Copies reader into write (256 KiB reads, at most max_bytes + 1 past the
// limit so that one byte too many is seen); max_bytes <= 0 means none.
errs::Result<int64_t> copyManagedModelWithContext(const ctx::Context& c,
                                                  const std::function<errs::Status(std::string_view)>& write,
                                                  http::Body& reader, int64_t max_bytes,
                                                  const managedModelFileWriteMessages& messages, int64_t* written_out);
// Streams reader into a new file at target (parent folders 0700, file 0600,
// created exclusively), hashing it; the file is removed on any failure.
errs::Result<WrittenModelFile> writeManagedModelFileWithDigest(const ctx::Context& c, const std::string& target,
                                                               http::Body& reader, int64_t max_bytes,
                                                               const managedModelFileWriteMessages& messages);

// The base's path without trailing "/", then each segment ("/" inside a
// segment separates further path parts), escaped as a URL path needs.
errs::Result<std::string> huggingFaceURL(std::string_view base, const std::vector<std::string_view>& segments);
// base + "/" + repository + "/resolve/" + revision + "/" + file, the base an
// https origin (or a path under one) without user, query or fragment.
errs::Result<std::string> huggingFaceResolveURL(std::string_view base, std::string_view repository,
                                                std::string_view revision, std::string_view file);

}  // namespace halyx::hubdownload
