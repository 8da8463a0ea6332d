#include "internal/jobs/jobs.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace halyx::jobs {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

TEST(Registry, TrackAndCancel) {
  auto reg = NewRegistry();
  auto bg = ctx::background();

  auto [same, noop] = reg->TrackJob(bg, "");
  EXPECT_FALSE(reg->CancelJob(""));
  noop();
  EXPECT_FALSE(same.done());
  auto [untracked, noop2] = Track(bg, nullptr, "job-1");
  noop2();
  EXPECT_FALSE(untracked.done());

  auto [c, release] = reg->TrackJob(bg, "job-1");
  EXPECT_TRUE(reg->CancelJob("job-1"));
  EXPECT_TRUE(reg->CancelJob("job-1"));
  EXPECT_TRUE(c.done());
  release();
  release();
  EXPECT_FALSE(reg->CancelJob("job-1"));
  EXPECT_EQ(reg->size(), 0u);
}

TEST(Registry, ReleaseRemovesOnlyItsOwnEntry) {
  auto reg = NewRegistry();
  auto bg = ctx::background();
  auto [first, release_first] = reg->TrackJob(bg, "job-1");
  auto [second, release_second] = reg->TrackJob(bg, "job-1");
  EXPECT_TRUE(reg->CancelJob("job-1"));
  EXPECT_TRUE(second.done());
  EXPECT_FALSE(first.done());
  release_first();
  EXPECT_TRUE(first.done());
  EXPECT_EQ(reg->size(), 1u);  // the newer run's entry stays
  release_second();
  EXPECT_EQ(reg->size(), 0u);
}

TEST(Registry, ReleaseMayOutliveRegistry) {
  ReleaseFunc release;
  {
    auto reg = NewRegistry();
    release = reg->TrackJob(ctx::background(), "job-1").second;
  }
  release();
}

TEST(States, Predicates) {
  for (auto s : {"queued", "running"}) {
    EXPECT_TRUE(CanCancel(s));
    EXPECT_FALSE(IsTerminal(s));
  }
  for (auto s : {"succeeded", "failed", "cancelled"}) {
    EXPECT_FALSE(CanCancel(s));
    EXPECT_TRUE(IsTerminal(s));
  }
  EXPECT_TRUE(IsCancelled(domain::Job{.State = "cancelled"}));
  EXPECT_FALSE(IsCancelled(domain::Job{.State = "failed"}));
}

const timex::Time kAt = *timex::parse_rfc3339("2025-03-04T05:06:07.25Z");

TEST(Mark, PureTransformations) {
  domain::Job job{"job-1", "model.pull", "running", 40,
                  json::parse(R"({"modelId":"m","downloadPhase":"x","downloadQueuePosition":2,"downloadRetryAttempt":1,)"
                              R"("downloadRetryReason":"r","downloadRetryAt":"t"})")
                      .as_object()};
  const domain::Job before = job;
  auto interrupted = MarkInterrupted(job, kAt);
  EXPECT_EQ(job, before);
  EXPECT_EQ(interrupted.State, "failed");
  EXPECT_EQ(interrupted.Progress, 40);
  EXPECT_EQ(json::value(interrupted.Metadata),
            json::parse(R"({"modelId":"m","finishedAt":"2025-03-04T05:06:07.25Z","errorCode":"JOB_INTERRUPTED",)"
                        R"("errorMessage":"Job was interrupted before Halyx finished the requested action."})"));
  auto cancelled = MarkCancelled(domain::Job{"job-2", "runtime.start", "queued", 0, {}}, kAt);
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(json::value(cancelled.Metadata), json::parse(R"({"cancelledAt":"2025-03-04T05:06:07.25Z"})"));
}

TEST(Mark, RestartResumesForms) {
  struct Case {
    std::string md;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{R"({})", 0},
                                         {R"({"restartResumes":2})", 2},
                                         {R"({"restartResumes":2.9})", 2},
                                         {R"({"restartResumes":"2"})", 0},
                                         {R"({"restartResumes":null})", 0},
                                         {R"({"restartResumes":-1.5})", -1}})
    EXPECT_EQ(restart_resumes(json::parse(c.md).as_object()), c.want) << c.md;
}

class FakeStore : public ReconcilerStore {
 public:
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context&) override {
    if (list_err) return errs::fail(list_err);
    std::vector<domain::Job> out;
    for (const auto& [id, j] : jobs) out.push_back(j);
    return out;
  }
  errs::Status PutJob(const ctx::Context&, const domain::Job& job) override {
    if (job.ID == fail_id) return errs::fail(put_err);
    jobs[job.ID] = job;
    ++writes;
    return {};
  }
  std::map<std::string, domain::Job> jobs;
  errs::Error list_err, put_err = errs::New("disk I/O error");
  std::string fail_id;
  int writes = 0;
};

TEST(Reconcile, RequeuesUpToLimitThenInterrupts) {
  FakeStore store;
  store.jobs["job-a"] = {"job-a", "model.pull", "running", 10, json::parse(R"({"restartResumes":2,"downloadPhase":"x"})").as_object()};
  store.jobs["job-b"] = {"job-b", "runtime.start", "queued", 0, {}};
  store.jobs["job-c"] = {"job-c", "runtime.stop", "succeeded", 100, {}};
  int asked = 0;
  auto resumable = [&](const domain::Job& j) {
    ++asked;
    return j.Kind == "model.pull";
  };
  auto bg = ctx::background();
  auto first = ReconcileInterruptedJobsResuming(bg, &store, kAt, resumable);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Reconciled, 2);
  ASSERT_EQ(first->Resumed.size(), 1u);
  EXPECT_EQ(asked, 2);
  const auto& a = store.jobs["job-a"];
  EXPECT_EQ(a.State, "queued");
  EXPECT_EQ(a.Progress, 10);
  EXPECT_EQ(json::value(a.Metadata),
            json::parse(R"({"restartResumes":3,"downloadPhase":"x","updatedAt":"2025-03-04T05:06:07.25Z"})"));
  EXPECT_EQ(first->Resumed[0], a);
  EXPECT_EQ(store.jobs["job-b"].State, "failed");
  EXPECT_EQ(store.writes, 2);

  // The next start: at the limit the predicate is not asked.
  auto second = ReconcileInterruptedJobsResuming(bg, &store, kAt + 1s, resumable);
  ASSERT_TRUE(second);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(second->Reconciled, 1);
  EXPECT_TRUE(second->Resumed.empty());
  EXPECT_EQ(store.jobs["job-a"].State, "failed");
  EXPECT_EQ(store.jobs["job-a"].Metadata.at("errorCode"), "JOB_INTERRUPTED");
  EXPECT_FALSE(store.jobs["job-a"].Metadata.contains("downloadPhase"));
  EXPECT_EQ(store.jobs["job-c"].State, "succeeded");
}

TEST(Reconcile, WithoutPredicateEverythingActiveIsInterrupted) {
  FakeStore store;
  store.jobs["job-a"] = {"job-a", "model.pull", "running", 10, json::parse(R"({"restartResumes":"2"})").as_object()};
  auto r = ReconcileInterruptedJobsResuming(ctx::background(), &store, kAt, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reconciled, 1);
  EXPECT_EQ(store.jobs["job-a"].State, "failed");
}

TEST(Reconcile, Errors) {
  EXPECT_EQ(ReconcileInterruptedJobsResuming(ctx::background(), nullptr, kAt, nullptr).error().message(),
            "job store is nil");
  FakeStore store;
  store.list_err = errs::New("database is locked");
  EXPECT_EQ(ReconcileInterruptedJobsResuming(ctx::background(), &store, kAt, nullptr).error(), store.list_err);
  store.list_err = {};
  store.jobs["job-a"] = {"job-a", "x", "running", 0, {}};
  store.jobs["job-b"] = {"job-b", "x", "queued", 0, {}};
  store.fail_id = "job-b";
  auto r = ReconcileInterruptedJobsResuming(ctx::background(), &store, kAt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mark interrupted job \"job-b\" failed: disk I/O error");
  EXPECT_TRUE(errs::is(r.error(), store.put_err));
  EXPECT_EQ(store.jobs["job-a"].State, "failed");  // handled before the failure, stays written
  auto requeue = ReconcileInterruptedJobsResuming(ctx::background(), &store, kAt, [](const domain::Job&) { return true; });
  EXPECT_EQ(requeue.error().message(), "requeue interrupted job \"job-b\" failed: disk I/O error");
}

}  // namespace
}  // namespace halyx::jobs
