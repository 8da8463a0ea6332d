// The placement routes on a loopback server over a real store, with a
// planner, an applier and a benchmark runner that answer what a test sets.
#pragma once

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/httpapi/testutil_test.h"
#include "internal/placementapi/placement_api.h"

namespace halyx::placementapi::testing {

using namespace httpapi::testing;
using namespace std::chrono_literals;

inline const std::string kToken = "placement-secret";
inline const std::string kModel = "llamacpp/org/Model-7B.Q4_K_M.gguf";

class fakePlanner : public placement::Planner {
 public:
  errs::Result<domain::ModelPlacementPlan> Plan(const ctx::Context&,
                                                const domain::ModelPlacementProfile& profile) override {
    std::lock_guard lock(mu);
    planned.push_back(profile);
    if (err) return errs::fail(err);
    const bool applicable = canApply && std::ssize(planned) - planBase <= applicablePlans;
    domain::ModelPlacementPlan plan;
    plan.Object = std::string(domain::ModelPlacementPlanObject);
    plan.ModelID = profile.ModelID;
    plan.ProfileRevision = profile.Revision;
    plan.Goal = profile.Goal;
    plan.CanApply = applicable;
    plan.RequiredApprovals = approvals;
    return plan;
  }
  std::mutex mu;
  std::vector<domain::ModelPlacementProfile> planned;
  errs::Error err;
  bool canApply = true;
  // Plans after this many (counted from planBase) cannot be applied.
  int64_t applicablePlans = INT64_MAX;
  int64_t planBase = 0;
  std::vector<domain::PlacementPlanApproval> approvals;
};

// Applies by answering the configured state; with hold set, each call waits
// until release() (or the end of its context).
class fakeApplier : public placement::Applier {
 public:
  std::pair<placement::ApplyResult, errs::Error> Apply(const ctx::Context& c,
                                                       const placement::ApplyRequest& request) override {
    wait(c);
    std::lock_guard lock(mu);
    applied.push_back(request);
    return {placement::ApplyResult{.State = state, .RolledBack = rolledBack}, err};
  }
  std::pair<placement::ApplyResult, errs::Error> Rollback(const ctx::Context& c, std::string_view,
                                                          bool confirm) override {
    wait(c);
    std::lock_guard lock(mu);
    rollbackConfirms.push_back(confirm);
    return {placement::ApplyResult{.State = state, .RolledBack = true}, err};
  }
  // True once a call has started waiting, within 10 s.
  bool waitStarted() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started > 0; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int started = 0;
  domain::ModelPlacementState state{.Status = "active"};
  bool rolledBack = false;
  errs::Error err;
  std::vector<placement::ApplyRequest> applied;
  std::vector<bool> rollbackConfirms;

 private:
  void wait(const ctx::Context& c) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    while (hold && !c.done()) cv.wait_for(lock, 10ms);
  }
};

class fakeBenchmarks : public placement::BenchmarkRunner {
 public:
  std::pair<domain::ModelBenchmark, errs::Error> Run(const ctx::Context&,
                                                     const placement::BenchmarkRequest& request) override {
    std::lock_guard lock(mu);
    runs.push_back(request);
    domain::ModelBenchmark b;
    b.ID = "bench-run-1";
    b.Candidate = "all_gpu";
    b.CandidateCount = 3;
    return {b, err};
  }
  errs::Result<std::vector<domain::ModelBenchmark>> List(const ctx::Context&, std::string_view) override {
    if (listErr) return errs::fail(listErr);
    return history;
  }
  errs::Result<std::optional<placement::Recommendation>> Recommend(const ctx::Context&,
                                                                   std::string_view model_id) override {
    if (recommendErr) return errs::fail(recommendErr);
    if (!recommend) return std::nullopt;
    placement::Recommendation r;
    r.ModelID = std::string(model_id);
    r.BenchmarkID = "bench-best";
    return r;
  }
  std::mutex mu;
  std::vector<placement::BenchmarkRequest> runs;
  errs::Error err, listErr, recommendErr;
  std::vector<domain::ModelBenchmark> history;
  bool recommend = false;
};

class PlacementFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = open_store(dir);
    put_provider("llamacpp", "llamacpp", "http://127.0.0.1:8080");
    put_provider("openai", "openai", "https://api.example.com/v1");
    put_model(kModel, "llamacpp", true);
    put_model("openai/gpt-x", "openai", false);
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    api.reset();
  }
  // withPlanner etc. choose which of the seams the server has.
  void start(bool withPlanner = true, bool withApplier = true, bool withBenchmarks = true) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    Deps deps{.Store = raw, .ActionQueue = actionjobs::NewQueue(raw), .Jobs = registry, .Clock = clock};
    if (withPlanner) deps.Planner = planner;
    if (withApplier) deps.Applier = applier;
    if (withBenchmarks) deps.Benchmarks = benchmarks;
    api = std::make_shared<PlacementAPI>(*server, std::move(deps));
    auto registered = server->registerRoutes("placement", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void put_provider(const std::string& id, const std::string& kind, const std::string& url) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = kind;
    p.BaseURL = url;
    p.Enabled = true;
    auto st = raw->PutProvider(ctx::background(), p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  void put_model(const std::string& id, const std::string& provider, bool local) {
    domain::Model m;
    m.ID = id;
    m.ProviderID = provider;
    m.Name = id;
    m.IsLocal = local;
    auto st = raw->PutModel(ctx::background(), m);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}}, body);
  }
  domain::Job job(const std::string& id) {
    auto j = raw->FindJob(ctx::background(), id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : domain::Job{};
  }
  // Waits for every GPU job task to end.
  void settle() { ASSERT_TRUE(api->waitJobs(ctx::with_timeout(ctx::background(), 10s).first)); }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'767'225'600));
  std::shared_ptr<jobs::Registry> registry = jobs::NewRegistry();
  std::shared_ptr<fakePlanner> planner = std::make_shared<fakePlanner>();
  std::shared_ptr<fakeApplier> applier = std::make_shared<fakeApplier>();
  std::shared_ptr<fakeBenchmarks> benchmarks = std::make_shared<fakeBenchmarks>();
  std::shared_ptr<PlacementAPI> api;
};

inline std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

}  // namespace halyx::placementapi::testing
