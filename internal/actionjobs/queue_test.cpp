#include "internal/actionjobs/queue.h"

#include <barrier>
#include <thread>

#include <boost/json/parse.hpp>

#include "internal/actionjobs/testutil_test.h"

namespace halyx::actionjobs {
namespace {

namespace json = boost::json;

domain::Job job(std::string id, std::string kind, std::string state, std::string md) {
  return domain::Job{std::move(id), std::move(kind), std::move(state), 0, json::parse(md).as_object()};
}

TEST(ClusterActions, Table) {
  struct Case {
    std::string j, t;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"benchmark", "x", true},       {"x", "benchmark", true},   {"network_probe", "y", true},
           {"y", "network_fix", true},     {"sync", "sync", true},     {"", "sync", true},
           {"sync", "load", false},        {"load", "sync", false},    {"load", "load", false},
           {"load", "form", true},         {"form", "load", true},     {"load", "", true},
           {"", "leave", false},           {"capacity_test", "leave", true}, {"form", "leave", false},
           {"traffic_burst", "x", true},   {"x", "capacity_test", true}, {"form", "y", true},
           {"", "drain", true},            {"drain", "drain", true},   {"drain", "other", false},
           {" load ", "load", false},
       }) {
    EXPECT_EQ(cluster_actions_conflict(c.j, c.t), c.want) << "active=" << c.j << " target=" << c.t;
  }
}

TEST(ActiveJobForTarget, ConflictRules) {
  struct Case {
    std::string name;
    domain::Job active;
    Target target;
    std::string ignore;
    bool conflict;
  };
  testutil::TempStore st;
  auto bg = ctx::background();
  const auto start = job("job-a", "runtime.start", "running", R"({"serviceId":"ollama"})");
  const auto pull = job("job-p", "model.pull", "running", R"({"serviceId":"llamacpp","modelPullKey":"a","modelId":"m1"})");
  for (const auto& c : std::vector<Case>{
           {"same service", start, {.ServiceID = "ollama"}, "", true},
           {"ignored job", start, {.ServiceID = "ollama"}, "job-a", false},
           {"other service", start, {.ServiceID = "llamacpp"}, "", false},
           {"finished", job("job-a", "runtime.start", "succeeded", R"({"serviceId":"ollama"})"), {.ServiceID = "ollama"}, "", false},
           {"unlisted kind", job("job-a", "inference.model.deployment", "running", R"({"serviceId":"ollama"})"),
            {.ServiceID = "ollama"}, "", false},
           {"trimmed metadata", job("job-a", "runtime.start", "queued", R"({"serviceId":" ollama "})"), {.ServiceID = "ollama"}, "", true},
           {"case matters", start, {.ServiceID = "Ollama"}, "", false},
           {"pull other key and model", pull, {.ServiceID = "llamacpp", .ModelID = "m2", .ModelPull = "b"}, "", false},
           {"pull same key", pull, {.ServiceID = "llamacpp", .ModelID = "m2", .ModelPull = "a"}, "", true},
           {"pull same model", pull, {.ServiceID = "llamacpp", .ModelID = "m1", .ModelPull = "b"}, "", true},
           {"pull without model", pull, {.ServiceID = "llamacpp", .ModelPull = "b"}, "", false},
           {"cluster load/load", job("job-c", "cluster.load", "running", R"({"serviceId":"cluster","clusterAction":"load"})"),
            {.ServiceID = "cluster", .ClusterAction = "load"}, "", false},
           {"cluster load/form", job("job-c", "cluster.load", "running", R"({"serviceId":"cluster","clusterAction":"load"})"),
            {.ServiceID = "cluster", .ClusterAction = "form"}, "", true},
           {"cluster sync/load", job("job-c", "cluster.sync", "running", R"({"serviceId":"cluster","clusterAction":"sync"})"),
            {.ServiceID = "cluster", .ClusterAction = "load"}, "", false},
           {"cluster none/leave", job("job-c", "cluster.x", "running", R"({"serviceId":"cluster"})"),
            {.ServiceID = "cluster", .ClusterAction = "leave"}, "", false},
           {"cluster capacity/leave", job("job-c", "cluster.cap", "running", R"({"serviceId":"cluster","clusterAction":"capacity_test"})"),
            {.ServiceID = "cluster", .ClusterAction = "leave"}, "", true},
           {"burst other formation",
            job("job-t", "cluster.traffic", "running", R"({"serviceId":"cluster","clusterAction":"traffic_burst","clusterFormationId":"f1"})"),
            {.ServiceID = "cluster", .ClusterAction = "traffic_burst", .TrafficFormation = "f2"}, "", false},
           {"burst same formation",
            job("job-t", "cluster.traffic", "running", R"({"serviceId":"cluster","clusterAction":"traffic_burst","clusterFormationId":"f1"})"),
            {.ServiceID = "cluster", .ClusterAction = "traffic_burst", .TrafficFormation = "f1"}, "", true},
           {"provider only", job("job-d", "pool.drill", "queued", R"({"serviceId":"x","providerId":"inference-pool-drill"})"),
            {.ProviderID = "inference-pool-drill"}, "", true},
           {"model only", job("job-m", "model.load", "queued", R"({"serviceId":"x","modelId":"m9"})"), {.ModelID = "m9"}, "", true},
           {"empty target", start, {}, "", false},
       }) {
    ASSERT_TRUE((*st).PutJob(bg, c.active));
    auto got = ActiveJobForTarget(bg, *st, c.target, c.ignore);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.conflict) << c.name;
    if (c.conflict && *got) {
      EXPECT_EQ((*got)->ID, c.active.ID) << c.name;
    }
    // Finished, the job takes no further part.
    domain::Job finished = c.active;
    finished.State = "succeeded";
    ASSERT_TRUE((*st).PutJob(bg, finished));
  }
}

domain::Service ollama() {
  domain::Service s;
  s.ID = "ollama";
  s.Name = "Ollama";
  s.Kind = "ollama";
  s.State = "stopped";
  s.BaseURL = "http://127.0.0.1:11434";
  s.Managed = true;
  s.Enabled = true;
  return s;
}

TEST(EnqueueRuntimeAction, ConcurrentActionsAdmitOne) {
  testutil::TempStore st;
  auto bg = ctx::background();
  // Two queues over one store share its lock.
  auto q1 = NewQueue(st.get());
  auto q2 = NewQueue(st.get());
  std::barrier sync(2);
  errs::Result<RuntimeActionResult> r1 = errs::fail("unset"), r2 = errs::fail("unset");
  std::thread t1([&] {
    sync.arrive_and_wait();
    r1 = q1->EnqueueRuntimeAction(bg, {.Service = ollama(), .Action = "start"});
  });
  std::thread t2([&] {
    sync.arrive_and_wait();
    r2 = q2->EnqueueRuntimeAction(bg, {.Service = ollama(), .Action = "restart"});
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  ASSERT_NE(r1->Conflicted, r2->Conflicted);
  const auto& won = r1->Conflicted ? *r2 : *r1;
  const auto& lost = r1->Conflicted ? *r1 : *r2;
  EXPECT_EQ(lost.ConflictJob.ID, won.Job.ID);

  auto jobs = (*st).ListJobs(bg);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().ID, won.Job.ID);
  auto events = (*st).ListAuditEvents(bg, {});
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().Action, "job.queued");
  EXPECT_EQ(events->front().ResourceType, "job");
  EXPECT_EQ(events->front().ResourceID, won.Job.ID);
  EXPECT_EQ(events->front().ActorType, "system");
  EXPECT_EQ((*st).FindService(bg, "ollama").value()->BaseURL, "http://127.0.0.1:11434");
}

TEST(EnqueueRuntimeAction, JobAndAuditShape) {
  testutil::TempStore st;
  auto bg = ctx::background();
  auto q = NewQueue(st.get());
  RuntimeActionRequest req{.Service = ollama(), .Action = "start"};
  req.Metadata = json::parse(R"({"modelId":" m1 ","presetSlug":"","other":"x","nodeControllerTokenId":")" +
                             std::string(129, 't') + "\"}")
                     .as_object();
  auto r = q->EnqueueRuntimeAction(bg, req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Job.ID.starts_with("job-"));
  EXPECT_EQ(r->Job.Kind, "runtime.start");
  EXPECT_EQ(r->Job.State, "queued");
  EXPECT_EQ(json::value(r->Job.Metadata), json::parse(R"({"serviceId":"ollama","action":"start","modelId":"m1"})"));
  EXPECT_EQ(r->StartRequest.Job, r->Job);
  EXPECT_EQ(r->StartRequest.Service, ollama());
  auto events = (*st).ListAuditEvents(bg, {});
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(json::value(events->front().Metadata),
            json::parse(R"({"kind":"runtime.start","serviceId":"ollama","action":"start"})"));

  // A finished job frees the service; port, version, backend and a 128-byte token id are kept.
  auto done = r->Job;
  done.State = "succeeded";
  ASSERT_TRUE((*st).PutJob(bg, done));
  RuntimeActionRequest full{.Service = ollama(), .Action = "install", .Port = 11500, .RuntimeVersion = "0.5.1",
                            .Backend = "cuda", .ActorType = "user", .ActorID = "tok-1"};
  full.Metadata = json::parse(R"({"nodeControllerTokenId":")" + std::string(128, 't') + "\"}").as_object();
  auto r2 = q->EnqueueRuntimeAction(bg, full);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->Conflicted);
  EXPECT_EQ(json::value(r2->Job.Metadata),
            json::parse(R"({"serviceId":"ollama","action":"install","port":11500,"runtimeVersion":"0.5.1",)"
                        R"("backend":"cuda","nodeControllerTokenId":")" + std::string(128, 't') + "\"}"));
  EXPECT_EQ(r2->StartRequest.Port, 11500);
  auto stored = (*st).FindJob(bg, r2->Job.ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Metadata.at("port").to_number<int64_t>(), 11500);
  auto events2 = (*st).ListAuditEvents(bg, {.ResourceID = r2->Job.ID});
  ASSERT_EQ(events2->size(), 1u);
  EXPECT_EQ(events2->front().ActorType, "user");
  EXPECT_EQ(events2->front().ActorID, "tok-1");
  EXPECT_EQ(json::value(events2->front().Metadata),
            json::parse(R"({"kind":"runtime.install","serviceId":"ollama","action":"install","backend":"cuda","portConfigured":true})"));
}

TEST(EnqueueRuntimeAction, TuningComesFromSettings) {
  testutil::TempStore st;
  auto bg = ctx::background();
  domain::SettingsOverride s;
  s.RuntimeTuning.Queue.MaxWaitSeconds = 7;
  ASSERT_TRUE((*st).PutSettingsOverride(bg, s));
  auto r = NewQueue(st.get())->EnqueueRuntimeAction(bg, {.Service = ollama(), .Action = "start"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StartRequest.RuntimeTuning.Queue.MaxWaitSeconds, 7);
}

TEST(Queue, StoreFailures) {
  auto bg = ctx::background();
  EXPECT_EQ(Queue(nullptr).Enqueue(bg, {}, "", nullptr).error().message(), "action queue is not configured");
  EXPECT_EQ(Queue(nullptr).EnqueueRuntimeAction(bg, {}).error().message(), "action queue is not configured");
  EXPECT_EQ(Queue(nullptr).EnqueueRuntimeRecovery(bg, "x", nullptr).error().message(), "action queue is not configured");

  testutil::TempStore st;
  auto q = NewQueue(st.get());
  ASSERT_TRUE((*st).Close());
  auto r = q->EnqueueRuntimeAction(bg, {.Service = ollama(), .Action = "start"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrRuntimeSettings));
  EXPECT_TRUE(r.error().message().starts_with("runtime settings unavailable\n")) << r.error().message();
  auto e = q->Enqueue(bg, {.ServiceID = "ollama"}, "", nullptr);
  ASSERT_FALSE(e);
  EXPECT_TRUE(errs::is(e.error(), ErrActiveInspect));
  EXPECT_FALSE(errs::is(e.error(), ErrRuntimeSettings));
}

TEST(Enqueue, WriteFunctionErrorsPassUnchanged) {
  testutil::TempStore st;
  auto bg = ctx::background();
  auto q = NewQueue(st.get());
  auto boom = errs::New("write failed");
  EXPECT_EQ(q->Enqueue(bg, {.ServiceID = "x"}, "", [&](const ctx::Context&) { return errs::Status(errs::fail(boom)); })
                .error(),
            boom);
  bool wrote = false;
  auto ok = q->Enqueue(bg, {.ServiceID = "x"}, "", [&](const ctx::Context&) {
    wrote = true;
    return errs::Status{};
  });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->Conflicted);
  EXPECT_TRUE(wrote);
}

TEST(EnqueueRuntimeRecovery, OnlyWithoutActiveRuntimeJob) {
  testutil::TempStore st;
  auto bg = ctx::background();
  auto q = NewQueue(st.get());
  ASSERT_TRUE((*st).PutJob(bg, job("job-r", "runtime.restart", "queued", R"({"serviceId":"ollama"})")));
  int prepared = 0;
  auto prepare = [&](const ctx::Context&) -> errs::Result<std::optional<ActionRequest>> {
    ++prepared;
    ActionRequest req;
    req.Job = NewRuntimeJob("ollama", "restart", 0, "");
    req.Service = ollama();
    req.Action = "restart";
    return std::optional<ActionRequest>(req);
  };
  auto blocked = q->EnqueueRuntimeRecovery(bg, "ollama", prepare);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->Enqueued);
  EXPECT_EQ(prepared, 0);

  auto done = job("job-r", "runtime.restart", "failed", R"({"serviceId":"ollama"})");
  ASSERT_TRUE((*st).PutJob(bg, done));
  auto declined = q->EnqueueRuntimeRecovery(bg, "ollama", [](const ctx::Context&) -> errs::Result<std::optional<ActionRequest>> {
    return std::optional<ActionRequest>();
  });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->Enqueued);
  auto queued = q->EnqueueRuntimeRecovery(bg, "ollama", prepare);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->Enqueued);
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE((*st).FindJob(bg, queued->Request.Job.ID).value().has_value());
  EXPECT_TRUE((*st).ListAuditEvents(bg, {}).value().empty());
}

}  // namespace
}  // namespace halyx::actionjobs
