// The router model's status and "prepare_router": detection of the three
// runtimes, the jobs queued, and what a second request sees.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "internal/controlapi/recording_starter_test.h"
#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;

class RecordingModelStarter : public modelsapi::ModelActionStarter {
 public:
  void Start(const modelsapi::ModelActionRequest& request) override {
    std::lock_guard lock(mu);
    started.push_back(request);
  }
  std::mutex mu;
  std::vector<modelsapi::ModelActionRequest> started;
};

class RouterStatus : public RoutePackFixture {
 protected:
  void start_with_starters() {
    RoutePackDeps deps;
    deps.RuntimeStarter = runtimes;
    deps.ModelStarter = models;
    start(deps);
  }
  // An installed llama.cpp runtime, enabled, in the given state.
  void installed_llamacpp(const std::string& state) {
    domain::Service s;
    s.ID = s.Name = s.Kind = "llamacpp";
    s.Enabled = true;
    s.State = state;
    s.Metadata["runtimeInstall"] = json::object{{"strategy", "path"}, {"executable", "llama-server"}};
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }
  // The router model as the runner records it on llama.cpp.
  void router_model_on_llamacpp() {
    put_provider("llamacpp", "llamacpp");
    domain::Model m;
    m.ID = "llamacpp/smart-route-arch-router-q4_k_m.gguf";
    m.ProviderID = "llamacpp";
    m.IsLocal = true;
    m.Hidden = true;
    m.Metadata = json::object{{"serviceId", "llamacpp"}, {"managedBy", "quav-halyx"}};
    ASSERT_TRUE(st->PutModel(ctx::background(), m).has_value());
  }

  std::shared_ptr<controlapi::testing::RecordingStarter> runtimes = std::make_shared<controlapi::testing::RecordingStarter>();
  std::shared_ptr<RecordingModelStarter> models = std::make_shared<RecordingModelStarter>();
};

std::vector<std::string> statuses(const json::object& status) {
  std::vector<std::string> out;
  for (const auto& c : status.at("compatibleBackends").as_array()) {
    out.push_back(std::string(c.as_object().at("id").as_string()) + "=" +
                  std::string(c.as_object().at("status").as_string()));
  }
  return out;
}

TEST_F(RouterStatus, NothingInstalled) {
  start_with_starters();
  auto r = call("GET", "/v1/smart-route/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto status = r.json().as_object();
  EXPECT_EQ(status.at("routerModelStatus"), "missing");
  EXPECT_EQ(status.at("messageKey"), "smartRoute.status.noCompatibleRuntime");
  EXPECT_FALSE(status.contains("selectedBackend"));
  EXPECT_EQ(statuses(status),
            (std::vector<std::string>{"mlx=unsupported_platform", "llamacpp=needs_setup", "ollama=needs_setup"}));
  EXPECT_EQ(status.at("ruleFacts").as_array().size(), 15u);
  EXPECT_EQ(status.at("guardFacts").as_array().size(), 6u);

  auto prepare = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})");
  EXPECT_EQ(prepare.status, 409);
  EXPECT_EQ(prepare.json().as_object().at("error").as_object().at("code"), "SMART_ROUTE_NO_COMPATIBLE_RUNTIME");
}

TEST_F(RouterStatus, PrepareQueuesOnePullAndThenReportsIt) {
  installed_llamacpp("stopped");
  start_with_starters();
  auto first = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})");
  ASSERT_EQ(first.status, 202) << first.body;
  auto out = first.json().as_object();
  EXPECT_EQ(out.at("accepted"), true);
  EXPECT_EQ(out.at("routerModelStatus"), "downloading");
  EXPECT_EQ(out.at("selectedBackend"), "llamacpp");
  EXPECT_EQ(out.at("messageKey"), "smartRoute.prepare.queued");
  const auto& job = out.at("job").as_object();
  EXPECT_EQ(job.at("kind"), "model.pull");
  EXPECT_FALSE(job.at("metadata").as_object().contains("modelId"));
  ASSERT_EQ(models->started.size(), 1u);
  EXPECT_EQ(models->started[0].ModelID, "llamacpp/smart-route-arch-router-q4_k_m.gguf");
  EXPECT_EQ(models->started[0].Job.Metadata.at("modelPullKey"), "Arch-Router-1.5B-Q4_K_M.gguf");
  EXPECT_TRUE(models->started[0].EnsureRuntimeReady);
  EXPECT_TRUE(models->started[0].Hidden);
  EXPECT_TRUE(models->started[0].AdoptExistingTarget);

  auto second = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})");
  ASSERT_EQ(second.status, 200) << second.body;
  auto again = second.json().as_object();
  EXPECT_EQ(again.at("accepted"), false);
  EXPECT_EQ(again.at("messageKey"), "smartRoute.prepare.alreadyRunning");
  EXPECT_EQ(again.at("job").as_object().at("id"), job.at("id"));
  EXPECT_FALSE(again.at("job").as_object().at("metadata").as_object().contains("modelId"));
  EXPECT_EQ(models->started.size(), 1u);

  auto status = call("GET", "/v1/smart-route/status").json().as_object();
  EXPECT_EQ(status.at("routerModelStatus"), "downloading");
  EXPECT_EQ(status.at("messageKey"), "smartRoute.status.downloading");

  auto bad = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router","backend":"ollama"})");
  EXPECT_EQ(bad.status, 200);  // the active job answers before the backend is chosen
}

TEST_F(RouterStatus, PresentModelOnAStoppedRuntimeStartsTheRuntime) {
  installed_llamacpp("stopped");
  router_model_on_llamacpp();
  start_with_starters();
  auto wrong = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router","backend":"ollama"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json().as_object().at("error").as_object().at("details").as_object().at("backend"), "ollama");

  auto r = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json().as_object().at("job").as_object().at("kind"), "runtime.start");
  ASSERT_EQ(runtimes->started.size(), 1u);
  EXPECT_EQ(runtimes->started[0].Action, "start");
  EXPECT_EQ(runtimes->started[0].Service.BaseURL, "http://127.0.0.1:" + std::to_string(runtimes->started[0].Port));
  EXPECT_TRUE(models->started.empty());
}

TEST_F(RouterStatus, DetectionAndClassifierCorrection) {
  installed_llamacpp("running");
  router_model_on_llamacpp();
  {
    domain::Service s;
    s.ID = s.Name = s.Kind = "ollama";
    s.Enabled = true;
    s.State = "stopped";
    ASSERT_TRUE(st->PutService(ctx::background(), s).has_value());
  }
  start_with_starters();
  auto ready = call("GET", "/v1/smart-route/status").json().as_object();
  EXPECT_EQ(ready.at("routerModelStatus"), "ready");
  EXPECT_EQ(ready.at("selectedBackend"), "llamacpp");
  EXPECT_EQ(statuses(ready),
            (std::vector<std::string>{"mlx=unsupported_platform", "llamacpp=available", "ollama=needs_setup"}));
  EXPECT_EQ(call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})").json().as_object().at("messageKey"),
            "smartRoute.prepare.ready");

  // The classifier knows better: the runtime answers but the model fails.
  router_status = "failed";
  auto failed = call("GET", "/v1/smart-route/status").json().as_object();
  EXPECT_EQ(failed.at("routerModelStatus"), "failed");
  EXPECT_EQ(failed.at("messageKey"), "smartRoute.status.failed");
  auto restart = call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router"})");
  ASSERT_EQ(restart.status, 202) << restart.body;
  EXPECT_EQ(restart.json().as_object().at("job").as_object().at("kind"), "runtime.restart");

  EXPECT_EQ(call("POST", "/v1/smart-route/actions", R"({"action":"Prepare_router"})").status, 400);
  EXPECT_EQ(call("POST", "/v1/smart-route/actions", R"({"action":"prepare_router","x":1})").status, 400);
}

}  // namespace
}  // namespace halyx::routepackapi
