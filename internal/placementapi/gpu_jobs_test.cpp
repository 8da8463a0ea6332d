// GPU jobs queued through the action queue and run to their end, and the
// benchmark history, results and recommendation.
#include "internal/controlapi/job_metadata.h"
#include "internal/placementapi/fixture_test.h"

namespace halyx::placementapi {
namespace {

using namespace testing;

const std::string kApply = "/v1/model-placement-applications/" + kModel;

TEST_F(PlacementFixture, ApplyQueuesOneJobPerModelAndRunsIt) {
  applier->hold = true;
  applier->state.Status = "active";
  start();
  Reply queued = send("POST", kApply, R"({"profileRevision":1})");
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto j = queued.json().as_object();
  EXPECT_EQ(j.at("kind"), "model.placement.apply");
  EXPECT_EQ(j.at("state"), "queued");
  EXPECT_EQ(j.at("progress"), 0);
  EXPECT_EQ(str(j.at("metadata").at("modelId")), kModel);
  EXPECT_EQ(j.at("metadata").at("profileRevision"), 1);
  EXPECT_EQ(j.at("metadata").at("providerId"), "llamacpp");
  EXPECT_EQ(j.at("metadata").at("serviceId"), "llamacpp");
  const std::string id = str(j.at("id"));
  ASSERT_TRUE(id.starts_with("job-"));

  ASSERT_TRUE(applier->waitStarted());
  EXPECT_EQ(job(id).State, "running");
  EXPECT_EQ(job(id).Progress, 5);
  // The rollback route first looks for an earlier placement; apply and
  // benchmark meet the active job.
  for (const auto& [target, body] :
       {std::pair{kApply, R"({"profileRevision":1})"}, std::pair{"/v1/model-benchmarks/" + kModel, ""}}) {
    Reply busy = send("POST", target, body);
    EXPECT_EQ(busy.status, 409) << target;
    EXPECT_EQ(str(busy.json().at("error").at("code")), "RESOURCE_IN_USE");
    EXPECT_EQ(str(busy.json().at("error").at("details").at("jobId")), id);
    EXPECT_EQ(str(busy.json().at("error").at("details").at("modelId")), kModel);
  }
  applier->release();
  settle();
  auto done = job(id);
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.Metadata.at("placementStatus"), "active");
  EXPECT_EQ(done.Metadata.at("rolledBack"), false);
  EXPECT_TRUE(done.Metadata.contains("startedAt"));
  EXPECT_TRUE(done.Metadata.contains("finishedAt"));
  EXPECT_FALSE(done.Metadata.contains("errorCode"));
  ASSERT_EQ(applier->applied.size(), 1u);
  EXPECT_FALSE(applier->applied[0].ConfirmReload);
}

TEST_F(PlacementFixture, RefusedAppliesQueueNothing) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {"", 400, "INVALID_JSON", "Placement apply input must be valid JSON with known fields."},
      {R"({"profileRevision":1,"force":true})", 400, "INVALID_JSON",
       "Placement apply input must be valid JSON with known fields."},
      {R"({"profileRevision":0})", 400, "INVALID_REQUEST", "profileRevision is required."},
      {R"({"profileRevision":2})", 409, "MODEL_PLACEMENT_REVISION_CONFLICT",
       "The placement profile changed. Refresh it and try again."},
  };
  for (const auto& tc : cases) {
    Reply reply = send("POST", kApply, tc.body);
    EXPECT_EQ(reply.status, tc.status) << tc.body;
    EXPECT_EQ(str(reply.json().at("error").at("code")), tc.code) << tc.body;
    EXPECT_EQ(str(reply.json().at("error").at("message")), tc.message) << tc.body;
  }
  planner->approvals = {{.Code = "REDUCE_CONTEXT", .Field = "contextLength", .SuggestedContextLength = 4096}};
  Reply blocked = send("POST", kApply, R"({"profileRevision":1})");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.json().at("error").at("code"), "MODEL_PLACEMENT_NOT_APPLICABLE");
  EXPECT_EQ(blocked.json().at("error").at("details").at("requiredApprovals").at(0).at("code"), "REDUCE_CONTEXT");
  auto jobs = raw->ListJobs(ctx::background());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_TRUE(jobs->empty());
}

TEST_F(PlacementFixture, OperationFailuresEndInTheJobRecord) {
  start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code, message;
  } cases[] = {
      {"reload not confirmed",
       [&] { applier->err = errs::typed(placement::ApplyError{.Code = "GPU_APPLY_RELOAD_CONFIRMATION_REQUIRED"}); },
       "MODEL_PLACEMENT_RELOAD_CONFIRMATION_REQUIRED",
       "Reload confirmation is required before changing this loaded model."},
      {"verification failed",
       [&] { applier->err = errs::typed(placement::ApplyError{.Code = "GPU_APPLY_VERIFY_FAILED"}); },
       "GPU_APPLY_VERIFY_FAILED", "GPU placement could not be applied."},
      {"plan no longer applies",
       [&] {
         applier->err = {};
         // The route's plan applies, the job's does not.
         planner->planBase = std::ssize(planner->planned);
         planner->applicablePlans = 1;
       },
       "GPU_APPLY_INVALID", "GPU placement could not be applied."},
  };
  for (const auto& tc : cases) {
    tc.arrange();
    Reply queued = send("POST", kApply, R"({"profileRevision":1})");
    ASSERT_EQ(queued.status, 202) << tc.name << queued.body;
    settle();
    auto done = job(str(queued.json().at("id")));
    EXPECT_EQ(done.State, "failed") << tc.name;
    EXPECT_EQ(str(done.Metadata.at("errorCode")), tc.code) << tc.name;
    EXPECT_EQ(str(done.Metadata.at("errorMessage")), tc.message) << tc.name;
    EXPECT_EQ(done.Metadata.at("profileRevision"), 1) << tc.name;
  }
}

TEST_F(PlacementFixture, AJobCancelledWhileRunningStaysCancelled) {
  applier->hold = true;
  applier->err = errs::typed(placement::ApplyError{.Code = "GPU_APPLY_CANCELLED"});
  start();
  Reply queued = send("POST", kApply, R"({"profileRevision":1,"confirmReload":true})");
  ASSERT_EQ(queued.status, 202);
  const std::string id = str(queued.json().at("id"));
  ASSERT_TRUE(applier->waitStarted());
  // What the job cancel route does: mark the record, end the tracked context.
  ASSERT_TRUE(raw->PutJob(ctx::background(), jobs::MarkCancelled(job(id), clock->now())).has_value());
  EXPECT_TRUE(registry->CancelJob(id));
  settle();
  auto done = job(id);
  EXPECT_EQ(done.State, "cancelled");
  EXPECT_FALSE(done.Metadata.contains("errorCode"));
  EXPECT_TRUE(applier->applied.at(0).ConfirmReload);
}

TEST_F(PlacementFixture, RollbackNeedsAnEarlierVerifiedPlacement) {
  start();
  const std::string rollback = "/v1/model-placement-rollbacks/" + kModel;
  Reply none = send("POST", rollback);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json().at("error").at("code"), "MODEL_PLACEMENT_ROLLBACK_UNAVAILABLE");

  domain::ModelPlacementPlan good;
  good.ModelID = kModel;
  good.ContextLength = 4096;
  domain::ModelPlacementState s{.Object = std::string(domain::ModelPlacementStateObject),
                                .ModelID = kModel,
                                .Status = "active",
                                .ActivePlan = good,
                                .LastGoodProfile = placement::NormalizeProfile(placement::DefaultProfile(kModel)),
                                .LastGoodPlan = good};
  ASSERT_TRUE(raw->PutModelPlacementState(ctx::background(), s).has_value());
  EXPECT_EQ(send("POST", rollback).status, 409);  // already on the verified plan

  s.ActivePlan->ContextLength = 8192;
  ASSERT_TRUE(raw->PutModelPlacementState(ctx::background(), s).has_value());
  applier->state = {.Status = "degraded",
                    .Effective = domain::ModelEffectivePlacement{.Backend = "CPU", .Confidence = "mismatch"}};
  Reply queued = send("POST", rollback);
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.json().at("kind"), "model.placement.rollback");
  settle();
  auto done = job(str(queued.json().at("id")));
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Metadata.at("rolledBack"), true);
  EXPECT_EQ(done.Metadata.at("warningCode"), "GPU_FALLBACK_TO_CPU");
  EXPECT_FALSE(done.Metadata.contains("profileRevision"));
  EXPECT_EQ(applier->rollbackConfirms, std::vector<bool>{false});
}

TEST(PlacementWarning, CodesOfDegradedStates) {
  using E = domain::ModelEffectivePlacement;
  struct Case {
    std::string status;
    std::optional<E> effective;
    std::string want;
  } cases[] = {
      {"active", E{.Backend = "cpu", .Confidence = "mismatch"}, ""},
      {"degraded", E{.Backend = "Cpu", .Confidence = "mismatch"}, "GPU_FALLBACK_TO_CPU"},
      {"degraded", E{.Backend = "cuda", .Confidence = "partial", .SystemWeightBytes = 1}, "GPU_FALLBACK_TO_CPU"},
      {"degraded", E{.Backend = "cpu", .Confidence = "partial"}, "GPU_PLACEMENT_VERIFICATION_LIMITED"},
      {"degraded", std::nullopt, "GPU_PLACEMENT_VERIFICATION_LIMITED"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(placementJobWarningCode({.Status = tc.status, .Effective = tc.effective}), tc.want) << tc.status;
  }
}

TEST_F(PlacementFixture, BenchmarkJobsAndTheirModes) {
  start();
  const std::string bench = "/v1/model-benchmarks/" + kModel;
  Reply upper = send("POST", bench, R"({"mode":"Quick"})");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.json().at("error").at("message"), "Benchmark mode is not supported.");
  EXPECT_EQ(upper.json().at("error").at("details").at("field"), "mode");

  Reply queued = send("POST", bench);
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.json().at("metadata").at("benchmarkMode"), "quick");
  settle();
  auto done = job(str(queued.json().at("id")));
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Metadata.at("benchmarkId"), "bench-run-1");
  EXPECT_EQ(done.Metadata.at("benchmarkCandidateCount"), 3);
  ASSERT_EQ(benchmarks->runs.size(), 1u);
  EXPECT_EQ(benchmarks->runs[0].JobID, str(queued.json().at("id")));
  // The candidate stays in the stored record only.
  EXPECT_EQ(controlapi::publicJob(done).Metadata.count("benchmarkCandidate"), 0u);

  benchmarks->err = errs::typed(placement::BenchmarkError{.Code = "GPU_BENCHMARK_RUNTIME_UNAVAILABLE"});
  Reply failing = send("POST", bench, R"({"mode":"expert"})");
  ASSERT_EQ(failing.status, 202);
  settle();
  auto failed = job(str(failing.json().at("id")));
  EXPECT_EQ(failed.Metadata.at("errorCode"), "GPU_BENCHMARK_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(failed.Metadata.at("errorMessage"), "The model benchmark could not be completed.");
}

TEST_F(PlacementFixture, BenchmarkHistoryPages) {
  start();
  for (int i = 25; i >= 1; --i) {
    domain::ModelBenchmark b;
    b.ID = "bench-" + std::to_string(i);
    b.ModelID = kModel;
    benchmarks->history.push_back(b);
  }
  const std::string base = "/v1/model-benchmarks/" + kModel;
  struct Case {
    std::string query;
    int status;
    size_t count;
    bool hasMore;
    std::string next;
  } cases[] = {
      {"", 200, 20, true, "bench-6"},
      {"?limit=%205%20", 200, 5, true, "bench-21"},
      {"?limit=10&before=bench-6", 200, 5, false, ""},
      {"?before=bench-1", 200, 0, false, ""},
      {"?limit=0", 400, 0, false, ""},
      {"?limit=101", 400, 0, false, ""},
      {"?limit=ten", 400, 0, false, ""},
      {"?before=bench-99", 400, 0, false, ""},
  };
  for (const auto& tc : cases) {
    Reply reply = send("GET", base + tc.query);
    ASSERT_EQ(reply.status, tc.status) << tc.query << reply.body;
    if (tc.status != 200) continue;
    auto list = reply.json().as_object();
    EXPECT_EQ(list.at("object"), "list");
    EXPECT_EQ(list.at("data").as_array().size(), tc.count) << tc.query;
    EXPECT_EQ(list.at("hasMore"), tc.hasMore) << tc.query;
    if (tc.next.empty()) {
      EXPECT_FALSE(list.contains("nextCursor")) << tc.query;
    } else {
      EXPECT_EQ(str(list.at("nextCursor")), tc.next) << tc.query;
    }
  }
}

TEST_F(PlacementFixture, BenchmarkResultsAndRecommendations) {
  start();
  domain::ModelBenchmark b;
  b.Object = std::string(domain::ModelBenchmarkObject);
  b.ID = "bench-stored";
  b.ModelID = kModel;
  b.Mode = "quick";
  b.Status = "succeeded";
  ASSERT_TRUE(raw->PutModelBenchmark(ctx::background(), b).has_value());
  struct Case {
    std::string id;
    int status;
  } results[] = {
      {"bench-stored", 200}, {"bench-absent", 404}, {"stored", 400}, {"bench-" + std::string(130, 'x'), 400},
      {"bench-a~b", 400},
  };
  for (const auto& tc : results) {
    Reply reply = send("GET", "/v1/model-benchmark-results/" + tc.id);
    EXPECT_EQ(reply.status, tc.status) << tc.id;
  }

  const std::string rec = "/v1/model-benchmark-recommendations/" + kModel;
  Reply none = send("GET", rec);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json().at("error").at("message"), "No comparable benchmark recommendation is available yet.");
  benchmarks->recommend = true;
  EXPECT_EQ(send("GET", rec).json().at("benchmarkId"), "bench-best");
  struct Err {
    errs::Error err;
    int status;
  } errors[] = {
      {errs::typed(placement::BenchmarkError{.Code = "GPU_BENCHMARK_MODEL_NOT_FOUND"}), 404},
      {errs::typed(placement::BenchmarkError{.Code = "GPU_BENCHMARK_PLACEMENT_NOT_ACTIVE"}), 409},
      {errs::New("database is locked"), 500},
  };
  for (const auto& tc : errors) {
    benchmarks->recommendErr = tc.err;
    Reply reply = send("GET", rec);
    EXPECT_EQ(reply.status, tc.status) << tc.err.message();
    EXPECT_EQ(reply.json().at("error").at("message"), "Unable to build a benchmark recommendation.");
  }
}

TEST_F(PlacementFixture, WithoutAnApplierOrRunnerNothingQueues) {
  start(true, false, false);
  EXPECT_EQ(send("POST", kApply, R"({"profileRevision":1})").json().at("error").at("message"),
            "GPU placement is unavailable.");
  EXPECT_EQ(send("POST", "/v1/model-benchmarks/" + kModel).json().at("error").at("message"),
            "Model benchmarks are unavailable.");
  EXPECT_EQ(send("GET", "/v1/model-benchmarks/" + kModel).status, 503);
  auto jobs = raw->ListJobs(ctx::background());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_TRUE(jobs->empty());
}

}  // namespace
}  // namespace halyx::placementapi
