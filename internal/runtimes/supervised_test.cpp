#include "internal/runtimes/supervised.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/records.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::runtimes {
namespace supervised_test {

// A table answer given by the test.
class FixedSnapshotter : public RuntimeProcessSnapshotter, public RuntimeProcessOwnershipSnapshotter {
 public:
  std::pair<runtimes::RuntimeProcessSnapshot, bool> RuntimeProcessSnapshot(std::string_view) override {
    return {snapshot, snapshot_ok};
  }
  runtimes::RuntimeProcessOwnership RuntimeProcessOwnership(std::string_view) override { return ownership; }
  runtimes::RuntimeProcessSnapshot snapshot;
  bool snapshot_ok = false;
  std::string ownership;
};

TEST(SupervisedOwnership, SnapshotFirstThenOwnershipThenUnknown) {
  struct Case {
    runtimes::RuntimeProcessSnapshot snapshot;
    bool ok;
    std::string ownership;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"ollama", "exited"}, true, "unowned", "exited"},
      {{" ollama ", "running"}, true, "unowned", "owned"},
      {{"llamacpp", "running"}, true, "unowned", "unowned"},  // another service's snapshot is ignored
      {{}, false, "exited", "exited"},
      {{}, false, "something", "unknown"},
      {{}, false, "", "unknown"},
  };
  for (const auto& tc : cases) {
    auto table = std::make_shared<FixedSnapshotter>();
    table->snapshot = tc.snapshot;
    table->snapshot_ok = tc.ok;
    table->ownership = tc.ownership;
    SupervisedStatusProber prober(nullptr, table);
    EXPECT_EQ(prober.processOwnership("ollama"), tc.want) << tc.snapshot.ServiceID << " " << tc.ownership;
  }
  EXPECT_EQ(SupervisedStatusProber(nullptr, nullptr).processOwnership("ollama"), "unknown");
}

class SupervisedTest : public ExecutorTest {
 protected:
  std::shared_ptr<SupervisedStatusProber> prober() {
    return NewSupervisedStatusProber(NewStatusProberWithOptions(nullptr, {.RuntimeDir = runtime_dir}), executor);
  }
};

TEST_F(SupervisedTest, AnExitedChildIsStoppedWithoutAnyRequest) {
  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  EXPECT_EQ(executor->RuntimeProcessOwnership(" ollama "), "owned");
  EXPECT_EQ(executor->RuntimeProcessID("ollama"), (std::pair<int, bool>{static_cast<int>(pid), true}));
  EXPECT_TRUE(executor->RuntimeOutputCursor("ollama").second);

  auto process = executor->managedProcessFor("ollama");
  ::kill(static_cast<int>(pid), SIGKILL);
  ASSERT_TRUE(testutil::eventually([&] { return managedProcessExited(process.get()); }));

  // Another listener on the record's address must not be asked.
  testing::FakeProvider listener;
  auto record = started.Service;
  record.BaseURL = listener.base_url() + "/v1";
  auto probed = prober()->ProbeService(ctx::background(), record);
  EXPECT_EQ(probed.State, "stopped");
  EXPECT_EQ(probed.Metadata.at("statusProbe"),
            (boost::json::object{{"kind", "managed_process_exited"}, {"runtimeStatus", "exited"}}));
  EXPECT_FALSE(probed.Metadata.contains("pid"));
  EXPECT_EQ(probed.Metadata.at("managedBy"), "quav-halyx");
  EXPECT_TRUE(listener.requests().empty());
  EXPECT_EQ(executor->RuntimeProcessSnapshot("ollama").first.State, "exited");
  EXPECT_EQ(executor->RuntimeProcessID("ollama"), (std::pair<int, bool>{0, false}));
}

TEST_F(SupervisedTest, AForeignListenerForAManagedInstallIsAnOwnershipConflict) {
  install("ollama");
  testing::FakeProvider listener;
  auto record = managed_service("ollama");
  record.State = "running";
  record.BaseURL = listener.base_url() + "/v1";
  record.Metadata["pid"] = 4242;

  auto probed = prober()->ProbeService(ctx::background(), record);
  EXPECT_EQ(probed.State, "unknown");
  EXPECT_EQ(probed.Metadata.at("statusProbe"),
            (boost::json::object{{"kind", "managed_runtime_ownership_conflict"},
                                 {"runtimeStatus", "ownership_conflict"}}));
  EXPECT_FALSE(probed.Metadata.contains("pid"));
  EXPECT_EQ(executor->RuntimeProcessOwnership("ollama"), "unowned");

  // A runtime found on the search path is never flagged.
  auto path_record = record;
  path_record.Metadata["runtimeInstall"] =
      RuntimeInstallState{"path", "ollama", "", "", "", "", "install", ""}.Metadata();
  auto path_probed = prober()->ProbeService(ctx::background(), path_record);
  EXPECT_EQ(path_probed.State, "running");
  EXPECT_TRUE(path_probed.Metadata.contains("pid"));

  // Blank ids answer nothing.
  EXPECT_EQ(executor->RuntimeProcessOwnership("  "), "unknown");
  EXPECT_FALSE(executor->RuntimeProcessSnapshot("").second);
}

}  // namespace supervised_test
}  // namespace halyx::runtimes
