#include <thread>

#include <gtest/gtest.h>

#include "internal/controlapi/fixture_test.h"
#include "internal/controlapi/recording_starter_test.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::controlapi {
namespace {

namespace json = boost::json;

// Every runtime's descriptor names the platform and a pid.
std::shared_ptr<RuntimeCatalogue> seven_runtimes() {
  return std::make_shared<testing::SevenRuntimeCatalogue>(json::object{{"platform", "linux"}, {"pid", 1}});
}

// Reports every service stopped.
class StoppedProber : public ServiceStatusProber {
 public:
  domain::Service ProbeService(const ctx::Context&, const domain::Service& s) override {
    domain::Service out = s;
    out.State = "stopped";
    out.Metadata["probe"] = "x";
    return out;
  }
  std::vector<domain::Service> ProbeServices(const ctx::Context& c, const std::vector<domain::Service>& list) override {
    calls++;
    std::vector<domain::Service> out;
    for (const auto& s : list) out.push_back(ProbeService(c, s));
    return out;
  }
  std::atomic<int> calls{0};
};

class FakeWorkers : public ModelWorkerControl {
 public:
  errs::Result<std::function<void()>> Hold(const ctx::Context&, std::string_view) override {
    holds++;
    return std::function<void()>([this] { releases++; });
  }
  bool ClusterNeedsUnload() override { return false; }
  errs::Status UnloadAllClusterModels(const ctx::Context&) override { return {}; }
  errs::Result<std::vector<std::string>> RunningWorkers(const ctx::Context&) override { return workers; }
  errs::Status StopWorker(const ctx::Context&, std::string_view) override {
    if (!stubborn) workers.clear();
    return {};
  }
  std::vector<std::string> workers;
  bool stubborn = false;
  int holds = 0, releases = 0;
};

class ControlServicesTest : public testing::ControlFixture {
 protected:
  void start_services(std::shared_ptr<ServiceStatusProber> prober = nullptr) {
    ControlDeps deps;
    deps.Catalogue = seven_runtimes();
    deps.ActionQueue = actionjobs::NewQueue(st);
    deps.Runtime = starter;
    deps.Status = std::move(prober);
    deps.Workers = workers;
    start(deps);
  }
  void put_installed(const std::string& id, const std::string& state = "stopped", const std::string& base = "") {
    domain::Service s;
    s.ID = id;
    s.Name = id;
    s.Kind = id;
    s.State = state;
    s.BaseURL = base;
    s.Managed = true;
    s.Enabled = true;
    s.Metadata = json::object{{"runtimeInstall", {{"strategy", "managed"}, {"executable", id}, {"runtimeVersion", "1"}}},
                              {"pid", 42}};
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }
  std::shared_ptr<testing::RecordingStarter> starter = std::make_shared<testing::RecordingStarter>();
  std::shared_ptr<FakeWorkers> workers = std::make_shared<FakeWorkers>();
};

TEST_F(ControlServicesTest, ListAndReadViews) {
  domain::Service extra;
  extra.ID = "zz-extra";
  extra.Name = "Z";
  extra.Kind = "openai-compatible-local";
  extra.State = "running";
  extra.Metadata = json::object{{"pid", 3}, {"managedBy", "other"}, {"platform", "linux"}};
  ASSERT_TRUE(st->PutService(ctx::background(), extra).has_value());
  extra.ID = "aa-extra";
  ASSERT_TRUE(st->PutService(ctx::background(), extra).has_value());
  domain::Service cluster;
  cluster.ID = "cluster";
  cluster.State = "running";
  cluster.BaseURL = "http://10.0.0.2:39491";
  ASSERT_TRUE(st->PutService(ctx::background(), cluster).has_value());
  auto prober = std::make_shared<StoppedProber>();
  start_services(prober);

  auto list = call("GET", "/v1/services");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value listed = list.json();
  const auto& data = listed.at("data").as_array();
  std::vector<std::string> ids;
  for (const auto& s : data) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama", "llamacpp", "mlx", "cliproxy", "foundationmodels", "cluster",
                                           "images", "aa-extra", "zz-extra"}));
  EXPECT_EQ(prober->calls, 1);
  EXPECT_FALSE(data[5].as_object().contains("baseUrl"));
  EXPECT_EQ(data[0].at("metadata"), (json::value{{"platform", "linux"}}));
  EXPECT_EQ(data[8].at("metadata"), (json::value{{"platform", "linux"}}));

  auto one = call("GET", "/v1/services/cluster");
  EXPECT_EQ(one.status, 200);
  EXPECT_FALSE(one.json().as_object().contains("baseUrl"));
  EXPECT_EQ(call("GET", "/v1/services/" + std::string(128, 'a')).status, 404);
  auto long_id = call("GET", "/v1/services/" + std::string(129, 'a'));
  EXPECT_EQ(long_id.status, 400);
  EXPECT_EQ(long_id.json().at("error").at("details").at("serviceId"), json::value(std::string(129, 'a')));
  EXPECT_EQ(call("GET", "/v1/services/a%2Fb").status, 400);

  // No runtime directory: diagnostics skip versions, the versions route fails.
  auto diag = call("GET", "/v1/services/ollama/diagnostics");
  ASSERT_EQ(diag.status, 200) << diag.body;
  EXPECT_FALSE(diag.json().as_object().contains("managedVersions"));
  EXPECT_EQ(diag.json().at("actions").as_array().size(), 9u);
  EXPECT_FALSE(call("GET", "/v1/services/cluster/diagnostics").json().as_object().contains("baseUrl"));
  auto versions = call("GET", "/v1/services/ollama/versions");
  EXPECT_EQ(versions.status, 500);
  EXPECT_EQ(versions.json().at("error").at("code"), "RUNTIME_INVENTORY_UNAVAILABLE");
  EXPECT_EQ(call("GET", "/v1/services/cluster/versions").body, "{\"data\":[]}\n");
  EXPECT_EQ(call("GET", "/v1/services/ollama/update?refresh=true").json().at("status"), "disabled");
  // Both documents keep their records' member order, not byte order.
  EXPECT_TRUE(diag.body.starts_with(R"({"serviceId":"ollama","name":)")) << diag.body;
  EXPECT_NE(diag.body.find(R"("managed":true,"cataloged":true,"defaultPort":)"), std::string::npos) << diag.body;
  EXPECT_EQ(call("GET", "/v1/services/ollama/update").body,
            R"({"object":"quav.halyx.runtime_update","serviceId":"ollama","status":"disabled",)"
            R"("updateAvailable":false,"installAvailable":false})"
            "\n");
}

TEST_F(ControlServicesTest, InstallConflictAndAudit) {
  start_services();
  EXPECT_EQ(call("POST", "/v1/services/ollama/actions", R"({"action":"start"})").json().at("error").at("message"),
            "Install the Halyx-managed runtime before running this service action.");
  auto first = call("POST", "/v1/services/ollama/actions", R"({"action":"install","backend":"CUDA"})");
  ASSERT_EQ(first.status, 202) << first.body;
  auto job = first.json();
  EXPECT_EQ(job.at("kind"), "runtime.install");
  EXPECT_EQ(job.at("state"), "queued");
  EXPECT_EQ(job.at("progress"), 0);
  EXPECT_EQ(job.at("metadata").at("port"), 39434);
  EXPECT_EQ(job.at("metadata").at("backend"), "cuda");
  ASSERT_EQ(starter->started.size(), 1u);
  EXPECT_EQ(starter->started[0].Service.BaseURL, "http://127.0.0.1:39434");

  auto second = call("POST", "/v1/services/ollama/actions", R"({"action":"install"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json().at("error").at("details"),
            (json::value{{"jobId", job.at("id")}, {"kind", "runtime.install"}, {"state", "queued"}, {"serviceId", "ollama"}}));
  EXPECT_EQ(audit_count("job.queued"), 1);
}

TEST_F(ControlServicesTest, ConcurrentInstallsAcceptExactlyOne) {
  start_services();
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] { statuses[i] = call("POST", "/v1/services/llamacpp/actions", R"({"action":"install"})").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
}

TEST_F(ControlServicesTest, ActionRefusals) {
  start_services();
  put_installed("llamacpp");
  std::string src16 = R"({"grant":"g","baseUrls":[)";
  for (int i = 0; i < 16; i++) src16 += std::string(i ? "," : "") + "\"http://192.168.1." + std::to_string(i + 1) + ":8080\"";
  std::string src17 = src16 + R"(,"http://10.0.0.1"]})";
  src16 += "]}";
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"cluster", "not json", 404, "Service was not found."},
      {"unknown", "{}", 404, "Service was not found."},
      {"ollama", R"({"action":"START"})", 400, "Service action is not supported."},
      {"ollama", R"({"action":"install","force":true})", 400, "Request body must be a valid service action object."},
      {"ollama", R"({"action":"install","port":1.5})", 400, "Request body must be a valid service action object."},
      {"ollama", R"({"action":"start","port":40000})", 400, "Runtime service uses a fixed Halyx-managed port."},
      {"ollama", R"({"action":"stop","port":1})", 400, "Service action port is only supported for install, start, restart, and update."},
      {"ollama", R"({"action":"install","port":70000})", 400, "Service action port must be between 1 and 65535 when provided."},
      {"ollama", R"({"action":"install","port":-1})", 400, "Service action port must be between 1 and 65535 when provided."},
      {"llamacpp", R"({"action":"rollback"})", 400, "runtimeVersion is required for rollback service actions"},
      {"llamacpp", R"({"action":"rollback","runtimeVersion":"../x"})", 400, "runtimeVersion must be a single path segment"},
      {"llamacpp", R"({"action":"stop","runtimeVersion":"1"})", 400, "runtimeVersion is only supported for install, update, and rollback service actions"},
      {"llamacpp", R"({"action":"start","backend":"cpu"})", 400, "backend is only supported for install and update service actions"},
      {"ollama", R"({"action":"install","backend":"tpu"})", 400, "backend must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl"},
      {"llamacpp", R"({"action":"start","artifactSource":{"grant":"g","baseUrls":["http://10.0.0.1"]}})", 400, "artifactSource is only supported for install and update actions."},
      {"ollama", R"({"action":"install","artifactSource":)" + src17 + "}", 400, "artifactSource needs a grant and one to 16 source addresses."},
      {"ollama", R"({"action":"install","artifactSource":{"grant":"g","baseUrls":["https://example.com"]}})", 400, "artifactSource addresses must be private-network HTTP origins."},
      {"ollama", R"({"action":"install","metadata":{"a":1}})", 400, "service action metadata field is not supported"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/services/" + c.path + "/actions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json().at("error").at("message"), json::value(c.message)) << c.body;
  }
  EXPECT_EQ(audit_count("job.queued"), 0);
  EXPECT_TRUE(st->ListJobs(ctx::background())->empty());
  EXPECT_FALSE(st->FindService(ctx::background(), "ollama")->has_value());
  auto ok = call("POST", "/v1/services/ollama/actions", R"({"action":"install","artifactSource":)" + src16 + "}");
  EXPECT_EQ(ok.status, 202) << ok.body;
}

TEST_F(ControlServicesTest, NodeControllersGetSafeDefaultsOnly) {
  start_services();
  std::string node = role_token("node-1", "node");
  auto post = [&](const std::string& path, const std::string& body) {
    return call("POST", path, body, node);
  };
  for (std::string body : {R"({"action":"restart"})", R"({"action":"start","port":39434})",
                           R"({"action":"install","backend":"cpu"})"}) {
    EXPECT_EQ(post("/v1/inference-node/services/ollama/actions", body).status, 403) << body;
  }
  auto ok = post("/v1/inference-node/services/ollama/actions", R"({"action":"install"})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  auto stored = st->FindJob(ctx::background(), std::string(ok.json().at("id").as_string()));
  EXPECT_EQ((*stored)->Metadata.at("nodeControllerTokenId"), "node-1");
  EXPECT_FALSE(ok.json().at("metadata").as_object().contains("nodeControllerTokenId"));
  // The admin path is not restricted.
  EXPECT_EQ(call("POST", "/v1/services/llamacpp/actions", R"({"action":"install","backend":"cpu"})").status, 202);
}

TEST_F(ControlServicesTest, StartOfAStaleRunningRecordAndSafeStop) {
  start_services(std::make_shared<StoppedProber>());
  put_installed("ollama", "running", "http://127.0.0.1:1234");
  auto ok = call("POST", "/v1/services/ollama/actions", R"({"action":"start"})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  auto stored = st->FindService(ctx::background(), "ollama");
  EXPECT_EQ((*stored)->State, "stopped");
  EXPECT_FALSE((*stored)->Metadata.contains("pid"));
  EXPECT_EQ((*stored)->Metadata.at("managedBy"), "quav-halyx");
  EXPECT_EQ((*stored)->BaseURL, "http://127.0.0.1:39434");

  put_installed("mlx");
  workers->workers = {"w1"};
  workers->stubborn = true;
  auto stuck = call("POST", "/v1/services/mlx/actions", R"({"action":"update"})");
  EXPECT_EQ(stuck.status, 409);
  EXPECT_EQ(stuck.json().at("error").at("code"), "MODEL_WORKERS_RUNNING");
  EXPECT_EQ(workers->holds, workers->releases);
  workers->stubborn = false;
  EXPECT_EQ(call("POST", "/v1/services/mlx/actions", R"({"action":"update"})").status, 202);
}

// The update checker of the update route: counts cache clears and checks.
class CountingUpdateChecker : public RuntimeUpdateChecker {
 public:
  errs::Result<json::object> Check(const ctx::Context&, const domain::Service& s) override {
    checks++;
    if (fail) return errs::fail("release feed unreachable");
    return json::object{{"object", "quav.halyx.runtime_update"}, {"serviceId", s.ID}, {"status", "current"}};
  }
  bool OffersClearCache() const override { return true; }
  void ClearCache() override { clears++; }
  std::atomic<int> checks{0}, clears{0};
  std::atomic<bool> fail{false};
};

// Two installed versions of every runtime.
class TwoInstalledVersions : public RuntimeInventory {
 public:
  errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersionsForRuntime(const std::string&,
                                                                                        std::string_view id) override {
    return std::vector<ManagedRuntimeVersion>{{std::string(id), "1", "", "", false},
                                              {std::string(id), "2", "", "cpu", false}};
  }
};

// The store whose service reads fail while `fail` is set.
class ServiceReadFailingStore : public store::SQLiteStore {
 public:
  explicit ServiceReadFailingStore(store::SQLiteStore s) : store::SQLiteStore(std::move(s)) {}
  errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) override {
    if (fail) return errs::fail("database is locked");
    return store::SQLiteStore::FindService(c, id);
  }
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) override {
    if (fail) return errs::fail("database is locked");
    return store::SQLiteStore::ListServices(c);
  }
  std::atomic<bool> fail{false};
};

TEST_F(ControlServicesTest, UpdateRefreshVersionsAndStoreFailures) {
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
  ASSERT_TRUE(opened.has_value());
  auto flaky = std::make_shared<ServiceReadFailingStore>(std::move(*opened));
  auto checker = std::make_shared<CountingUpdateChecker>();
  ControlDeps deps;
  deps.Store = flaky;
  deps.Catalogue = seven_runtimes();
  deps.RuntimeUpdates = checker;
  deps.Inventory = std::make_shared<TwoInstalledVersions>();
  deps.RuntimeDir = dir.path() + "/runtime";
  start(deps);

  struct Refresh {
    std::string value;
    bool clears;
  } refreshes[] = {{"1", true},   {"t", true},      {"T", true},   {"true", true}, {"TRUE", true},
                   {"True", true}, {"%20true%20", true}, {"yes", false}, {"tRUE", false}, {"", false}};
  for (const auto& c : refreshes) {
    int before = checker->clears;
    auto r = call("GET", "/v1/services/ollama/update?refresh=" + c.value);
    EXPECT_EQ(r.status, 200) << c.value;
    EXPECT_EQ(r.json().at("status"), "current") << c.value;
    EXPECT_EQ(checker->clears - before, c.clears ? 1 : 0) << c.value;
  }
  checker->fail = true;
  auto failed = call("GET", "/v1/services/ollama/update");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json().at("error").at("message"), "Unable to check runtime update state.");

  // The installed version in the record's install state is the active one.
  put_installed("ollama");
  auto versions = call("GET", "/v1/services/ollama/versions");
  ASSERT_EQ(versions.status, 200) << versions.body;
  EXPECT_EQ(versions.body,
            R"({"data":[{"serviceId":"ollama","runtimeVersion":"1","active":true},)"
            R"({"serviceId":"ollama","runtimeVersion":"2","backend":"cpu","active":false}]})"
            "\n");
  auto diag = call("GET", "/v1/services/ollama/diagnostics");
  ASSERT_EQ(diag.status, 200) << diag.body;
  EXPECT_EQ(diag.json().at("managedVersions").as_array().size(), 2u);

  // A failing store is a 500, never a 404.
  flaky->fail = true;
  for (std::string path : {"/v1/services/ollama", "/v1/services/ollama/diagnostics", "/v1/services/ollama/update",
                           "/v1/services/ollama/versions"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.json().at("error").at("message"), "Unable to load service.") << path;
  }
  auto list = call("GET", "/v1/services");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.json().at("error").at("message"), "Unable to list services.");
  auto action = call("POST", "/v1/services/ollama/actions", R"({"action":"install"})");
  EXPECT_EQ(action.status, 500);
  EXPECT_EQ(action.json().at("error").at("message"), "Unable to load service.");
  flaky->fail = false;
  (void)flaky->Close();
}

}  // namespace
}  // namespace halyx::controlapi
