#include "internal/runtimes/install_resume.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/records.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace install_resume_test {

class StartLog : public ActionStarter {
 public:
  void Start(ActionRequest request) override { started.push_back(std::move(request)); }
  std::vector<ActionRequest> started;
};

domain::Job installJob(std::string id, std::string metadata) {
  return {std::move(id), "runtime.install", "queued", 0, boost::json::parse(metadata).as_object()};
}

TEST(InstallResume, OnlyPlainRuntimeInstallsResume) {
  struct Case {
    std::string name;
    domain::Job job;
    bool resumable;
  };
  const Case cases[] = {
      {"install", installJob("j", R"({"serviceId":" llamacpp "})"), true},
      {"blank service", installJob("j", R"({"serviceId":"  "})"), false},
      {"service not text", installJob("j", R"({"serviceId":7})"), false},
      {"cluster action", installJob("j", R"({"serviceId":"llamacpp","clusterAction":""})"), false},
      {"node controller", installJob("j", R"({"serviceId":"llamacpp","nodeControllerTokenId":null})"), false},
      {"start", {"j", "runtime.start", "queued", 0, boost::json::parse(R"({"serviceId":"llamacpp"})").as_object()}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ResumableAfterRestart(tc.job), tc.resumable);
  }
}

TEST(InstallResume, StoredServicesInstallAgainWithTheirRequestAndTuning) {
  testutil::TestStore st;
  auto c = ctx::background();
  domain::Service llama = ServiceForDescriptor(*Find("llamacpp"));
  llama.State = "stopped";
  ASSERT_TRUE(st.sqlite->PutService(c, llama));
  domain::SettingsOverride settings;
  settings.RuntimeTuning.LlamaCpp.ParallelRequests = 3;
  ASSERT_TRUE(st.sqlite->PutSettingsOverride(c, settings));

  const timex::Time at = timex::Time::from_unix(1'800'000'000);
  std::vector<domain::Job> requeued = {
      installJob("job-float-port", R"({"serviceId":"llamacpp","port":39454.0,"runtimeVersion":" b5000 ","backend":" cuda "})"),
      installJob("job-text-port", R"({"serviceId":"llamacpp","port":"39454"})"),
      installJob("job-gone", R"({"serviceId":"ollama","port":11434})"),
  };
  for (const auto& j : requeued) ASSERT_TRUE(st.sqlite->PutJob(c, j));
  StartLog runner;
  ResumeInterruptedInstalls(c, &runner, *st.views, requeued, at);

  ASSERT_EQ(runner.started.size(), 2u);
  const ActionRequest& first = runner.started[0];
  EXPECT_EQ(first.Job.ID, "job-float-port");
  EXPECT_EQ(first.Action, "install");
  EXPECT_EQ(first.Service, llama);
  EXPECT_EQ(first.Port, 39454);
  EXPECT_EQ(first.RuntimeVersion, "b5000");
  EXPECT_EQ(first.Backend, "cuda");
  EXPECT_FALSE(first.ArtifactSource.has_value());
  EXPECT_EQ(first.RuntimeTuning.LlamaCpp.ParallelRequests, 3);
  EXPECT_EQ(runner.started[1].Port, 0);

  auto gone = st.sqlite->FindJob(c, "job-gone");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->State, "failed");
  EXPECT_EQ((*gone)->Metadata.at("errorCode"), "JOB_INTERRUPTED");
  EXPECT_EQ((*gone)->Metadata.at("finishedAt"), "2027-01-15T08:00:00Z");
}

}  // namespace install_resume_test
}  // namespace halyx::runtimes

namespace halyx::runtimes {
namespace install_resume_test {

TEST(InstallBlocker, MacOnlyRuntimesNeedAppleSiliconAndFoundationModelsMacOS26) {
  struct Case {
    std::string id, os, arch;
    int macos;
    std::string message;  // empty: not blocked
  };
  const Case cases[] = {
      {"mlx", "darwin", "amd64", 0, "This runtime needs a Mac with Apple Silicon."},
      {"images", "darwin", "amd64", 26, "This runtime needs a Mac with Apple Silicon."},
      {"foundationmodels", "darwin", "amd64", 26, "Apple Foundation Models needs a Mac with Apple Silicon."},
      {"foundationmodels", "darwin", "arm64", 15, "Apple Foundation Models needs macOS 26 or later."},
      {"foundationmodels", "darwin", "arm64", 26, ""},
      {"foundationmodels", "darwin", "arm64", 0, ""},
      {"mlx", "linux", "amd64", 0, ""},
      {"ollama", "darwin", "amd64", 12, ""},
      {"nope", "darwin", "amd64", 12, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id + " on " + tc.os + "/" + tc.arch);
    auto err = runtimeInstallBlockerFor(tc.id, tc.os, tc.arch, tc.macos);
    if (tc.message.empty()) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(actionErrorOf(err).Code, "RUNTIME_NOT_AVAILABLE_FOR_INSTALL");
      EXPECT_EQ(actionErrorOf(err).Message, tc.message);
    }
  }
}

}  // namespace install_resume_test
}  // namespace halyx::runtimes
