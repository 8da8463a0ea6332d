#include "internal/modelactions/mlx_peers.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace mlx_peers_detail {

namespace json = boost::json;

// The weight-file route of a member, under its service base.
inline constexpr std::string_view peerServicePath = "/v1/services/cluster";
inline constexpr std::string_view peerWeightFilesPath = "/cluster/weight-files";

std::string_view without_trailing_slashes(std::string_view url) { return textfmt::trim_right(url, '/'); }

bool has_line_breaks_or_blanks(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

bool valid_device_name(std::string_view name) {
  return !name.empty() && textfmt::trim_space(name) == name && !has_line_breaks_or_blanks(name);
}

// application/x-www-form-urlencoded: unreserved bytes stay, space is "+".
std::string form_escape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

}  // namespace mlx_peers_detail

using namespace mlx_peers_detail;

std::shared_ptr<cluster::DataPlane>& mlxRDMAPlane() {
  static std::shared_ptr<cluster::DataPlane> plane;
  return plane;
}

// ---- the peer list

std::string cleanPeerLabel(std::string_view value, size_t limit) {
  const std::string_view trimmed = textfmt::trim_space(value);
  if (trimmed.size() > limit || trimmed.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string_view::npos) {
    return {};
  }
  return std::string(trimmed);
}

errs::Result<std::vector<ActionPeer>> cleanActionPeers(const std::vector<ActionPeer>& peers) {
  std::vector<ActionPeer> out;
  out.reserve(peers.size());
  for (const auto& peer : peers) {
    auto url = boost::urls::parse_uri(peer.URL);
    // Schemes compare without regard to case, as URLs define them.
    if (!url || (url->scheme_id() != boost::urls::scheme::http && url->scheme_id() != boost::urls::scheme::https) ||
        url->encoded_host().empty()) {
      return errs::fail(unsupportedAction("MLX pull peer URLs must be absolute http or https addresses."));
    }
    if (textfmt::is_blank(peer.Grant)) {
      return errs::fail(unsupportedAction("MLX pull peers need a weight-serve grant."));
    }
    ActionPeer clean;
    clean.URL = peer.URL;
    clean.Grant = peer.Grant;
    for (const auto& f : peer.Files) {
      auto file = cleanMLXSnapshotFile(f);
      if (!file || !file->ends_with(".safetensors")) {
        return errs::fail(unsupportedAction("MLX pull peer files must be safetensors weight files."));
      }
      clean.Files.push_back(std::move(*file));
    }
    if (peer.Rdma) {
      if (!valid_device_name(peer.Rdma->SeederDevice) || !valid_device_name(peer.Rdma->FetcherDevice)) {
        return errs::fail(unsupportedAction("MLX pull peer RDMA devices must be set without whitespace."));
      }
      clean.Rdma = peer.Rdma;
    }
    clean.Name = cleanPeerLabel(peer.Name, 64);
    clean.RdmaSkipReason = cleanPeerLabel(peer.RdmaSkipReason, 48);
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<std::string> orderMLXFilesSeedFirst(const std::vector<std::string>& files,
                                                const std::vector<ActionPeer>& peers) {
  std::set<std::string_view> seeded;
  for (const auto& peer : peers) seeded.insert(peer.Files.begin(), peer.Files.end());
  std::vector<std::string> out = files;
  std::stable_partition(out.begin(), out.end(), [&](const std::string& f) { return !seeded.contains(f); });
  return out;
}

// ---- the sources of one file

std::string mlxPeerFileURL(std::string_view peer_base_url, std::string_view repository, std::string_view commit,
                           std::string_view file) {
  return fmt::format("{}{}{}?commit={}&file={}&repository={}", without_trailing_slashes(peer_base_url),
                     peerServicePath, peerWeightFilesPath, form_escape(commit), form_escape(file),
                     form_escape(repository));
}

std::vector<mlxDownloadSource> mlxFileDownloadSources(const mlxSnapshotSource& source, std::string_view commit,
                                                      std::string_view file, const std::vector<ActionPeer>& peers,
                                                      std::string_view hub_endpoint) {
  std::vector<mlxDownloadSource> out;
  if (file.ends_with(".safetensors")) {
    for (const auto& peer : peers) {
      if (std::find(peer.Files.begin(), peer.Files.end(), file) == peer.Files.end()) continue;
      mlxDownloadSource s{.endpoint = mlxPeerFileURL(peer.URL, source.Repository, commit, file),
                          .authorization = "Bearer " + peer.Grant,
                          .peer = true};
      s.peerName = peer.Name;
      s.rdmaSkip = peer.RdmaSkipReason;
      if (peer.Rdma) {
        s.rdma = mlxRDMASource{
            .serviceBase = std::string(without_trailing_slashes(peer.URL)) + std::string(peerServicePath),
            .grant = peer.Grant,
            .repository = source.Repository,
            .commit = std::string(commit),
            .file = std::string(file),
            .pair = cluster::Pair{peer.Rdma->SeederDevice, peer.Rdma->FetcherDevice}};
      }
      out.push_back(std::move(s));
    }
  }
  out.push_back(mlxDownloadSource{.endpoint = std::string(hub_endpoint)});
  return out;
}

// ---- RDMA

errs::Result<bool> mlxPeerFileReady(httpclient::Doer& client, const ctx::Context& caller,
                                    const mlxDownloadSource& source) {
  auto [c, cancel] = ctx::with_timeout(caller, mlxRDMAAttemptTimeout);
  ctx::CancelGuard guard(cancel);
  auto response = sendDownloadRequest(client, c, mlxSourceRequestAt(source, source.endpoint, 0, 0));
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  return response->status != 409;
}

errs::Result<int64_t> fetchMLXViaRDMA(httpclient::Doer& client, const ctx::Context& c, const mlxDownloadSource& source,
                                      mlxPullLimits& limits, bool* not_ready) {
  if (!source.rdma) return errs::fail(cluster::ErrFallback);
  const auto plane = mlxRDMAPlane() ? mlxRDMAPlane() : cluster::DefaultDataPlane();
  if (!plane->Available()) {
    return errs::fail(cluster::Fallback("rdma_unavailable", "no RDMA backend on the receiving Mac"));
  }
  if (limits.budget.limited() && limits.budget.available() <= 0) {
    return errs::fail(mlxDownloadLimitExceeded());
  }
  if (c.done()) return errs::fail(c.err());
  // A failed probe is no answer: the handshake would tell.
  if (auto ready = mlxPeerFileReady(client, c, source); ready && !*ready) {
    if (not_ready) *not_ready = true;
    return errs::fail(cluster::ErrNotReady);
  }
  // The receive session, offer and ready exchange with the seeding Mac need
  // the cluster's RDMA copy client, which this runtime does not carry.
  return errs::fail(cluster::Fallback("handshake_failed", "no RDMA copy client on this runtime"));
}

void mlxRDMACounters::add(int64_t bytes) {
  std::lock_guard lock(mu_);
  ++files_;
  bytes_ += bytes;
}

std::pair<int, int64_t> mlxRDMACounters::snapshot() const {
  std::lock_guard lock(mu_);
  return {files_, bytes_};
}

// ---- the copy ledger

std::string mlxCopySourceName(const mlxDownloadSource& source) {
  if (!source.peer) return "huggingface";
  if (!source.peerName.empty()) return source.peerName;
  auto url = boost::urls::parse_uri(source.endpoint);
  if (!url || url->encoded_host_address().empty()) return "peer";
  return url->host_address();
}

void mlxCopyLedger::arrived(std::string_view route, int64_t bytes, const mlxDownloadSource& source) {
  const std::string name = mlxCopySourceName(source);
  std::lock_guard lock(mu_);
  auto& row = rows_[{name, std::string(route)}];
  ++row.files;
  row.bytes += bytes;
}

void mlxCopyLedger::fellBack(std::string_view reason, std::string_view detail, const mlxDownloadSource& source) {
  if (reason.empty()) return;
  const std::string name = mlxCopySourceName(source);
  bool first = false;
  {
    std::lock_guard lock(mu_);
    ++reasons_[name][std::string(reason)];
    first = logged_.emplace(name, std::string(reason)).second;
  }
  if (!first) return;
  std::vector<logging::Attr> attrs{{"from", name}, {"reason", std::string(reason)}};
  if (!detail.empty()) attrs.emplace_back("detail", std::string(detail));
  logging::info("model copy uses HTTP instead of RDMA", std::move(attrs));
}

json::array mlxCopyLedger::report() const {
  std::lock_guard lock(mu_);
  json::array out;
  for (const auto& [key, row] : rows_) {
    const auto& [source, route] = key;
    json::object r{{"source", source}, {"path", route}, {"fileCount", row.files}, {"bytes", row.bytes}};
    if (route == "http") {
      if (auto it = reasons_.find(source); it != reasons_.end()) {
        // Ties go to the reason that sorts first: the map is in that order.
        const auto most = std::max_element(it->second.begin(), it->second.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most != it->second.end()) r["fallbackReason"] = most->first;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

void withMLXCopySources(const mlxCopyLedger* ledger, json::object& details) {
  if (ledger) details["copySources"] = ledger->report();
}

}  // namespace halyx::modelactions
