// MLX pulls from a fake Hub on loopback TLS into a temporary model cache,
// with a loopback MLX server that is asked to reload; and the pieces of one
// file's transfer (sources, verification, budget, progress) on their own.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/logging/logging.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/hub_fixture_test.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/modelactions/runner.h"
#include "internal/providers/client_bridge.h"
#include "internal/store/store.h"
#include "testing/fakehub/fakehub.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using halyx::testing_support::FakeHub;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr int64_t MiB = int64_t{1} << 20;
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kRepo = "mlx-community/Tiny-4bit";

using hub_fixture::pattern;
using hub_fixture::trusting_client;

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class MLXPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MLX runs on macOS only; the pull itself is the same everywhere.
    saved_host = hostFacts();
    hostFacts() = HostFacts{"darwin", "arm64", [] { return std::string("26.1"); }};
    huggingFaceModelDownloadBaseURL() = hub.base_url();
    downloadSettings().RetryBaseWait = std::chrono::milliseconds(1);
    downloadSettings().RetryMaxWait = std::chrono::milliseconds(4);
    executor->SetDownloadClient(trusting_client(hub));
    service.ID = "mlx";
    service.Name = "MLX";
    service.Kind = std::string(domain::ProviderKindMLX);
    service.BaseURL = runtime.base_url() + "/v1";
    service.State = std::string(domain::ServiceStateRunning);
    ModelListRoute reload;
    reload.kind = ModelListRoute::Kind::Handler;
    reload.handler = [this](http::ResponseWriter& w, http::Request&) {
      ++reloads;
      reply(w, 200, "{}");
    };
    runtime.route("/admin/api/reload", reload);
    runtime.route("/v1/models", raw(200, R"({"data":[{"id":"other/model"},{"id":" mlx-community--Tiny-4bit "}]})"));
  }
  void TearDown() override {
    hostFacts() = saved_host;
    downloadSettings() = DownloadSettings{};
    huggingFaceModelDownloadBaseURL() = "https://huggingface.co";
  }
  // A repository of a config, a tokenizer and weights in two files, one of
  // them large enough for ranged chunks through the storage redirect.
  void add_model(const std::string& repo) {
    hub.add_repo(repo, kCommit, "mit");
    hub.set_kind(repo, {"mlx", "safetensors"});
    files = {
        {"config.json", R"({"model_type":"llama"})"},
        {"tokenizer.json", "{}"},
        {"model-00001-of-00002.safetensors", pattern(20 * MiB, 7)},
        {"model-00002-of-00002.safetensors", pattern(3000, 9)},
    };
    hub.add_file(repo, "config.json", FakeHub::File{.content = files["config.json"], .lfs = false});
    hub.add_file(repo, "tokenizer.json", FakeHub::File{.content = files["tokenizer.json"], .lfs = false});
    hub.add_file(repo, "model-00001-of-00002.safetensors",
                 FakeHub::File{.content = files["model-00001-of-00002.safetensors"], .redirect = true});
    hub.add_file(repo, "model-00002-of-00002.safetensors",
                 FakeHub::File{.content = files["model-00002-of-00002.safetensors"]});
  }
  errs::Result<ActionResult> pull(const std::string& repo, std::vector<std::string> slice = {},
                                  std::string revision = "", std::vector<ActionPeer> peers = {}) {
    ActionOptions o;
    o.Model = repo;
    o.Revision = std::move(revision);
    o.Files = std::move(slice);
    o.Peers = std::move(peers);
    o.ReportProgress = [this](int p, const json::object& d) -> errs::Status {
      std::lock_guard lock(mu);
      progress.push_back(p);
      if (const auto* b = d.if_contains("downloadedBytes")) bytes.push_back(b->to_number<int64_t>());
      if (const auto* sources = d.if_contains("copySources")) copy_sources.push_back(json::serialize(*sources));
      return {};
    };
    return executor->Execute(ctx::background(), service, "pull", o);
  }
  std::string hub_root() { return cache.path() + "/mlx/huggingface/hub"; }
  std::string repo_dir(const std::string& repo) { return hub_root() + "/" + mlxRepositoryDirName(repo); }
  std::string snapshot(const std::string& repo) { return repo_dir(repo) + "/snapshots/" + kCommit; }
  std::string manifest(const std::string& repo) {
    return cache.path() + "/mlx/halyx/mlx-manifests/" + mlxRepositoryDirName(repo) + "/" + kCommit + ".json";
  }
  std::string partial(const std::string& repo) {
    return cache.path() + "/mlx/halyx/mlx-manifests/" + mlxRepositoryDirName(repo) + "/" + kCommit + ".files";
  }

  HostFacts saved_host;
  FakeHub hub;
  FakeModelList runtime;
  std::atomic<int> reloads{0};
  halyx::testing::TempDir cache{"halyx-mlx-pull"};
  std::shared_ptr<LocalActionExecutor> executor =
      NewLocalActionExecutorWithOptions(nullptr, LocalActionExecutorOptions{cache.path(), ""});
  domain::Service service;
  std::map<std::string, std::string> files;
  std::mutex mu;
  std::vector<int> progress;
  std::vector<int64_t> bytes;
  std::vector<std::string> copy_sources;
};

TEST_F(MLXPullTest, PullsASnapshotRegistersItAndReusesEveryFileTheSecondTime) {
  add_model(kRepo);
  auto r = pull(kRepo);
  ASSERT_TRUE(r) << r.error().message();

  for (const auto& [name, content] : files) {
    EXPECT_EQ(halyx::testing::read_file(snapshot(kRepo) + "/" + name), content) << name;
    EXPECT_FALSE(exists(snapshot(kRepo) + "/" + name + ".part")) << name;
  }
  // The reference holds the commit and nothing else.
  EXPECT_EQ(halyx::testing::read_file(repo_dir(kRepo) + "/refs/main"), kCommit);
  EXPECT_EQ(reloads.load(), 1);

  auto m = readMLXCacheManifest(manifest(kRepo));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Commit, kCommit);
  EXPECT_EQ(m->RuntimeName, "mlx-community--Tiny-4bit");
  EXPECT_EQ(m->FileCount, 4);
  std::map<std::string, std::string> digests;
  for (const auto& f : m->Files) digests[f.Path] = f.Digest;
  EXPECT_EQ(digests["config.json"], "git-sha1:" + FakeHub::git_blob_id(files["config.json"]));
  EXPECT_EQ(digests["model-00001-of-00002.safetensors"],
            "sha256:" + FakeHub::sha256_hex(files["model-00001-of-00002.safetensors"]));
  EXPECT_FALSE(exists(partial(kRepo)));

  ASSERT_TRUE(r->Model && r->Provider);
  EXPECT_EQ(r->Model->ID, "mlx/" + kRepo);
  EXPECT_EQ(r->Details.at("runtimeName"), "mlx-community--Tiny-4bit");
  EXPECT_EQ(r->Details.at("sourceCommit").as_string(), kCommit);
  EXPECT_EQ(r->Details.at("reusedFileCount"), 0);
  EXPECT_EQ(r->Details.at("downloadedBytes").to_number<int64_t>(), 20 * MiB + 3000 + 22 + 2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(progress.front(), 10);
    EXPECT_EQ(progress.back(), 90);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  }
  // Every file was asked for at the commit, never at the moving revision.
  const auto first = hub.file_requests();
  for (const auto& req : first) EXPECT_NE(req.target.find("/resolve/" + kCommit + "/"), std::string::npos);

  auto again = pull(kRepo);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Details.at("reusedFileCount"), 4);
  EXPECT_EQ(again->Details.at("downloadedBytes"), 0);
  EXPECT_EQ(hub.file_requests().size(), first.size());
  EXPECT_EQ(reloads.load(), 2);
}

TEST_F(MLXPullTest, SlicePullsRecordTheUnionAndAWholePullRemovesTheRecord) {
  add_model(kRepo);
  auto one = pull(kRepo, {"model-00002-of-00002.safetensors"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Details.at("weightsSliced"), true);
  EXPECT_FALSE(one->Model);
  EXPECT_FALSE(exists(snapshot(kRepo) + "/model-00001-of-00002.safetensors"));
  EXPECT_FALSE(exists(manifest(kRepo)));
  EXPECT_EQ(reloads.load(), 0);

  ASSERT_TRUE(pull(kRepo, {"model-00001-of-00002.safetensors"}));
  auto recorded = readMLXPartialCachedFiles(cache.path(), kRepo, kCommit);
  ASSERT_TRUE(recorded);
  // The union of both pulls' files, the shared ones included.
  EXPECT_THAT(*recorded, UnorderedElementsAre("config.json", "tokenizer.json", "model-00001-of-00002.safetensors",
                                              "model-00002-of-00002.safetensors"));

  // The sync lists the sliced snapshot as one this service placed.
  auto scan = scanMLXExistingCacheModels(ctx::background(), cache.path(), service);
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Models.size(), 1u);
  EXPECT_EQ(scan->Models[0].Metadata.at("cacheOwnership"), "halyx");

  const size_t before = hub.file_requests().size();
  auto whole = pull(kRepo);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(exists(partial(kRepo)));
  EXPECT_TRUE(exists(manifest(kRepo)));
  // Every recorded file stays in place.
  EXPECT_EQ(whole->Details.at("reusedFileCount"), 4);
  EXPECT_EQ(hub.file_requests().size(), before);
  EXPECT_EQ(whole->Model->ID, "mlx/" + kRepo);
}

TEST_F(MLXPullTest, RefusalsComeBeforeAnythingIsWritten) {
  add_model(kRepo);
  hub.add_repo("owner/both", kCommit);
  hub.set_kind("owner/both", {"mlx", "GGUF"});
  hub.add_file("owner/both", "config.json", FakeHub::File{.content = "{}"});
  hub.add_repo("owner/plain", kCommit);
  hub.set_kind("owner/plain", {"transformers"});
  hub.add_file("owner/plain", "config.json", FakeHub::File{.content = "{}"});
  hub.add_repo("owner/lib", kCommit);
  hub.set_kind("owner/lib", {}, "MLX");
  hub.add_file("owner/lib", "weights.bin", FakeHub::File{.content = "w"});
  hub.add_repo("owner/draft", kCommit);
  hub.set_kind("owner/draft", {"DFlash"});
  hub.add_file("owner/draft", "sub/config.json", FakeHub::File{.content = "{}"});
  hub.add_file("owner/draft", "draft.safetensors", FakeHub::File{.content = "w"});

  // The Hub resolves this commit to another one.
  hub.script([](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/revision/" + std::string(40, 'f')) == std::string::npos) return std::nullopt;
    return FakeHub::Reply{200,
                          R"({"id":"mlx-community/Tiny-4bit","sha":")" + kCommit +
                              R"(","tags":["mlx"],"siblings":[{"rfilename":"config.json"}]})",
                          {}};
  });
  struct Case {
    std::string name;
    std::string repo;
    std::string revision;
    std::vector<std::string> slice;
    std::string want;
    std::vector<ActionPeer> peers = {};
  } cases[] = {
      {"a revision naming the parent", kRepo, "..", {}, "MODEL_ACTION_UNSUPPORTED: MLX Hugging Face revision is invalid."},
      {"no owner", "Tiny-4bit", "", {}, "MODEL_ACTION_UNSUPPORTED: MLX Hugging Face repository must include owner and repository."},
      {"a commit the Hub does not resolve to itself", kRepo, std::string(40, 'f'), {},
       "MODEL_ACTION_UNSUPPORTED: The model source returned a different version than requested."},
      {"gguf wins over mlx", "owner/both", "", {},
       "MODEL_ACTION_UNSUPPORTED: MLX pull requires an MLX-compatible Hugging Face repository."},
      {"not an MLX repository", "owner/plain", "", {},
       "MODEL_ACTION_UNSUPPORTED: MLX pull requires an MLX-compatible Hugging Face repository."},
      {"a draft needs its config at the top", "owner/draft", "", {},
       "MODEL_ACTION_UNSUPPORTED: MLX pull requires an MLX-compatible Hugging Face repository."},
      {"a slice of something else than weights", kRepo, "", {"config.json"},
       "MODEL_ACTION_UNSUPPORTED: MLX pull files must be safetensors weight files."},
      {"a stale slice", kRepo, "", {"model-00009-of-00009.safetensors"},
       "MODEL_ACTION_UNSUPPORTED: MLX pull files matched none of the model's weight files; the slice plan is stale."},
      {"a peer without a grant", kRepo, "", {}, "MODEL_ACTION_UNSUPPORTED: MLX pull peers need a weight-serve grant.",
       {ActionPeer{.URL = "http://127.0.0.1:9", .Files = {"model-00002-of-00002.safetensors"}}}},
      {"a peer seeding the config", kRepo, "", {},
       "MODEL_ACTION_UNSUPPORTED: MLX pull peer files must be safetensors weight files.",
       {ActionPeer{.URL = "http://127.0.0.1:9", .Grant = "g", .Files = {"config.json"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(pull(c.repo, c.slice, c.revision, c.peers)), c.want) << c.name;
  }
  EXPECT_TRUE(hub.file_requests().empty());
  EXPECT_FALSE(exists(hub_root()));

  ActionOptions with_file;
  with_file.Model = kRepo;
  with_file.File = "config.json";
  EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "pull", with_file)),
            "MODEL_ACTION_UNSUPPORTED: MLX pull does not support sourcePath or file.");

  // A library named MLX in any case is enough.
  auto lib = pull("owner/lib");
  EXPECT_TRUE(lib) << lib.error().message();
}

// The Hub's first answer for the weights is damaged: the file is checked,
// removed and fetched again whole.
TEST_F(MLXPullTest, AFileThatDoesNotVerifyIsFetchedAgain) {
  add_model(kRepo);
  std::atomic<int> damaged{0};
  hub.script([&](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.ends_with("/model-00002-of-00002.safetensors") && damaged.fetch_add(1) == 0) {
      std::string body = files["model-00002-of-00002.safetensors"];
      body[100] ^= 1;
      return FakeHub::Reply{200, body, {}};
    }
    return std::nullopt;
  });
  auto r = pull(kRepo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(damaged.load(), 2);
  EXPECT_EQ(halyx::testing::read_file(snapshot(kRepo) + "/model-00002-of-00002.safetensors"),
            files["model-00002-of-00002.safetensors"]);
}

TEST_F(MLXPullTest, WhatLiesAtATargetPathIsExaminedFirst) {
  add_model(kRepo);
  const std::string dir = snapshot(kRepo);
  ASSERT_TRUE(fileio::make_dirs(dir + "/config.json", 0700));
  EXPECT_EQ(failure(pull(kRepo)), "MODEL_ACTION_UNSUPPORTED: MLX cache target must be a regular file.");
  for (const auto& req : hub.file_requests()) EXPECT_EQ(req.target.find("config.json"), std::string::npos);

  // A link is replaced by the real file; nothing outside the cache changes.
  fs::remove(dir + "/config.json");
  const std::string outside = cache.path() + "/outside.json";
  ASSERT_TRUE(fileio::replace_file(outside, "keep"));
  fs::create_symlink(outside, dir + "/config.json");
  ASSERT_TRUE(pull(kRepo));
  EXPECT_FALSE(fs::is_symlink(dir + "/config.json"));
  EXPECT_EQ(halyx::testing::read_file(dir + "/config.json"), files["config.json"]);
  EXPECT_EQ(halyx::testing::read_file(outside), "keep");
}

// The pull as the service runs it: a queued job whose end stores the model
// and whose metadata holds what the pull reports.
TEST_F(MLXPullTest, RunsAsAJobThatStoresTheModel) {
  add_model(kRepo);
  halyx::testing::TempDir state_dir("halyx-mlx-pull-state");
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), state_dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto runner = NewActionRunner(ctx::background(), state, executor, nullptr);
  ASSERT_TRUE(state->PutProvider(ctx::background(), localProviderForService(service)));
  auto st = run_model_job(*runner, *state, service, "job-mlx", "pull", kRepo, "");
  ASSERT_TRUE(st) << st.error().message();
  auto job = state->FindJob(ctx::background(), "job-mlx");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->State, domain::JobStateSucceeded);
  EXPECT_EQ((*job)->Progress, 100);
  EXPECT_EQ((*job)->Metadata.at("sourceCommit").as_string(), kCommit);
  EXPECT_EQ((*job)->Metadata.at("runtimeName"), "mlx-community--Tiny-4bit");
  auto model = state->FindModel(ctx::background(), "mlx/" + kRepo);
  ASSERT_TRUE(model && *model);
  EXPECT_TRUE((*model)->IsLocal);
  EXPECT_EQ((*model)->Metadata.at("upstreamModelId"), "mlx-community--Tiny-4bit");
  runner->Close();
  (void)state->Close();
}

// Ten files, three at a time: the first three hold their answers until all
// three have arrived, so a fourth request before then would show.
TEST_F(MLXPullTest, AtMostThreeFilesAreFetchedAtOnce) {
  hub.add_repo(kRepo, kCommit);
  hub.set_kind(kRepo, {"mlx"});
  for (int i = 0; i < 10; ++i) {
    hub.add_file(kRepo, fmt::format("f{}.json", i), FakeHub::File{.content = fmt::format("file {}", i)});
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int inflight = 0, most = 0, arrived = 0;
  hub.script([&](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/resolve/") == std::string::npos) return std::nullopt;
    std::unique_lock lock(gate_mu);
    ++inflight;
    ++arrived;
    most = std::max(most, inflight);
    gate_cv.notify_all();
    gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 3; });
    --inflight;
    return std::nullopt;
  });
  auto r = pull(kRepo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(arrived, 10);
}

// A cluster member with RDMA devices seeds the large weight file but is
// still fetching it for 3 s; this machine has no RDMA backend. The file waits
// without holding a worker until the peer serves it over HTTP, in ranges with
// its ETag; every other file comes from the Hub.
TEST_F(MLXPullTest, APeerThatIsNotReadyForAWhileServesItsFileOverHTTP) {
  add_model(kRepo);
  const std::string seeded = "model-00001-of-00002.safetensors";
  const std::string& content = files[seeded];
  const auto saved = mlxSourceTimings();
  mlxSourceTimings().PeerNotReadyRetryWait = std::chrono::milliseconds(100);
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto saved_log = logging::set_default(capture);

  FakeModelList peer;
  std::mutex peer_mu;
  std::optional<ctx::Clock::time_point> first_ask;
  int not_ready = 0;
  std::vector<std::string> served;
  ModelListRoute weights;
  weights.kind = ModelListRoute::Kind::Handler;
  weights.handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.header.get("Authorization") != "Bearer grant-2") return reply(w, 401, "{}");
    {
      std::lock_guard lock(peer_mu);
      if (!first_ask) first_ask = ctx::Clock::now();
      if (ctx::Clock::now() < *first_ask + std::chrono::seconds(3)) {
        ++not_ready;
        return reply(w, 409, R"({"error":{"code":"RESOURCE_IN_USE"}})");
      }
    }
    int64_t start = 0, end = 0;
    const std::string range = r.header.get("Range");
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &start, &end) != 2) return reply(w, 400, "{}");
    end = std::min<int64_t>(end, static_cast<int64_t>(content.size()) - 1);
    {
      std::lock_guard lock(peer_mu);
      served.push_back(range);
    }
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("ETag", "\"5f2b9c1e0d3a4b6c-20971520-1766000000000000000\"");
    w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, content.size()));
    w.header().set("Content-Length", std::to_string(end - start + 1));
    w.write_header(206);
    (void)w.write(std::string_view(content).substr(start, end - start + 1));
  };
  peer.route("/v1/services/cluster/cluster/weight-files", weights);
  ActionPeer seeder{.URL = peer.base_url() + "/", .Grant = "grant-2", .Files = {seeded}};
  seeder.Rdma = ActionPeerRDMA{"rdma_en3", "rdma_en5"};
  seeder.Name = "mac-2";

  auto r = pull(kRepo, {}, "", {seeder});
  logging::set_default(saved_log);
  mlxSourceTimings() = saved;
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(halyx::testing::read_file(snapshot(kRepo) + "/" + seeded), content);
  for (const auto& req : hub.file_requests()) EXPECT_EQ(req.target.find(seeded), std::string::npos) << req.target;
  EXPECT_EQ(hub.file_requests().size(), 3u);
  {
    std::lock_guard lock(peer_mu);
    EXPECT_GE(not_ready, 2);
    EXPECT_THAT(served, UnorderedElementsAre("bytes=0-16777215", "bytes=16777216-20971519"));
  }
  const auto asked = peer.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().raw_query,
            "commit=" + kCommit + "&file=" + seeded + "&repository=mlx-community%2FTiny-4bit");

  const std::string want =
      R"([{"source":"huggingface","path":"internet","fileCount":3,"bytes":3024},)"
      R"({"source":"mac-2","path":"http","fileCount":1,"bytes":20971520,"fallbackReason":"rdma_unavailable"}])";
  EXPECT_EQ(json::serialize(r->Details.at("copySources")), want);
  EXPECT_EQ(r->Details.at("peerFileCount"), 1);
  EXPECT_EQ(r->Details.at("rdmaFileCount"), 0);
  EXPECT_EQ(r->Details.at("rdmaBytes"), 0);
  {
    // Progress shows the ledger as it stands: the peer's file was still
    // arriving at the last update.
    std::lock_guard lock(mu);
    ASSERT_FALSE(copy_sources.empty());
    EXPECT_EQ(copy_sources.back(), R"([{"source":"huggingface","path":"internet","fileCount":3,"bytes":3024}])");
  }
  int logged = 0;
  for (const auto& rec : capture->records()) {
    if (rec.message != "model copy uses HTTP instead of RDMA") continue;
    ++logged;
    EXPECT_EQ(rec.find("from")->text(), "mac-2");
    EXPECT_EQ(rec.find("reason")->text(), "rdma_unavailable");
    EXPECT_EQ(rec.find("detail")->text(),
              "rdma transfer declined, use http: rdma_unavailable (no RDMA backend on the receiving Mac)");
  }
  EXPECT_EQ(logged, 1);
}

// A peer that has not finished a file answers 409: a caller without the
// scheduler waits in place and asks again; the scheduler gets the file back
// with the time to ask again; a peer past its waiting time gives way to the
// next source.
TEST(MLXFileSources, APeerThatIsNotReadyIsAskedAgainThenPassedOver) {
  halyx::testing::TempDir dir{"halyx-mlx-sources"};
  FakeModelList peer;
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<std::string> credentials;
  ModelListRoute slow;
  slow.kind = ModelListRoute::Kind::Handler;
  slow.handler = [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      credentials.push_back(r.header.get("Authorization"));
    }
    if (asked.fetch_add(1) < 2) return reply(w, 409, "{}");
    w.write_header(200);
    (void)w.write("weights");
  };
  peer.route("/slow", slow);
  peer.route("/ready", raw(200, "weights"));
  auto saved = mlxSourceTimings();
  mlxSourceTimings().PeerNotReadyRetryWait = std::chrono::milliseconds(5);
  providers::PlainClient client{httpclient::Options{}};
  mlxPullLimits limits(-1);
  const mlxDownloadSource slow_peer{.endpoint = peer.base_url() + "/slow", .authorization = "Bearer g", .peer = true};
  const mlxDownloadSource ready_peer{.endpoint = peer.base_url() + "/ready", .authorization = "Bearer g", .peer = true};

  mlxFileDownload in_place{.sources = {slow_peer}, .path = dir.file("a/w.safetensors"), .target = {7, ""},
                           .limits = &limits};
  auto got = downloadMLXFile(client, ctx::background(), in_place);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->fromPeer);
  EXPECT_EQ(got->written, 7);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(halyx::testing::read_file(in_place.path), "weights");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(credentials, ElementsAre("Bearer g", "Bearer g", "Bearer g"));
  }

  asked = 0;
  mlxFileAttemptState state;
  mlxFileDownload scheduled = in_place;
  scheduled.path = dir.file("b/w.safetensors");
  scheduled.state = &state;
  const auto before = ctx::Clock::now();
  auto pending = downloadMLXFile(client, ctx::background(), scheduled);
  ASSERT_FALSE(pending);
  const auto* later = errs::as<mlxPeerPending>(pending.error());
  ASSERT_NE(later, nullptr);
  EXPECT_GE(later->retryAt, before + std::chrono::milliseconds(5));
  EXPECT_TRUE(state.initialized);
  EXPECT_EQ(state.source, 0u);

  // No time left to wait for the first peer: the second one serves.
  asked = 0;
  mlxSourceTimings().PeerWaitBudget = std::chrono::milliseconds(0);
  mlxFileDownload passed = in_place;
  passed.path = dir.file("c/w.safetensors");
  passed.sources = {slow_peer, ready_peer};
  got = downloadMLXFile(client, ctx::background(), passed);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(halyx::testing::read_file(passed.path), "weights");

  // A 409 from the Hub is no "not ready".
  mlxFileDownload hub_like = in_place;
  hub_like.path = dir.file("d/w.safetensors");
  hub_like.sources = {mlxDownloadSource{.endpoint = peer.base_url() + "/slow", .authorization = "Bearer g"}};
  asked = 0;
  EXPECT_EQ(failure(downloadMLXFile(client, ctx::background(), hub_like)),
            "MODEL_ACTION_REQUEST_FAILED: Model file download was rejected.");
  EXPECT_EQ(asked.load(), 1);
  mlxSourceTimings() = saved;
}

TEST(MLXFileChecks, DigestsAndSizes) {
  halyx::testing::TempDir dir{"halyx-mlx-verify"};
  const std::string empty = dir.file("empty"), abc = dir.file("abc");
  ASSERT_TRUE(fileio::replace_file(empty, ""));
  ASSERT_TRUE(fileio::replace_file(abc, "abc"));
  struct Case {
    std::string path;
    std::string digest;
    bool match;
  } cases[] = {
      {empty, "git-sha1:e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", true},
      {abc, "git-sha1:f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f", true},
      {abc, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", true},
      {abc, "sha256:" + std::string(64, '0'), false},
      {abc, "md5:whatever", true},
      {abc, "nocolon", true},
  };
  for (const auto& c : cases) {
    auto m = mlxFileMatchesDigest(c.path, static_cast<int64_t>(fs::file_size(c.path)), c.digest);
    ASSERT_TRUE(m) << c.digest;
    EXPECT_EQ(*m, c.match) << c.digest;
  }
  // Nothing known: nothing checked, even for a missing file.
  EXPECT_TRUE(verifyMLXDownloadedFile(dir.file("missing"), {}));
  EXPECT_EQ(failure(verifyMLXDownloadedFile(abc, {4, ""})),
            "MODEL_ACTION_INVALID_RESPONSE: The downloaded model file has the wrong size.");
  EXPECT_FALSE(exists(abc));
  ASSERT_TRUE(fileio::replace_file(abc, "abc"));
  auto mismatch = verifyMLXDownloadedFile(abc, {3, "sha256:" + std::string(64, '0')});
  EXPECT_EQ(failure(mismatch), "MODEL_ACTION_INVALID_RESPONSE: The downloaded model file does not match its published checksum.");
  EXPECT_TRUE(errs::is(mismatch.error(), errDownloadIntegrity));
  EXPECT_FALSE(exists(abc));

  ASSERT_TRUE(writeMLXRevisionRef(dir.path(), "models--o--n", "main", kCommit));
  ASSERT_TRUE(writeMLXRevisionRef(dir.path(), "models--o--n", "main", kCommit));
  EXPECT_EQ(halyx::testing::read_file(dir.path() + "/models--o--n/refs/main"), kCommit);
  EXPECT_EQ(fs::status(dir.path() + "/models--o--n/refs/main").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MLXFileChecks, BudgetCountsWhatPassesAndGivesBackWhatAFailedStreamTook) {
  mlxByteBudget budget(1100);
  ASSERT_TRUE(budget.reserve(1000));
  EXPECT_EQ(budget.available(), 100);
  // A 1,000-byte body read against 100 bytes left.
  mlxBudgetReader reader(std::make_shared<http::StringBody>(std::string(1000, 'x')), budget);
  std::string buf(4096, '\0');
  auto r = reader.read(buf.data(), buf.size());
  EXPECT_EQ(failure(r), "MODEL_ACTION_REQUEST_FAILED: Model download limit exceeded.");
  EXPECT_EQ(reader.consumed(), 1000);
  EXPECT_EQ(budget.available(), -900);
  budget.refund(reader.consumed());
  EXPECT_EQ(budget.available(), 100);

  mlxByteBudget unlimited(-1);
  EXPECT_TRUE(unlimited.reserve(int64_t{1} << 40));
  EXPECT_TRUE(unlimited.consume(int64_t{1} << 40));
  EXPECT_EQ(unlimited.available(), -1);
}

TEST(MLXSnapshotProgressTest, PercentFollowsFilesAndNeverGoesBack) {
  mlxSnapshotProgress p([](int, const json::object&) -> errs::Status { return {}; }, "mlx", 4, 4000, true);
  // Before any byte: the least step above the start.
  EXPECT_EQ(p.observe(0, 0, 1000).first, 16);
  p.complete(0, 1000);
  auto [half, details] = p.observe(1, 500, 1000);
  EXPECT_EQ(half, 42);  // 15 + ⌊1.5 / 4 · 74⌋
  EXPECT_EQ(details.at("downloadedBytes"), 1500);
  EXPECT_EQ(details.at("currentFileIndex"), 2);
  EXPECT_EQ(details.at("totalBytes"), 4000);
  // A rolled back chunk lowers neither figure.
  auto [back, back_details] = p.observe(1, 100, 1000);
  EXPECT_EQ(back, 42);
  EXPECT_EQ(back_details.at("downloadedBytes"), 1500);
  // A file of unknown size with some bytes counts as half a file.
  // 1 finished + 0.1 rolled back + 0.5 = 1.6 files.
  EXPECT_EQ(p.observe(2, 10, 0).first, 44);
  for (size_t i = 1; i < 4; ++i) p.complete(i, 1000);
  EXPECT_EQ(p.observe(3, 1000, 1000).first, 89);
}

TEST(MLXSliceFilterTest, KeepsRequestedWeightsAndTheMainModelsFiles) {
  const std::vector<std::string> snapshot{"config.json", "a.safetensors", "b.safetensors", "vision/config.json",
                                          "vision/v.safetensors", "tokenizer.json"};
  auto top = mlxSliceFilter::make({"a.safetensors"});
  ASSERT_TRUE(top && *top);
  auto applied = (*top)->apply(snapshot);
  ASSERT_TRUE(applied);
  EXPECT_THAT(applied->files, ElementsAre("config.json", "a.safetensors", "tokenizer.json"));
  EXPECT_TRUE(applied->partial);

  auto nested = mlxSliceFilter::make({"vision/v.safetensors", "a.safetensors", "b.safetensors"});
  ASSERT_TRUE(nested && *nested);
  applied = (*nested)->apply(snapshot);
  ASSERT_TRUE(applied);
  EXPECT_THAT(applied->files, ElementsAre("config.json", "a.safetensors", "b.safetensors", "vision/config.json",
                                          "vision/v.safetensors", "tokenizer.json"));
  EXPECT_FALSE(applied->partial);

  auto none = mlxSliceFilter::make({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto weightless = (*top)->apply({"config.json"});
  ASSERT_TRUE(weightless);
  EXPECT_FALSE(weightless->partial);
}

}  // namespace
}  // namespace halyx::modelactions
