// Image bundle pulls, deletes and syncs against a fake Hub on loopback TLS
// and a loopback image engine, with small bundles in a temporary model cache
// and the host facts of a machine local images run on.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "internal/imagepipeline/imagepipeline.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/runner.h"
#include "internal/providers/client_bridge.h"
#include "internal/store/store.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeimageengine/fakeimageengine.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ip = imagepipeline;
using halyx::testing_support::FakeHub;

const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"diffusion_model", "dm.gguf"}, {"llm", "te.gguf"}, {"vae", "split/vae/v.safetensors"}};

std::string content_of(size_t i) { return fmt::format("file {} of the small bundle", i); }

class ImageActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_host = hostFacts();
    hostFacts() = HostFacts{"darwin", "arm64", [] { return std::string("26.1"); }};
    saved_table = ip::bundleTable;
    ip::Bundle b{.ID = "images/small", .Directory = "small-v1", .Name = "Small", .License = "apache-2.0",
                 .MaxReferenceImages = 2};
    for (size_t i = 0; i < kFiles.size(); ++i) {
      const std::string data = content_of(i);
      b.Artifacts.push_back(ip::Artifact{kFiles[i].first, "owner/small", kRev, kFiles[i].second,
                                         hashing::sha256_hex(data), static_cast<int64_t>(data.size())});
      hub.add_file("owner/small", kFiles[i].second, FakeHub::File{.content = data});
    }
    bundle = b;
    ip::bundleTable = [b] { return std::vector<ip::Bundle>{b}; };
    hub.add_repo("owner/small", kRev);
    huggingFaceModelDownloadBaseURL() = hub.base_url();
    downloadSettings().RetryBaseWait = std::chrono::milliseconds(1);
    downloadSettings().RetryMaxWait = std::chrono::milliseconds(4);
    httpclient::Options o;
    o.redirects = httpclient::Redirects::Follow;
    o.tls.extra_ca_pem = hub.ca_pem();
    executor->SetDownloadClient(std::make_shared<providers::PlainClient>(std::move(o)));
    service.ID = "images";
    service.Name = "Local images";
    service.Kind = std::string(domain::ProviderKindImages);
    service.BaseURL = engine.base_url() + "/v1/";
    service.State = std::string(domain::ServiceStateStopped);
  }
  void TearDown() override {
    hostFacts() = saved_host;
    ip::bundleTable = saved_table;
    imagePipelineOps() = saved_ops;
    downloadSettings() = DownloadSettings{};
    huggingFaceModelDownloadBaseURL() = "https://huggingface.co";
  }
  errs::Result<ActionResult> run(std::string_view action, std::string model = "images/small",
                                 ProgressReporter report = nullptr) {
    ActionOptions o;
    o.Model = std::move(model);
    o.ReportProgress = std::move(report);
    return executor->Execute(ctx::background(), service, action, o);
  }
  std::string file(size_t i) const { return bundle.Path(cache.path()) + "/" + bundle.Artifacts[i].RelativePath(); }
  std::vector<std::string> root_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ip::Root(cache.path()))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  HostFacts saved_host;
  std::function<std::vector<ip::Bundle>()> saved_table;
  ImagePipelineOps saved_ops = imagePipelineOps();
  ip::Bundle bundle;
  FakeHub hub;
  halyx::testing::FakeImageEngine engine;
  halyx::testing::TempDir cache{"halyx-images"};
  std::shared_ptr<LocalActionExecutor> executor =
      NewLocalActionExecutorWithOptions(nullptr, LocalActionExecutorOptions{cache.path(), ""});
  domain::Service service;
};

TEST_F(ImageActionsTest, PullInstallsTheVerifiedBundleAndAnIntactOneIsNotFetchedAgain) {
  std::vector<int> percents;
  json::object last;
  auto r = run("pull", "images/small", [&](int p, const json::object& details) -> errs::Status {
    percents.push_back(p);
    last = details;
    return {};
  });
  ASSERT_TRUE(r) << failure(r);
  ASSERT_TRUE(r->Model.has_value());
  EXPECT_EQ(r->Model->ID, "images/small");
  EXPECT_EQ(r->Model->EndpointFamilies, std::vector<std::string>{"openai.images"});
  const auto& md = r->Model->Metadata;
  EXPECT_EQ(md.size(), 14u);
  EXPECT_EQ(md.at("imageOperations"), (json::array{"generate", "edit"}));
  EXPECT_EQ(md.at("imageBundle"), "small-v1");
  EXPECT_EQ(md.at("modelSizeBytes").as_int64(), bundle.DownloadBytes());
  EXPECT_EQ(md.at("imageLimits").as_object().at("maxImages").as_int64(), 4);
  EXPECT_TRUE(r->Provider.has_value());
  EXPECT_FALSE(r->PruneMissingManagedModels);
  ASSERT_FALSE(percents.empty());
  EXPECT_GE(percents.front(), 5);
  EXPECT_EQ(percents.back(), 90);
  EXPECT_EQ(last.at("totalBytes").as_int64(), bundle.DownloadBytes());
  EXPECT_EQ(last.at("serviceId"), "images");
  EXPECT_EQ(halyx::testing::read_file(file(2)), content_of(2));
  EXPECT_EQ(root_entries(), std::vector<std::string>{"small-v1"});
  // Folders and files of a bundle are private to the service.
  struct stat st{};
  ASSERT_EQ(::stat(bundle.Path(cache.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const size_t fetched = hub.file_requests().size();
  auto again = run("pull");
  ASSERT_TRUE(again) << failure(again);
  EXPECT_TRUE(again->Model.has_value());
  EXPECT_EQ(hub.file_requests().size(), fetched);
}

TEST_F(ImageActionsTest, PullWithACorruptedThirdFileKeepsThePreviousCopyAndNoStagingFolder) {
  // A previous copy, damaged in its first file (same size), so the pull repairs it.
  for (size_t i = 0; i < kFiles.size(); ++i) halyx::testing::write_file(file(i), content_of(i));
  std::string damaged = content_of(0);
  damaged[0] = 'F';
  halyx::testing::write_file(file(0), damaged);
  // The Hub serves another third file of the same size.
  std::string corrupted = content_of(2);
  corrupted.back() = '!';
  hub.add_file("owner/small", kFiles[2].second, FakeHub::File{.content = corrupted});

  auto r = run("pull");
  EXPECT_EQ(failure(r), "MODEL_ACTION_UNSUPPORTED: An image model component did not pass verification.");
  EXPECT_EQ(halyx::testing::read_file(file(0)), damaged);
  EXPECT_EQ(halyx::testing::read_file(file(2)), content_of(2));
  EXPECT_EQ(root_entries(), std::vector<std::string>{"small-v1"});

  // With the Hub's file right again the repair replaces the previous copy.
  hub.add_file("owner/small", kFiles[2].second, FakeHub::File{.content = content_of(2)});
  auto repaired = run("pull");
  ASSERT_TRUE(repaired) << failure(repaired);
  EXPECT_EQ(halyx::testing::read_file(file(0)), content_of(0));
  EXPECT_EQ(root_entries(), std::vector<std::string>{"small-v1"});
}

TEST_F(ImageActionsTest, PullRefusals) {
  // The bundle's name taken by a regular file: left in place.
  halyx::testing::write_file(bundle.Path(cache.path()), "not a folder");
  EXPECT_EQ(failure(run("pull")), "MODEL_ACTION_UNSUPPORTED: Image model storage is not a managed directory.");
  EXPECT_EQ(halyx::testing::read_file(bundle.Path(cache.path())), "not a folder");
  fs::remove(bundle.Path(cache.path()));

  imagePipelineOps().CheckSpace = [](std::string_view, int64_t) -> errs::Status { return errs::fail("no room"); };
  EXPECT_EQ(failure(run("pull")), "INSUFFICIENT_DISK_SPACE: Not enough storage is available for this image model.");
  imagePipelineOps() = saved_ops;

  // A damaged bundle of a running engine is not repaired under it.
  halyx::testing::write_file(file(0), "x");
  service.State = std::string(domain::ServiceStateRunning);
  EXPECT_EQ(failure(run("pull")), "MODEL_ACTION_UNSUPPORTED: Stop local images before repairing its model.");
  EXPECT_TRUE(hub.file_requests().empty());
}

TEST_F(ImageActionsTest, ChecksComeInOrder) {
  struct Case {
    std::string name, service_id, action, model, source, file;
    bool no_cache;
    std::string want;
  } cases[] = {
      {"other service", "images2", "pull", "images/small", "", "", false,
       "Image bundles belong to the managed image runtime."},
      {"no cache", "images", "pull", "images/small", "", "", true, "Managed model storage is not configured."},
      {"unknown bundle", "images", "pull", "images/other", "", "", false, "Choose a supported image model bundle."},
      {"case differs", "images", "delete", "images/SMALL", "", "", false, "Choose a supported image model bundle."},
      {"local source", "images", "pull", "images/small", "local_file", "", false,
       "Image models use their complete, verified bundle."},
      {"one file", "images", "pull", "images/small", "huggingface", "dm.gguf", false,
       "Image models use their complete, verified bundle."},
      {"load", "images", "load", "images/small", "", "", false, "This image model action is not supported."},
  };
  for (const auto& c : cases) {
    domain::Service s = service;
    s.ID = c.service_id;
    auto ex = c.no_cache ? NewLocalActionExecutorWithOptions(nullptr, {}) : executor;
    ActionOptions o;
    o.Model = c.model;
    o.Source = c.source;
    o.File = c.file;
    EXPECT_EQ(failure(ex->Execute(ctx::background(), s, c.action, o)), "MODEL_ACTION_UNSUPPORTED: " + c.want)
        << c.name;
  }
  hostFacts() = HostFacts{"linux", "amd64", [] { return std::string(); }};
  EXPECT_EQ(failure(run("sync")),
            "MODEL_ACTION_UNSUPPORTED: Local images require macOS 26 or later on Apple Silicon.");
}

TEST_F(ImageActionsTest, DeleteReleasesTheRunningEngineFirst) {
  EXPECT_EQ(failure(run("delete")), "MODEL_ACTION_UNSUPPORTED: Image model storage is unavailable.");
  fs::create_directories(ip::Root(cache.path()));
  auto never_pulled = run("delete");
  ASSERT_TRUE(never_pulled) << failure(never_pulled);
  EXPECT_EQ(never_pulled->DeleteModelID, "images/small");
  EXPECT_TRUE(engine.requests().empty());

  for (size_t i = 0; i < kFiles.size(); ++i) halyx::testing::write_file(file(i), content_of(i));
  service.State = std::string(domain::ServiceStateRunning);
  // The engine holds this bundle and refuses to let it go: nothing removed.
  engine.set_loaded("ready", "", {{"diffusion_model", "/x/small-v1/diffusion_models/dm.gguf"}});
  engine.set_unload_status(409);
  EXPECT_EQ(failure(run("delete")),
            "MODEL_ACTION_UNSUPPORTED: Local images is using this model. Try again when it finishes, or stop local "
            "images first.");
  EXPECT_TRUE(exists(file(0)));
  engine.set_loaded("loading", "", {});
  EXPECT_EQ(failure(run("delete")),
            "MODEL_ACTION_UNSUPPORTED: Local images is using this model. Try again when it finishes, or stop local "
            "images first.");

  engine.set_loaded("ready", "", {{"diffusion_model", "/x/small-v1/diffusion_models/dm.gguf"}});
  engine.set_unload_status(200);
  auto deleted = run("delete");
  ASSERT_TRUE(deleted) << failure(deleted);
  EXPECT_FALSE(exists(bundle.Path(cache.path())));
  std::vector<std::string> calls;
  for (const auto& r : engine.requests()) calls.push_back(r.method + " " + r.path + " " + r.body);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"GET /sdcpp/v1/models/status ", "POST /sdcpp/v1/models/unload {}",
                                      "POST /sdcpp/v1/models/refresh "}));
}

TEST_F(ImageActionsTest, EngineAddressesOffTheLoopbackAreRefusedWithoutARequest) {
  fs::create_directories(ip::Root(cache.path()));
  service.State = std::string(domain::ServiceStateRunning);
  const std::string port = engine.base_url().substr(engine.base_url().rfind(':'));
  for (const std::string base : {"https://127.0.0.1" + port, "http://user:pw@127.0.0.1" + port,
                                 "http://10.0.0.1" + port, "http://127.0.0.2" + port}) {
    service.BaseURL = base;
    EXPECT_EQ(failure(run("delete")),
              "MODEL_ACTION_UNSUPPORTED: Local images is using this model. Try again when it finishes, or stop local "
              "images first.")
        << base;
  }
  EXPECT_TRUE(engine.requests().empty());
  service.BaseURL = "http://127.0.0.1" + port + "/v1";
  engine.set_loaded("empty", "", {});
  EXPECT_TRUE(run("delete"));
  EXPECT_EQ(engine.count("GET", "/sdcpp/v1/models/status"), 1u);
}

TEST_F(ImageActionsTest, SyncListsOnlyIntactBundlesAndAsksForPruning) {
  auto empty = run("sync", "");
  ASSERT_TRUE(empty) << failure(empty);
  EXPECT_TRUE(empty->Models.empty());
  EXPECT_TRUE(empty->PruneMissingManagedModels);

  for (size_t i = 0; i < kFiles.size(); ++i) halyx::testing::write_file(file(i), content_of(i));
  auto intact = run("sync", "");
  ASSERT_TRUE(intact) << failure(intact);
  EXPECT_EQ(ids(intact->Models), std::vector<std::string>{"images/small"});
  std::string other = content_of(1);
  other[0] = 'X';
  halyx::testing::write_file(file(1), other);
  auto damaged = run("sync", "");
  ASSERT_TRUE(damaged) << failure(damaged);
  EXPECT_TRUE(damaged->Models.empty());
}

TEST_F(ImageActionsTest, APullRunsAsAJob) {
  halyx::testing::TempDir dir;
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto runner = NewActionRunner(ctx::background(), state, executor, nullptr);
  ASSERT_TRUE(run_model_job(*runner, *state, service, "job-1", "pull", "images/small", "images/small"));
  auto job = state->FindJob(ctx::background(), "job-1");
  ASSERT_TRUE(job && job->has_value());
  EXPECT_EQ((*job)->State, "succeeded");
  auto model = state->FindModel(ctx::background(), "images/small");
  ASSERT_TRUE(model && model->has_value());
  EXPECT_EQ((*model)->Metadata.at("modelRuntimeKind"), "images");
  runner->Close();
  (void)state->Close();
}

}  // namespace
}  // namespace halyx::modelactions
