#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/controlapi/fixture_test.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::controlapi {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

class RecordingCanceller : public jobs::Canceller {
 public:
  bool CancelJob(const std::string& id) override {
    std::lock_guard lock(mu);
    ids.push_back(id);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> ids;
};

class ControlJobsTest : public testing::ControlFixture {
 protected:
  domain::Job put_job(const std::string& id, const std::string& state, std::string_view meta = "{}",
                      std::string kind = "runtime.install") {
    domain::Job j;
    j.ID = id;
    j.Kind = std::move(kind);
    j.State = state;
    j.Progress = 10;
    j.Metadata = jsonx::parse(meta)->as_object();
    EXPECT_TRUE(st->PutJob(ctx::background(), j).has_value());
    return j;
  }
  static std::string err_code(const testing::Reply& r) {
    auto v = r.json();
    return v.is_object() ? std::string(v.at("error").at("code").as_string()) : "";
  }
};

TEST_F(ControlJobsTest, ReadRefusesBadIDsAndShowsOnlyPublicMetadata) {
  start();
  put_job("job-a", "running", R"({"serviceId":"ollama","pid":7,"errorMessage":"at /home/x"})");
  auto r = call("GET", "/v1/jobs/job-a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"job-a","kind":"runtime.install","state":"running","progress":10,"metadata":{"serviceId":"ollama"}})"
                    "\n");
  for (std::string id : {"job-" + std::string(129, 'a'), std::string("job-a.b"), std::string("nojob")}) {
    auto bad = call("GET", "/v1/jobs/" + id);
    EXPECT_EQ(bad.status, 400) << id;
    EXPECT_EQ(bad.json().at("error").at("details").at("jobId"), json::value(id));
  }
  auto missing = call("GET", "/v1/jobs/job-b");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(err_code(missing), "JOB_NOT_FOUND");
}

TEST_F(ControlJobsTest, CancelRules) {
  auto canceller = std::make_shared<RecordingCanceller>();
  ControlDeps deps;
  deps.Jobs = canceller;
  start(deps);
  put_job("job-run", "running", R"({"serviceId":"ollama","downloadPhase":"x","downloadQueuePosition":2})");
  put_job("job-locked", "cancelled", R"({"cancellable":false})");
  put_job("job-open", "queued", R"({"cancellable":true})");
  put_job("job-done", "succeeded");
  put_job("job-gone", "cancelled");

  auto r = call("POST", "/v1/jobs/job-run/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = st->FindJob(ctx::background(), "job-run");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->State, "cancelled");
  EXPECT_EQ((*stored)->Progress, 10);
  EXPECT_FALSE((*stored)->Metadata.contains("downloadPhase"));
  EXPECT_FALSE((*stored)->Metadata.contains("downloadQueuePosition"));
  EXPECT_TRUE((*stored)->Metadata.contains("cancelledAt"));
  EXPECT_EQ(canceller->ids, std::vector<std::string>{"job-run"});
  EXPECT_EQ(audit_count("job.cancelled"), 1);

  auto locked = call("POST", "/v1/jobs/job-locked/cancel");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.json().at("error").at("message"), "Finish or dismiss network approval on the Mac.");

  EXPECT_EQ(call("POST", "/v1/jobs/job-open/cancel").status, 200);

  auto done = call("POST", "/v1/jobs/job-done/cancel");
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.json().at("error").at("details").at("state"), "succeeded");

  // Already cancelled: the job as it is, and no audit event.
  EXPECT_EQ(call("POST", "/v1/jobs/job-gone/cancel").status, 200);
  EXPECT_EQ(audit_count("job.cancelled"), 2);
}

// A store that still reads the job as running after it finished: the cancel
// then loses the race in the conditional update.
class StaleJobStore : public store::SQLiteStore {
 public:
  explicit StaleJobStore(store::SQLiteStore s) : store::SQLiteStore(std::move(s)) {}
  errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) override {
    auto j = store::SQLiteStore::FindJob(c, id);
    if (j && *j) (*j)->State = "running";
    return j;
  }
};

TEST_F(ControlJobsTest, CancelLosingTheFinishRaceIs409WithoutDetails) {
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
  ASSERT_TRUE(opened.has_value());
  auto stale = std::make_shared<StaleJobStore>(std::move(*opened));
  ControlDeps deps;
  deps.Store = stale;
  start(deps);
  put_job("job-race", "succeeded");
  auto r = call("POST", "/v1/jobs/job-race/cancel");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("error").at("message"), "Job is already finished and cannot be cancelled.");
  EXPECT_FALSE(r.json().at("error").as_object().contains("details"));
  EXPECT_EQ(audit_count("job.cancelled"), 0);
  auto stored = st->FindJob(ctx::background(), "job-race");
  EXPECT_EQ((*stored)->State, "succeeded");
  (void)stale->Close();
}

TEST_F(ControlJobsTest, ClearOneAndAll) {
  start();
  put_job("job-q", "queued");
  put_job("job-s", "succeeded");
  put_job("job-f", "failed");
  auto active = call("DELETE", "/v1/jobs/job-q");
  EXPECT_EQ(active.status, 409);
  EXPECT_EQ(active.json().at("error").at("details"), (json::value{{"jobId", "job-q"}, {"state", "queued"}}));
  auto one = call("DELETE", "/v1/jobs/job-s");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "{\"deleted\":1}\n");
  auto all = call("DELETE", "/v1/jobs");
  EXPECT_EQ(all.body, "{\"deleted\":1}\n");
  EXPECT_EQ(call("DELETE", "/v1/jobs").body, "{\"deleted\":0}\n");
  EXPECT_EQ(audit_count("job.cleared"), 3);
}

TEST_F(ControlJobsTest, EventStreamSendsChangesOnlyAndEndsAtTheEnd) {
  ControlDeps deps;
  deps.JobEventInterval = 20ms;
  start(deps);
  put_job("job-done", "failed", R"({"errorCode":"X"})");
  auto once = call("GET", "/v1/jobs/job-done/events");
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.header.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(once.body,
            "event: job\ndata: {\"id\":\"job-done\",\"kind\":\"runtime.install\",\"state\":\"failed\",\"progress\":10,"
            "\"metadata\":{\"errorCode\":\"X\"}}\n\n");

  domain::Job j = put_job("job-live", "running");
  std::thread mover([&] {
    std::this_thread::sleep_for(100ms);
    j.Progress = 50;
    j.Metadata["pid"] = 9;  // private: no event for this alone
    (void)st->PutJob(ctx::background(), j);
    std::this_thread::sleep_for(100ms);
    j.Metadata["pid"] = 10;
    (void)st->PutJob(ctx::background(), j);
    std::this_thread::sleep_for(100ms);
    j.State = "succeeded";
    j.Progress = 100;
    (void)st->PutJob(ctx::background(), j);
  });
  auto stream = call("GET", "/v1/jobs/job-live/events");
  mover.join();
  size_t events = 0;
  for (size_t p = stream.body.find("event: job\n"); p != std::string::npos; p = stream.body.find("event: job\n", p + 1)) {
    events++;
  }
  EXPECT_EQ(events, 3u) << stream.body;
  EXPECT_NE(stream.body.find("\"progress\":50"), std::string::npos);
  EXPECT_NE(stream.body.find("\"state\":\"succeeded\""), std::string::npos);
}

TEST_F(ControlJobsTest, EventStreamEndsWhenTheJobVanishes) {
  ControlDeps deps;
  deps.JobEventInterval = 20ms;
  start(deps);
  put_job("job-v", "running");
  std::thread remover([&] {
    std::this_thread::sleep_for(80ms);
    domain::Job j;
    j.ID = "job-v";
    j.Kind = "runtime.install";
    j.State = "failed";
    (void)st->PutJob(ctx::background(), j);
    (void)st->DeleteTerminalJob(ctx::background(), "job-v");
  });
  auto stream = call("GET", "/v1/jobs/job-v/events");
  remover.join();
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find("event: job"), std::string::npos);
}

TEST_F(ControlJobsTest, ListQuery) {
  start();
  put_job("job-1", "queued", R"({"runtimeVersion":"MLX-0.2"})", "runtime.update");
  put_job("job-2", "running", R"({"errorMessage":"mlx at /opt/mlx"})", "model.pull");
  put_job("job-3", "failed", R"({})", "cluster.launch");

  auto plain = call("GET", "/v1/jobs");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.json().as_object().contains("object"));
  EXPECT_EQ(plain.json().at("data").as_array().size(), 3u);

  auto search = call("GET", "/v1/jobs?limit=&q=%20MLX%20");
  ASSERT_EQ(search.status, 200) << search.body;
  auto v = search.json();
  EXPECT_EQ(v.at("object"), "list");
  ASSERT_EQ(v.at("data").as_array().size(), 1u);
  EXPECT_EQ(v.at("data").at(0).at("id"), "job-1");
  EXPECT_TRUE(v.at("nextCursor").is_null());

  auto labels = call("GET", "/v1/jobs?q=zzz&qKinds=cluster.launch");
  EXPECT_EQ(labels.json().at("data").as_array().size(), 1u);
  EXPECT_FALSE(labels.json().as_object().contains("nextCursor"));

  auto states = call("GET", "/v1/jobs?state=queued,,running");
  EXPECT_EQ(states.json().at("data").as_array().size(), 2u);

  struct Bad {
    std::string query;
    std::string field;
  } bad[] = {{"limit=0", "limit"},           {"limit=201", "limit"},     {"limit=-5", "limit"},
             {"limit=ten", "limit"},         {"state=Queued", "state"},  {"q=" + std::string(201, 'a'), "q"},
             {"kind=" + std::string(129, 'k'), "kind"}, {"qKinds=" + std::string(129, 'k'), "qKinds"}};
  for (const auto& b : bad) {
    auto r = call("GET", "/v1/jobs?" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.json().at("error").at("param"), json::value(b.field)) << b.query;
  }
  std::string many = "kind=";
  for (int i = 0; i < 65; i++) many += "k" + std::to_string(i) + ",";
  EXPECT_EQ(call("GET", "/v1/jobs?" + many).status, 400);
  EXPECT_EQ(call("GET", "/v1/jobs?limit=200").status, 200);

  auto cursor = call("GET", "/v1/jobs?cursor=%21%21");
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(cursor.json().at("error").at("message"), "Job list cursor is invalid.");

  // Pages follow one another without repeats.
  auto p1 = call("GET", "/v1/jobs?limit=2").json();
  ASSERT_EQ(p1.at("data").as_array().size(), 2u);
  ASSERT_TRUE(p1.at("nextCursor").is_string());
  auto p2 = call("GET", "/v1/jobs?limit=2&cursor=" + std::string(p1.at("nextCursor").as_string())).json();
  ASSERT_EQ(p2.at("data").as_array().size(), 1u);
  EXPECT_TRUE(p2.at("nextCursor").is_null());
  std::set<std::string> ids;
  for (const auto& page : {p1, p2}) {
    for (const auto& j : page.at("data").as_array()) ids.insert(std::string(j.at("id").as_string()));
  }
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace halyx::controlapi
