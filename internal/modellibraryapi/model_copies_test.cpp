// Model copies between two services on loopback: each machine has its own
// model cache, database and HTTP server with the model library routes; the
// target's copy jobs run the real executor against the source's routes.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/modelactions/executor.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/runtimes/seams.h"
#include "testing/ggufwriter/ggufwriter.h"

namespace halyx::modellibraryapi {
namespace model_copies_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using httpapi::testing::LiveServer;
using httpapi::testing::Reply;

const std::string kToken = "copy-service-secret";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs each accepted copy job on a thread of its own with the real
// executor, and keeps its outcome for the test to wait on.
class JobRunner : public modelactions::ModelActionStarter {
 public:
  explicit JobRunner(std::shared_ptr<modelactions::LocalActionExecutor> executor) : executor_(std::move(executor)) {}
  ~JobRunner() override { threads_.clear(); }
  void Start(const modelactions::ActionRequest& request) override {
    auto promise = std::make_shared<std::promise<errs::Result<modelactions::ActionResult>>>();
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(promise->get_future().share());
      requests_.push_back(request);
    }
    threads_.emplace_back([this, request, promise] {
      modelactions::ActionOptions options;
      options.Model = request.Model;
      options.ModelID = request.ModelID;
      options.Source = request.Source;
      options.Copy = request.Copy;
      options.ReportProgress = [this](int progress, const json::object&) -> errs::Status {
        std::lock_guard lock(mu_);
        progress_.push_back(progress);
        return {};
      };
      promise->set_value(executor_->Execute(ctx::background(), request.Service, request.Action, options));
    });
  }
  // The outcome of the n-th job, waited for at most a minute.
  errs::Result<modelactions::ActionResult> outcome(size_t n) {
    std::shared_future<errs::Result<modelactions::ActionResult>> f;
    {
      std::lock_guard lock(mu_);
      if (n >= outcomes_.size()) return errs::fail(errs::New("no such job"));
      f = outcomes_[n];
    }
    if (f.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return errs::fail(errs::New("timed out"));
    return f.get();
  }
  std::vector<modelactions::ActionRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<int> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  std::shared_ptr<modelactions::LocalActionExecutor> executor_;
  std::mutex mu_;
  std::vector<std::shared_future<errs::Result<modelactions::ActionResult>>> outcomes_;
  std::vector<modelactions::ActionRequest> requests_;
  std::vector<int> progress_;
  std::vector<std::jthread> threads_;
};

// One machine running the service: cache, store, server, executor.
struct Machine {
  explicit Machine(bool with_copier = true) {
    fs::create_directories(cache);
    executor->SetModelCacheDir(cache);
    domain::Service llama;
    llama.ID = "llamacpp";
    llama.Name = "llama.cpp";
    llama.Kind = "llamacpp";
    llama.Enabled = true;
    llama.Managed = true;
    llama.State = "running";
    llama.BaseURL = "http://127.0.0.1:1";
    llama.Metadata = {{"runtimeInstall", {{"strategy", "path"}, {"executable", "/usr/bin/x"}}}};
    EXPECT_TRUE(st->PutService(ctx::background(), llama));
    put_provider("llamacpp");
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, st);
    Deps deps;
    deps.Store = st;
    if (with_copier) deps.Copier = executor;
    deps.Runner = runner;
    deps.HostAddresses = [] { return std::vector<std::string>{"100.64.1.2", "10.0.0.5"}; };
    deps.BindHost = [] { return std::string("0.0.0.0"); };
    deps.BindPort = [this] { return live ? live->port() : 0; };
    deps.EnqueueJob = [this](const http::Request& r, const actionjobs::Target& target, std::string_view ignore,
                             const domain::Job& job) {
      return queue->Enqueue(r.context, target, ignore, [&](const ctx::Context&) {
        return server->writeWithAuditEvent(r, domain::AuditActionJobQueued, domain::AuditResourceJob, job.ID,
                                           actionjobs::JobAuditMetadata(job),
                                           [&](const ctx::Context& tc, store::Writer& tx) { return tx.PutJob(tc, job); });
      });
    };
    api = std::make_shared<ModelLibraryAPI>(std::move(deps));
    auto registered = server->registerRoutes("model library", routes(api));
    EXPECT_TRUE(registered.has_value());
    live = std::make_unique<LiveServer>(server->Handler());
  }
  ~Machine() {
    live.reset();
    (void)server->Close(ctx::background());
    (void)st->Close();
  }
  void put_provider(const std::string& id) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = "llamacpp";
    p.BaseURL = "http://127.0.0.1:1/v1";
    p.Enabled = true;
    auto put = st->PutProvider(ctx::background(), p);
    EXPECT_TRUE(put) << put.error().message();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(live->port()); }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  Reply with_grant(const std::string& target, const std::string& grant,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + grant);
    return live->send("GET", target, headers, "");
  }
  std::string models() const { return runtimes::LlamaCppDir(cache); }
  // The outcome of the n-th copy job, its job then marked done as the
  // runner would.
  errs::Result<modelactions::ActionResult> finish(size_t n) {
    auto outcome = runner->outcome(n);
    auto job = runner->requests().at(n).Job;
    job.State = outcome ? "succeeded" : "failed";
    job.Progress = 100;
    EXPECT_TRUE(st->PutJob(ctx::background(), job));
    return outcome;
  }

  httpapi::testing::TempDir dir;
  std::string cache = dir.path() + "/cache";
  std::shared_ptr<store::SQLiteStore> st = httpapi::testing::open_store(dir);
  std::shared_ptr<actionjobs::Queue> queue = std::make_shared<actionjobs::Queue>(st);
  std::shared_ptr<modelactions::LocalActionExecutor> executor =
      modelactions::NewLocalActionExecutorWithOptions(nullptr, {});
  std::shared_ptr<JobRunner> runner = std::make_shared<JobRunner>(executor);
  std::shared_ptr<httpapi::Server> server;
  std::shared_ptr<ModelLibraryAPI> api;
  std::unique_ptr<LiveServer> live;
};

// A source holding a llama.cpp model with its projector, and a target.
struct ModelCopies : ::testing::Test {
  void SetUp() override {
    halyx::testing::GGUFWriter gguf;
    gguf.str("general.architecture", "llama").str("general.name", "tiny");
    // Large enough for several reads, small enough for a test.
    model_bytes = gguf.bytes() + std::string(300000, 'w');
    halyx::testing::write_file(source.models() + "/org/model-Q4.gguf", model_bytes);
    halyx::testing::write_file(source.models() + "/org/mmproj-model-f16.gguf", std::string(5000, 'p'));
    domain::Model m;
    m.ID = "llamacpp/org/model-Q4.gguf";
    m.ProviderID = "llamacpp";
    m.Name = "tiny";
    m.IsLocal = true;
    m.Metadata = {{"managedBy", "quav-halyx"},
                  {"upstreamModelId", "org/model-Q4.gguf"},
                  {"sourceRepository", "org/tiny-GGUF"},
                  {"modelSource", "huggingface"}};
    auto put = source.st->PutModel(ctx::background(), m);
    ASSERT_TRUE(put) << put.error().message();
  }
  std::string offer() {
    auto reply = source.call("POST", "/v1/model-copies/offers", R"({"modelId":"llamacpp/org/model-Q4.gguf"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return std::string(reply.json().at("grant").as_string());
  }
  std::string copy_body(const std::vector<std::string>& bases, const std::string& grant, bool dry) {
    json::array urls;
    for (const auto& b : bases) urls.emplace_back(b);
    json::object body{{"source", {{"baseUrls", urls}, {"grant", grant}, {"name", " studio "}}}};
    if (dry) body["dryRun"] = true;
    return json::serialize(body);
  }

  Machine source;
  Machine target;
  std::string model_bytes;
};

TEST_F(ModelCopies, OfferServesPlanFilesAndDigestsToTheGrantOnly) {
  auto reply = source.call("POST", "/v1/model-copies/offers", R"({"modelId":"llamacpp/org/model-Q4.gguf"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = reply.json().as_object();
  EXPECT_EQ(doc.at("object"), "quav.halyx.model_copy_offer");
  EXPECT_EQ(doc.at("serviceKind"), "llamacpp");
  EXPECT_EQ(doc.at("fileCount"), 2);
  EXPECT_EQ(doc.at("totalBytes").as_int64(), static_cast<int64_t>(model_bytes.size() + 5000));
  EXPECT_EQ(doc.at("hostCandidates"), (json::array{"10.0.0.5", "100.64.1.2"}));
  EXPECT_EQ(doc.at("listensBeyondLoopback"), true);
  EXPECT_EQ(doc.at("port"), source.live->port());
  EXPECT_EQ(reply.header.get("Cache-Control"), "no-store");
  const std::string grant(doc.at("grant").as_string());
  ASSERT_TRUE(grant.starts_with("quav_halyx_mcg_"));

  // Only "Bearer " exactly carries the grant.
  for (const auto& auth : {"bearer " + grant, grant, std::string("Bearer nope")}) {
    auto r = source.live->send("GET", "/v1/model-copies/offers/plan", {{"Authorization", auth}}, "");
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.json().at("error").at("message"), "The model copy grant is invalid or expired.");
  }
  auto plan = source.with_grant("/v1/model-copies/offers/plan", grant);
  ASSERT_EQ(plan.status, 200);
  EXPECT_EQ(plan.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(plan.json().at("files").as_array().back().at("path"), "org/model-Q4.gguf");

  const std::string file = "/v1/model-copies/offers/files?path=org%2Fmodel-Q4.gguf";
  auto whole = source.with_grant(file, grant);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, model_bytes);
  const std::string etag = whole.header.get("ETag");
  EXPECT_EQ(etag.size(), 2 + 16 + 1 + std::to_string(model_bytes.size()).size() + 1 + 19) << etag;
  auto part = source.with_grant(file, grant, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, model_bytes.substr(0, 100));
  EXPECT_EQ(part.header.get("Content-Range"), "bytes 0-99/" + std::to_string(model_bytes.size()));
  EXPECT_EQ(source.with_grant(file, grant, {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(source.with_grant(file, grant, {{"Range", "bytes=999999999-"}}).status, 416);
  auto two = source.with_grant(file, grant, {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header.get("Content-Type").starts_with("multipart/byteranges; boundary="));

  auto digest = source.with_grant("/v1/model-copies/offers/digest?path=org%2Fmodel-Q4.gguf", grant);
  ASSERT_EQ(digest.status, 200);
  EXPECT_EQ(digest.json().at("digest").as_string(),
            *modelcopy::CopyFileDigest(ctx::background(), source.models() + "/org/model-Q4.gguf"));
  EXPECT_EQ(source.api->copyDigestCacheSize(), 1u);

  for (const auto& path : {"", "?path=org%2Fother.gguf"}) {
    auto r = source.with_grant(std::string("/v1/model-copies/offers/files") + path, grant);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json().at("error").at("message"), "The file is not part of this model copy.");
  }
  // Touched: same size, a new time.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((source.models() + "/org/model-Q4.gguf").c_str(), times), 0);
  for (const auto& route : {file, std::string("/v1/model-copies/offers/digest?path=org%2Fmodel-Q4.gguf")}) {
    auto r = source.with_grant(route, grant);
    EXPECT_EQ(r.status, 410) << route;
    EXPECT_EQ(r.json().at("error").at("code"), "WEIGHT_FILE_NOT_FOUND");
  }
  // A new offer tags the changed file anew.
  const std::string grant2 = offer();
  EXPECT_NE(source.with_grant(file, grant2).header.get("ETag"), etag);
}

TEST_F(ModelCopies, OfferRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  domain::Model foreign;
  foreign.ID = "elsewhere/m";
  foreign.ProviderID = "elsewhere";
  source.put_provider("elsewhere");
  auto put = source.st->PutModel(ctx::background(), foreign);
  ASSERT_TRUE(put) << put.error().message();
  const std::vector<Case> cases = {
      {R"({"modelId":"llamacpp/org/model-Q4.gguf","x":1})", 400, "INVALID_JSON"},
      {R"({"modelId":" llamacpp/x"})", 400, "INVALID_REQUEST"},
      {R"({"modelId":"llamacpp/none.gguf"})", 404, "MODEL_NOT_FOUND"},
      {R"({"modelId":"elsewhere/m"})", 409, "MODEL_COPY_REFUSED"},
  };
  for (const auto& c : cases) {
    auto r = source.call("POST", "/v1/model-copies/offers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(r.json().at("error").at("code").as_string(), c.code) << c.body;
  }
  Machine bare(false);
  EXPECT_EQ(bare.call("POST", "/v1/model-copies/offers", R"({"modelId":"a/b"})").status, 503);
  EXPECT_EQ(bare.call("POST", "/v1/model-copies", copy_body({"http://x"}, "g", false)).status, 503);
  EXPECT_EQ(bare.with_grant("/v1/model-copies/offers/plan", "g").status, 401);
}

TEST_F(ModelCopies, CopyRequestBounds) {
  std::vector<std::string> seventeen(17, "http://127.0.0.1:1");
  const std::vector<std::string> bodies = {
      copy_body({}, "g", true),
      copy_body(seventeen, "g", true),
      copy_body({"http://127.0.0.1:1"}, "   ", true),
      json::serialize(json::object{
          {"source", {{"baseUrls", {"http://127.0.0.1:1"}}, {"grant", "g"}, {"name", std::string(65, 'n')}}}}),
  };
  for (const auto& b : bodies) {
    auto r = target.call("POST", "/v1/model-copies", b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.json().at("error").at("message"),
              "A model copy needs a grant, one to 16 source addresses, and a short source name.");
  }
  EXPECT_EQ(target.call("POST", "/v1/model-copies", R"({"source":{},"extra":1})").status, 400);
}

TEST_F(ModelCopies, UnreachableSourceIsAProblemOfTheDryRunAndARefusalOtherwise) {
  // A port with nothing behind it.
  auto closed = std::make_unique<LiveServer>([](http::ResponseWriter&, http::Request&) {});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed->port());
  closed.reset();
  auto dry = target.call("POST", "/v1/model-copies", copy_body({dead}, "quav_halyx_mcg_x", true));
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.json().at("ready"), false);
  EXPECT_EQ(dry.json().at("problem").at("reason"), "source_unreachable");
  EXPECT_EQ(dry.json().at("missingBytes"), 0);
  EXPECT_EQ(dry.json().at("alreadyPresent"), false);
  auto real = target.call("POST", "/v1/model-copies", copy_body({dead}, "quav_halyx_mcg_x", false));
  EXPECT_EQ(real.status, 409);
  EXPECT_EQ(real.json().at("error").at("details").at("reason"), "source_unreachable");
  auto wrong = target.call("POST", "/v1/model-copies", copy_body({source.base()}, "quav_halyx_mcg_x", false));
  EXPECT_EQ(wrong.json().at("error").at("details").at("reason"), "grant_invalid");
}

TEST_F(ModelCopies, CopiesBetweenTwoServicesAndReusesOrRepairsFiles) {
  const std::string grant = offer();
  // The first address is down: the second serves the plan.
  auto closed = std::make_unique<LiveServer>([](http::ResponseWriter&, http::Request&) {});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed->port());
  closed.reset();
  const std::vector<std::string> bases = {dead, source.base() + "/"};

  auto dry = target.call("POST", "/v1/model-copies", copy_body(bases, grant, true));
  ASSERT_EQ(dry.status, 200) << dry.body;
  const auto check = dry.json().as_object();
  EXPECT_EQ(check.at("ready"), true);
  EXPECT_EQ(check.at("serviceId"), "llamacpp");
  EXPECT_EQ(check.at("modelId"), "llamacpp/org/model-Q4.gguf");
  EXPECT_EQ(check.at("missingBytes"), check.at("totalBytes"));
  EXPECT_EQ(check.at("route"), "local");
  EXPECT_EQ(check.at("alreadyPresent"), false);

  auto queued = target.call("POST", "/v1/model-copies", copy_body(bases, grant, false));
  ASSERT_EQ(queued.status, 202) << queued.body;
  const auto job = queued.json().as_object();
  EXPECT_EQ(job.at("kind"), "model.pull");
  EXPECT_EQ(job.at("state"), "queued");
  EXPECT_EQ(job.at("metadata").at("modelSource"), "halyx_copy");
  EXPECT_EQ(job.at("metadata").at("copySourceName"), "studio");
  EXPECT_EQ(queued.body.find(grant), std::string::npos);
  auto events = target.st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().Action, "job.queued");

  auto first = target.finish(0);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->Model);
  EXPECT_EQ(first->Model->ID, "llamacpp/org/model-Q4.gguf");
  EXPECT_EQ(first->Model->Metadata.at("sourceRepository"), "org/tiny-GGUF");
  EXPECT_EQ(first->Details.at("copiedFileCount"), 2);
  EXPECT_EQ(first->Details.at("reusedFileCount"), 0);
  EXPECT_EQ(slurp(target.models() + "/org/model-Q4.gguf"), model_bytes);
  EXPECT_EQ(slurp(target.models() + "/org/mmproj-model-f16.gguf"), std::string(5000, 'p'));
  EXPECT_FALSE(fs::exists(target.models() + "/org/model-Q4.gguf.part"));
  for (int p : target.runner->progress()) {
    EXPECT_GE(p, 15);
    EXPECT_LE(p, 89);
  }

  // Everything in place: the job only verifies.
  auto again = target.call("POST", "/v1/model-copies", copy_body({source.base()}, grant, false));
  ASSERT_EQ(again.status, 202) << again.body;
  auto second = target.finish(1);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Details.at("copiedFileCount"), 0);
  EXPECT_EQ(second->Details.at("reusedFileCount"), 2);

  // A corrupted byte of the same size: found by its checksum, copied again.
  {
    std::fstream f(target.models() + "/org/mmproj-model-f16.gguf", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('X');
  }
  auto repair = target.call("POST", "/v1/model-copies", copy_body({source.base()}, grant, false));
  ASSERT_EQ(repair.status, 202) << repair.body;
  auto third = target.finish(2);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Details.at("copiedFileCount"), 1);
  EXPECT_EQ(third->Details.at("reusedFileCount"), 1);
  EXPECT_EQ(slurp(target.models() + "/org/mmproj-model-f16.gguf"), std::string(5000, 'p'));
}

TEST_F(ModelCopies, ATargetFileOfAnotherSizeIsAConflict) {
  const std::string grant = offer();
  halyx::testing::write_file(target.models() + "/org/model-Q4.gguf", "different");
  auto dry = target.call("POST", "/v1/model-copies", copy_body({source.base()}, grant, true));
  ASSERT_EQ(dry.status, 200);
  EXPECT_EQ(dry.json().at("problem").at("reason"), "file_conflict");
  EXPECT_EQ(dry.json().at("serviceId"), "llamacpp");
}

TEST_F(ModelCopies, RouteMovesToTheMorePreferredAddressOnceItAnswers) {
  const std::string grant = offer();
  std::atomic<bool> up{false};
  // A proxy of the source's plan route that is down until told otherwise.
  LiveServer preferred([&](http::ResponseWriter& w, http::Request& r) {
    if (!up.load()) {
      w.write_header(503);
      return;
    }
    auto reply = source.with_grant(r.target, grant);
    w.write_header(reply.status);
    (void)w.write(reply.body);
  });
  const std::string first = "http://127.0.0.1:" + std::to_string(preferred.port());
  auto& settings = modelactions::copyRouteSettings();
  const auto saved = settings;
  settings.RecheckInterval = std::chrono::milliseconds(0);
  modelactions::CopySource src{{first, source.base()}, grant, ""};
  auto fetched = modelactions::fetchCopyPlan(source.executor->client(), ctx::background(), src);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->BaseURL, source.base());
  modelactions::copyRoute route(source.executor->client(), src, fetched->BaseURL, timex::Time(), nullptr);
  std::vector<std::string> switches;
  route.setCallbacks([&](const std::string& from, const std::string& to) { switches.push_back(from + ">" + to); },
                     {});
  EXPECT_FALSE(route.best());
  EXPECT_EQ(route.refresh(ctx::background()), source.base());
  up = true;
  EXPECT_EQ(route.refresh(ctx::background()), first);
  EXPECT_TRUE(route.best());
  EXPECT_EQ(switches, (std::vector<std::string>{source.base() + ">" + first}));
  settings = saved;
}

TEST(ModelCopyAddresses, BaseURLsAreCleanedAndDeduplicated) {
  EXPECT_EQ(modelactions::cleanCopyBaseURLs({"HTTP://10.0.0.1:3939/", "http://10.0.0.1:3939", "ftp://x",
                                             "http://u@h", "http://h/path", "http://h?q", "http://h#f", " https://h "}),
            (std::vector<std::string>{"http://10.0.0.1:3939", "https://h"}));
  EXPECT_EQ(modelactions::copyRouteName("http://100.100.1.1:3939"), "tunnel");
  EXPECT_EQ(modelactions::copyRouteName("http://192.168.1.4:3939"), "network");
  EXPECT_TRUE(modelactions::copyBaseIsTunnel("http://100.64.0.1"));
  EXPECT_EQ(modelCopyHostCandidates({}), std::vector<std::string>{});
}

}  // namespace model_copies_test
}  // namespace halyx::modellibraryapi
