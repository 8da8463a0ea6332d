// What the service asks of the Hugging Face Hub for the model cache: the
// description of one repository at one revision, and single files fetched
// into new files of the cache (streamed, or in ranged chunks that resume).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cluster/rdma.h"
#include "internal/concurrency/bounded.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/hubdownload/download.h"

namespace halyx::hubdownload {

inline constexpr size_t maxMLXModelInfoBytes = size_t{16} << 20;
inline constexpr int64_t mlxDownloadChunkBytes = int64_t{16} << 20;
inline constexpr int mlxDownloadMaxConcurrency = 16;

struct huggingFaceLFSFile {
  std::string SHA256;
};

struct huggingFaceModelSibling {
  std::string RFilename;
  std::string BlobID;
  std::optional<int64_t> Size;
  std::optional<huggingFaceLFSFile> LFS;
};

struct huggingFaceModelInfo {
  std::string ID;
  std::string ModelID;
  std::string SHA;
  std::vector<std::string> Tags;
  std::string LibraryName;
  std::string PipelineTag;
  std::string License;
  std::vector<huggingFaceModelSibling> Siblings;
};

// base/api/models/<repository>/revision/<revision>?blobs=true&expand=... .
errs::Result<std::string> huggingFaceModelInfoURL(std::string_view base, std::string_view repository,
                                                  std::string_view revision);
// Decodes and normalises a reply body (id from modelId, trimmed sha and
// licence; id and sha required).
errs::Result<huggingFaceModelInfo> decodeHuggingFaceModelInfo(std::string_view body);
// The model information of repository at revision, retried by the download
// policy; 30 s per attempt unless the context has its own deadline.
errs::Result<huggingFaceModelInfo> fetchHuggingFaceModelInfo(httpclient::Doer& client, const ctx::Context& c,
                                                             std::string_view repository, std::string_view revision);

// The trimmed text is exactly length hex digits (either case).
bool validHexDigest(std::string_view text, size_t length);

// The expected size and digest of one repository file.
struct mlxFileTarget {
  int64_t Size = 0;
  // "sha256:<64 hex>" from large-file storage, "git-sha1:<40 hex>" from the
  // blob id, or "" when neither is usable.
  std::string Digest;
};
std::map<std::string, mlxFileTarget> mlxSnapshotFileTargets(const huggingFaceModelInfo& info);

// The file and where it comes from.
struct HubFileSource {
  std::string Repository;
  std::string File;
  std::string Revision;
};

// Fetches one Hub file into a new file at target and returns its size and
// SHA-256. Files of one chunk or less are streamed (target removed on
// failure); larger ones go through the ranged transfer, which leaves
// target.part and its resume record behind when it fails. max_bytes < 0
// means no limit. Retried by the download policy.
errs::Result<WrittenModelFile> downloadHuggingFaceFileWithDigest(httpclient::Doer& client, const ctx::Context& c,
                                                                 const std::string& target, int64_t max_bytes,
                                                                 const DownloadProgressFunc& progress,
                                                                 const HubFileSource& source);

// Checks a finished download against the size and sha256 the Hub publishes.
errs::Status llamaCppVerifyPublishedDigest(std::string_view file, int64_t written, std::string_view digest,
                                           const huggingFaceModelInfo& info);

// ---- ranged transfer

// Bytes a pull may still write; shared by every file and chunk of one pull.
// The refusal of a pull that would go past its byte budget.
errs::Error mlxDownloadLimitExceeded();

class mlxByteBudget {
 public:
  // limit < 0: no limit.
  explicit mlxByteBudget(int64_t limit) : remaining_(limit < 0 ? -1 : limit), unlimited_(limit < 0) {}
  // What is left, or -1 without a limit.
  int64_t available();
  // Takes n when that much is left.
  bool reserve(int64_t n);
  // Takes n in any case; false when that went below zero (the bytes stay
  // taken).
  bool consume(int64_t n);
  void refund(int64_t n);
  bool limited() const { return !unlimited_; }

 private:
  std::mutex mu_;
  int64_t remaining_;
  bool unlimited_;
};

// "bytes a-b/total" -> total, or nullopt.
std::optional<int64_t> mlxParseContentRangeTotal(std::string_view header);
bool modelContentRangeMatches(std::string_view header, int64_t start, int64_t end, int64_t total);

// The write messages of every MLX cache file.
const managedModelFileWriteMessages& mlxFileWriteMessages();

// The RDMA side of a peer source.
struct mlxRDMASource {
  // The peer's URL without trailing "/" and "/v1/services/cluster".
  std::string serviceBase;
  std::string grant;
  std::string repository;
  std::string commit;
  std::string file;
  cluster::Pair pair;
};

// One place a file can come from.
struct mlxDownloadSource {
  std::string endpoint;
  // A complete Authorization value ("Bearer " and a grant), or "".
  std::string authorization;
  // A cluster peer serves the file; a 409 from it means "not ready yet".
  bool peer = false;
  // The peer's display name and why the cluster chose HTTP for it.
  std::string peerName;
  std::string rdmaSkip;
  // Set when the pair of machines can copy over RDMA.
  std::optional<mlxRDMASource> rdma;

  // The Hub (or its mirror): no credentials and not a peer. Only these pass
  // the public host gate and follow learned redirect targets.
  bool internet() const { return authorization.empty() && !peer; }
};

// A GET of bytes start..end (inclusive) of the file at url for source.
downloadRequest mlxSourceRequestAt(const mlxDownloadSource& source, const std::string& url, int64_t start,
                                   int64_t end);

// The limits one pull shares across its files and chunk workers.
struct mlxPullLimits {
  explicit mlxPullLimits(int64_t byte_limit) : budget(byte_limit), chunkSlots(mlxDownloadMaxConcurrency) {}
  mlxByteBudget budget;
  concurrency::CountingSemaphore chunkSlots;
};

// Continues a probe that answered bytes 0..16 MiB-1 of a larger file:
// parallel ranged chunks into "<target>.part", resumable, renamed into place
// when whole. The count is the whole size, resumed chunks included. An error
// comes back marked as spent, so no whole-file retry starts it again.
errs::Result<int64_t> downloadMLXRangedFile(httpclient::Doer& client, const ctx::Context& c,
                                            const mlxDownloadSource& source, httpclient::Response& probe,
                                            const std::string& target, int64_t total, mlxPullLimits& limits,
                                            const DownloadProgressFunc& progress);

}  // namespace halyx::hubdownload
