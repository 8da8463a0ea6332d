// The peer side of MLX pulls on its own: the peer list's refusals, the fetch
// order, the sources and URL of one file, the copy ledger's report, and the
// RDMA attempt against a loopback peer with the default and a test plane.
#include "internal/modelactions/mlx_peers.h"

#include <atomic>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/providers/client_bridge.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

const std::string kSeedCommit = "89abcdef0123456789abcdef0123456789abcdef";

ActionPeer peer_at(std::string url, std::vector<std::string> files = {"model.safetensors"}) {
  return ActionPeer{.URL = std::move(url), .Grant = "g", .Files = std::move(files)};
}

TEST(MLXPeerList, RefusesTheFirstFaultAndKeepsWhatIsClean) {
  auto with = [](auto change) {
    ActionPeer p = peer_at("http://10.0.0.2:3939");
    change(p);
    return p;
  };
  const std::string bad_url = "MODEL_ACTION_UNSUPPORTED: MLX pull peer URLs must be absolute http or https addresses.";
  const std::string bad_grant = "MODEL_ACTION_UNSUPPORTED: MLX pull peers need a weight-serve grant.";
  const std::string bad_file = "MODEL_ACTION_UNSUPPORTED: MLX pull peer files must be safetensors weight files.";
  const std::string bad_device = "MODEL_ACTION_UNSUPPORTED: MLX pull peer RDMA devices must be set without whitespace.";
  struct Case {
    std::string name;
    ActionPeer peer;
    std::string want;
  } cases[] = {
      {"ftp scheme", with([](ActionPeer& p) { p.URL = "ftp://10.0.0.2/"; }), bad_url},
      {"a web socket", with([](ActionPeer& p) { p.URL = "ws://10.0.0.2/"; }), bad_url},
      {"relative", with([](ActionPeer& p) { p.URL = "/v1/services"; }), bad_url},
      {"no host", with([](ActionPeer& p) { p.URL = "http:///path"; }), bad_url},
      {"not a URL", with([](ActionPeer& p) { p.URL = "http://a b"; }), bad_url},
      {"blank grant", with([](ActionPeer& p) { p.Grant = " \t"; }), bad_grant},
      {"the model's config", with([](ActionPeer& p) { p.Files = {"config.json"}; }), bad_file},
      {"a path out of the snapshot", with([](ActionPeer& p) { p.Files = {"../x.safetensors"}; }), bad_file},
      {"space inside a device", with([](ActionPeer& p) { p.Rdma = ActionPeerRDMA{"rdma en3", "rdma_en5"}; }),
       bad_device},
      {"tab inside a device", with([](ActionPeer& p) { p.Rdma = ActionPeerRDMA{"rdma_en3", "rdma\ten5"}; }),
       bad_device},
      {"untrimmed device", with([](ActionPeer& p) { p.Rdma = ActionPeerRDMA{" rdma_en3", "rdma_en5"}; }),
       bad_device},
      {"empty device", with([](ActionPeer& p) { p.Rdma = ActionPeerRDMA{"rdma_en3", ""}; }), bad_device},
  };
  for (const auto& c : cases) {
    // A good peer before the faulty one does not save the pull.
    EXPECT_EQ(failure(cleanActionPeers({peer_at("https://mac-1.local"), c.peer})), c.want) << c.name;
  }

  EXPECT_TRUE(cleanActionPeers({})->empty());
  ActionPeer odd = peer_at("HTTPS://mac-2.local:3939/", {"sub/model-1.safetensors"});
  odd.Grant = " g ";
  odd.Rdma = ActionPeerRDMA{"rdma_en3", "rdma_en5"};
  odd.Name = std::string(65, 'n');
  odd.RdmaSkipReason = " no_thunderbolt ";
  auto cleaned = cleanActionPeers({odd});
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  ASSERT_EQ(cleaned->size(), 1u);
  const auto& p = cleaned->front();
  EXPECT_EQ(p.URL, "HTTPS://mac-2.local:3939/");
  EXPECT_EQ(p.Grant, " g ");
  EXPECT_THAT(p.Files, ElementsAre("sub/model-1.safetensors"));
  EXPECT_EQ(p.Rdma, odd.Rdma);
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.RdmaSkipReason, "no_thunderbolt");
}

TEST(MLXPeerList, LabelsAreTrimmedOrDropped) {
  struct Case {
    std::string value;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  mac-2  ", 64, "mac-2"},       {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, ""},   {"mac\t2", 64, ""},
      {"mac\n2", 64, ""},               {std::string("mac\0002", 5), 64, ""},
      {std::string(49, 'r'), 48, ""},   {"", 48, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPeerLabel(c.value, c.limit), c.want) << c.value;
}

TEST(MLXPeerSources, SeededFilesComeLastAndTakeThePeersFirst) {
  const std::vector<std::string> files = {"model-1.safetensors", "model-2.safetensors", "config.json",
                                          "model-3.safetensors"};
  const std::vector<ActionPeer> peers = {peer_at("http://a", {"model-1.safetensors"}),
                                         peer_at("http://b", {"model-1.safetensors", "model-3.safetensors"})};
  EXPECT_THAT(orderMLXFilesSeedFirst(files, peers),
              ElementsAre("model-2.safetensors", "config.json", "model-1.safetensors", "model-3.safetensors"));
  EXPECT_EQ(orderMLXFilesSeedFirst(files, {}), files);

  EXPECT_EQ(mlxPeerFileURL("http://10.0.0.2:3939//", "owner/A model", kSeedCommit, "sub/w 1+2.safetensors"),
            "http://10.0.0.2:3939/v1/services/cluster/cluster/weight-files?commit=" + kSeedCommit +
                "&file=sub%2Fw+1%2B2.safetensors&repository=owner%2FA+model");

  ActionPeer a = peer_at("http://a:1/", {"model-1.safetensors"});
  a.Name = "mac-a";
  a.Rdma = ActionPeerRDMA{"rdma_en3", "rdma_en5"};
  ActionPeer b = peer_at("http://b:2", {"model-1.safetensors", "config.json"});
  b.Grant = "gb";
  b.RdmaSkipReason = "no_thunderbolt";
  const mlxSnapshotSource source{"owner/m", "main"};
  auto two = mlxFileDownloadSources(source, kSeedCommit, "model-1.safetensors", {a, b}, "https://hub/f");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].endpoint, mlxPeerFileURL("http://a:1/", "owner/m", kSeedCommit, "model-1.safetensors"));
  EXPECT_EQ(two[0].authorization, "Bearer g");
  EXPECT_TRUE(two[0].peer);
  EXPECT_EQ(two[0].peerName, "mac-a");
  ASSERT_TRUE(two[0].rdma);
  EXPECT_EQ(two[0].rdma->serviceBase, "http://a:1/v1/services/cluster");
  EXPECT_EQ(two[0].rdma->repository, "owner/m");
  EXPECT_EQ(two[0].rdma->commit, kSeedCommit);
  EXPECT_EQ(two[0].rdma->pair.SeederDevice, "rdma_en3");
  EXPECT_EQ(two[0].rdma->pair.FetcherDevice, "rdma_en5");
  EXPECT_EQ(two[1].authorization, "Bearer gb");
  EXPECT_EQ(two[1].rdmaSkip, "no_thunderbolt");
  EXPECT_FALSE(two[1].rdma);
  EXPECT_TRUE(two[2].internet());
  EXPECT_EQ(two[2].endpoint, "https://hub/f");

  // A peer listing something else than weights still serves only weights.
  auto hub_only = mlxFileDownloadSources(source, kSeedCommit, "config.json", {a, b}, "https://hub/c");
  ASSERT_EQ(hub_only.size(), 1u);
  EXPECT_TRUE(hub_only[0].internet());

  EXPECT_EQ(mlxCopySourceName(two[0]), "mac-a");
  EXPECT_EQ(mlxCopySourceName(two[1]), "b");
  EXPECT_EQ(mlxCopySourceName(two[2]), "huggingface");
  EXPECT_EQ(mlxCopySourceName(mlxDownloadSource{.endpoint = "http://[fd00::2]:3939/x", .peer = true}), "fd00::2");
  EXPECT_EQ(mlxCopySourceName(mlxDownloadSource{.endpoint = "::", .peer = true}), "peer");
}

TEST(MLXCopyLedgerTest, ReportsBySourceThenRouteWithTheCommonestReason) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto saved = logging::set_default(capture);
  const mlxDownloadSource hub{.endpoint = "https://hub/f"};
  const mlxDownloadSource zeta{.endpoint = "http://10.0.0.9/x", .peer = true, .peerName = "zeta"};
  const mlxDownloadSource alpha{.endpoint = "http://10.0.0.7/x", .peer = true, .peerName = "alpha"};
  const mlxDownloadSource unnamed{.endpoint = "http://10.0.0.8:3939/x", .peer = true};
  mlxCopyLedger ledger;
  ledger.arrived("internet", 10, hub);
  ledger.arrived("http", 5, zeta);
  ledger.arrived("rdma", 7, zeta);
  ledger.arrived("http", 6, zeta);
  ledger.arrived("http", 1, alpha);
  ledger.arrived("http", 2, unnamed);
  // zeta: two reasons counted twice each; the one that sorts first wins.
  ledger.fellBack("transfer_failed", "reset", zeta);
  ledger.fellBack("rdma_unavailable", "no RDMA backend on the receiving Mac", zeta);
  ledger.fellBack("transfer_failed", "reset again", zeta);
  ledger.fellBack("rdma_unavailable", "no RDMA backend on the receiving Mac", zeta);
  ledger.fellBack("", "ignored", alpha);
  ledger.fellBack("no_thunderbolt", "", unnamed);
  logging::set_default(saved);

  EXPECT_EQ(json::serialize(ledger.report()),
            R"([{"source":"10.0.0.8","path":"http","fileCount":1,"bytes":2,"fallbackReason":"no_thunderbolt"},)"
            R"({"source":"alpha","path":"http","fileCount":1,"bytes":1},)"
            R"({"source":"huggingface","path":"internet","fileCount":1,"bytes":10},)"
            R"({"source":"zeta","path":"http","fileCount":2,"bytes":11,"fallbackReason":"rdma_unavailable"},)"
            R"({"source":"zeta","path":"rdma","fileCount":1,"bytes":7}])");

  // One record per source and reason, the detail of the first.
  std::vector<std::string> logged;
  for (const auto& r : capture->records()) {
    if (r.message != "model copy uses HTTP instead of RDMA") continue;
    const auto* detail = r.find("detail");
    logged.push_back(r.find("from")->text() + " " + r.find("reason")->text() + " " +
                     (detail ? detail->text() : "-"));
  }
  EXPECT_THAT(logged, ElementsAre("zeta transfer_failed reset",
                                  "zeta rdma_unavailable no RDMA backend on the receiving Mac",
                                  "10.0.0.8 no_thunderbolt -"));

  json::object details;
  withMLXCopySources(nullptr, details);
  EXPECT_TRUE(details.empty());
  withMLXCopySources(&ledger, details);
  EXPECT_EQ(details.at("copySources").as_array().size(), 5u);

  mlxRDMACounters counters;
  counters.add(7);
  counters.add(9);
  EXPECT_EQ(counters.snapshot(), (std::pair<int, int64_t>{2, 16}));
}

class AvailablePlane : public cluster::DataPlane {
 public:
  bool Available() const override { return true; }
};

// A peer with RDMA devices: without an RDMA backend the file comes over HTTP
// from the same peer at once; with a plane, a peer that has not finished the
// file is only probed for one byte and the attempt waits.
TEST(MLXPeerRDMA, FallsBackToHTTPFromTheSamePeerOrWaitsForIt) {
  halyx::testing::TempDir dir{"halyx-mlx-rdma"};
  FakeModelList peer;
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::vector<std::string> ranges;
  ModelListRoute weights;
  weights.kind = ModelListRoute::Kind::Handler;
  weights.handler = [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      ranges.push_back(r.header.get("Range"));
    }
    if (!ready) return reply(w, 409, "{}");
    w.write_header(200);
    (void)w.write("weights");
  };
  peer.route("/v1/services/cluster/cluster/weight-files", weights);
  ActionPeer p = peer_at(peer.base_url(), {"w.safetensors"});
  p.Name = "mac-2";
  p.Rdma = ActionPeerRDMA{"rdma_en3", "rdma_en5"};
  const auto sources = mlxFileDownloadSources({"owner/m", "main"}, kSeedCommit, "w.safetensors", {p}, "https://hub/x");
  providers::PlainClient client{httpclient::Options{}};
  mlxPullLimits limits(-1);
  mlxCopyLedger ledger;
  mlxRDMACounters counters;
  mlxFileAttemptState state;
  mlxFileDownload download{.sources = {sources.front()}, .path = dir.file("a/w.safetensors"), .target = {7, ""},
                           .limits = &limits, .state = &state, .metrics = &counters, .ledger = &ledger};

  // Default plane: declined before any request, then HTTP says "not ready".
  auto pending = downloadMLXFile(client, ctx::background(), download);
  ASSERT_FALSE(pending);
  EXPECT_NE(errs::as<mlxPeerPending>(pending.error()), nullptr);
  ready = true;
  auto got = downloadMLXFile(client, ctx::background(), download);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->fromPeer);
  EXPECT_EQ(halyx::testing::read_file(download.path), "weights");
  EXPECT_EQ(json::serialize(ledger.report()),
            R"([{"source":"mac-2","path":"http","fileCount":1,"bytes":7,"fallbackReason":"rdma_unavailable"}])");
  EXPECT_EQ(counters.snapshot(), (std::pair<int, int64_t>{0, 0}));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(ranges, ElementsAre("bytes=0-16777215", "bytes=0-16777215"));
    ranges.clear();
  }

  // A plane that could receive: the peer's 409 to the one-byte probe ends the
  // attempt as "not ready", with no HTTP fetch and no fall-back counted.
  mlxRDMAPlane() = std::make_shared<AvailablePlane>();
  ready = false;
  mlxCopyLedger quiet;
  mlxFileAttemptState fresh;
  download.path = dir.file("b/w.safetensors");
  download.state = &fresh;
  download.ledger = &quiet;
  pending = downloadMLXFile(client, ctx::background(), download);
  mlxRDMAPlane() = nullptr;
  ASSERT_FALSE(pending);
  EXPECT_NE(errs::as<mlxPeerPending>(pending.error()), nullptr);
  EXPECT_TRUE(quiet.report().empty());
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(ranges, ElementsAre("bytes=0-0"));
  }

  // A peer the cluster put on HTTP: its reason is counted, no RDMA is tried.
  ready = true;
  ActionPeer skipped = peer_at(peer.base_url(), {"w.safetensors"});
  skipped.RdmaSkipReason = "no_thunderbolt";
  mlxCopyLedger skips;
  mlxFileDownload plain{.sources = mlxFileDownloadSources({"owner/m", "main"}, kSeedCommit, "w.safetensors",
                                                          {skipped}, "https://hub/x"),
                        .path = dir.file("c/w.safetensors"), .target = {7, ""}, .limits = &limits,
                        .ledger = &skips};
  got = downloadMLXFile(client, ctx::background(), plain);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json::serialize(skips.report()),
            R"([{"source":"127.0.0.1","path":"http","fileCount":1,"bytes":7,"fallbackReason":"no_thunderbolt"}])");
}

}  // namespace
}  // namespace halyx::modelactions
