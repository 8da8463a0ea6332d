// Reconciliation over the real state store: the restart count survives the
// round trip through the stored metadata.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/jobs/jobs.h"
#include "internal/store/store.h"

namespace halyx::jobs {
namespace {

using namespace std::chrono_literals;

TEST(ReconcileWithStore, ResumesUntilTheLimitAcrossStarts) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-jobs-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto bg = ctx::background();
  {
    auto opened = store::SQLiteStore::OpenSQLite(bg, (dir / "state.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store::SQLiteStore& st = *opened;
    domain::Job job{"job-1", "model.pull", "running", 40, {}};
    job.Metadata["restartResumes"] = 2;
    job.Metadata["modelId"] = "m";
    ASSERT_TRUE(st.PutJob(bg, job));

    ReconcilerOf<store::SQLiteStore> reconciler(st);
    int asked = 0;
    auto resumable = [&](const domain::Job&) {
      ++asked;
      return true;
    };
    auto at = timex::now();
    auto first = ReconcileInterruptedJobsResuming(bg, &reconciler, at, resumable);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->Resumed.size(), 1u);
    auto stored = st.FindJob(bg, "job-1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->State, "queued");
    EXPECT_EQ(restart_resumes((*stored)->Metadata), 3);
    EXPECT_EQ(asked, 1);

    auto second = ReconcileInterruptedJobsResuming(bg, &reconciler, at + 1s, resumable);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->Resumed.empty());
    EXPECT_EQ(asked, 1);
    stored = st.FindJob(bg, "job-1");
    EXPECT_EQ((*stored)->State, "failed");
    EXPECT_EQ((*stored)->Progress, 40);
    EXPECT_EQ((*stored)->Metadata.at("errorCode"), "JOB_INTERRUPTED");
    ASSERT_TRUE(st.Close());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyx::jobs
