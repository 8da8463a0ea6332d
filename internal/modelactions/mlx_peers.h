// Weight files from cluster peers during an MLX pull: the cleaned peer list,
// the order that fetches peer-seeded files last, the sources of one file (its
// seeding peers, then the Hub), the RDMA attempt that falls back to HTTP from
// the same peer, and the copy ledger that reports which source delivered
// what and why RDMA was not used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/cluster/rdma.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/modelactions/action.h"
#include "internal/modelactions/hub.h"

namespace halyx::httpclient {
class Doer;
}

namespace halyx::modelactions {

struct mlxSnapshotSource;

// Bounds the readiness probe of an RDMA attempt.
inline constexpr auto mlxRDMAAttemptTimeout = std::chrono::seconds(30);

// The RDMA data plane of pulls; null: the cluster's default plane. Tests
// put a plane of their own here.
std::shared_ptr<cluster::DataPlane>& mlxRDMAPlane();

// The peers of a pull, checked peer by peer; the first fault refuses the pull
// with MODEL_ACTION_UNSUPPORTED. Labels that cannot be shown become "".
errs::Result<std::vector<ActionPeer>> cleanActionPeers(const std::vector<ActionPeer>& peers);
// The trimmed value, or "" when longer than limit bytes or holding NUL, CR,
// LF or tab.
std::string cleanPeerLabel(std::string_view value, size_t limit);

// The files no peer seeds first, then the seeded ones, each group in its
// order: a member fetches from the Hub what it seeds to the others while they
// do the same.
std::vector<std::string> orderMLXFilesSeedFirst(const std::vector<std::string>& files,
                                                const std::vector<ActionPeer>& peers);

// The weight-file route of a peer for one file, its query form-encoded with
// the keys in sorted order.
std::string mlxPeerFileURL(std::string_view peer_base_url, std::string_view repository, std::string_view commit,
                           std::string_view file);

// One source per peer seeding the file (weight files only), in peer order,
// then the Hub.
std::vector<mlxDownloadSource> mlxFileDownloadSources(const mlxSnapshotSource& source, std::string_view commit,
                                                      std::string_view file, const std::vector<ActionPeer>& peers,
                                                      std::string_view hub_endpoint);

// Whether the peer has finished the file: a one-byte GET; only a 409 says
// "not yet".
errs::Result<bool> mlxPeerFileReady(httpclient::Doer& client, const ctx::Context& c, const mlxDownloadSource& source);

// The RDMA attempt of a peer source. A peer that has not finished the file
// sets *not_ready beside the error; every other failure is a fall-back the
// caller answers with HTTP from the same peer.
errs::Result<int64_t> fetchMLXViaRDMA(httpclient::Doer& client, const ctx::Context& c, const mlxDownloadSource& source,
                                      mlxPullLimits& limits, bool* not_ready);

// Files and bytes that arrived over RDMA during one pull.
class mlxRDMACounters {
 public:
  void add(int64_t bytes);
  std::pair<int, int64_t> snapshot() const;

 private:
  mutable std::mutex mu_;
  int files_ = 0;
  int64_t bytes_ = 0;
};

// "huggingface" for the Hub; a peer's name, else its host, else "peer".
std::string mlxCopySourceName(const mlxDownloadSource& source);

// Which source delivered how much by which route ("rdma", "http",
// "internet"), and why peers' files did not come over RDMA.
class mlxCopyLedger {
 public:
  void arrived(std::string_view route, int64_t bytes, const mlxDownloadSource& source);
  // Counts the reason; logs the first time a source falls back for it.
  void fellBack(std::string_view reason, std::string_view detail, const mlxDownloadSource& source);
  // Rows by source, then route; an "http" row names the source's most
  // frequent fall-back reason.
  boost::json::array report() const;

 private:
  struct Row {
    int64_t files = 0;
    int64_t bytes = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Row> rows_;
  std::map<std::string, std::map<std::string, int64_t>> reasons_;
  std::set<std::pair<std::string, std::string>> logged_;
};

// details["copySources"] = the ledger's report, when there is a ledger.
void withMLXCopySources(const mlxCopyLedger* ledger, boost::json::object& details);

}  // namespace halyx::modelactions
