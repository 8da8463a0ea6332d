#include "internal/runtimes/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/runtimes/executor_fixture_test.h"
#include "internal/runtimes/managed_versions.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {
namespace install_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records each install and answers with the record it was given to return.
class RecordingInstaller : public RuntimeInstaller {
 public:
  ActionResult Install(const ctx::Context&, const domain::Service& service, const ServiceAction& action,
                       const InstallOptions& options) override {
    std::lock_guard lock(mu);
    calls.push_back({service.ID, action, options.Port});
    if (answer) return answer(service);
    return {service, {{"installed", true}}, {}};
  }
  struct Call {
    std::string id, action;
    int64_t port;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::function<ActionResult(const domain::Service&)> answer;
};

class Looker : public ExecutableLooker {
 public:
  errs::Result<std::string> LookPath(std::string_view file) const override {
    looked.push_back(std::string(file));
    if (found) return "/usr/bin/" + std::string(file);
    return errs::fail("executable file not found in $PATH");
  }
  bool found = false;
  mutable std::vector<std::string> looked;
};

class InstallTest : public ExecutorTest {
 protected:
  std::shared_ptr<LocalActionExecutor> with_installer(std::shared_ptr<RuntimeInstaller> installer) {
    LocalActionExecutorOptions o;
    o.RuntimeDir = runtime_dir;
    o.ModelCacheDir = cache_dir;
    o.StartupReadiness = NewHTTPStartupReadinessChecker(nullptr, {.RuntimeDir = runtime_dir, .Timeout = 10s});
    return NewLocalActionExecutorWithOptions(nullptr, o, {std::move(installer)});
  }
  // A retained version with its metadata file.
  void retain(const std::string& id, const std::string& version, const std::string& promoted = "2026-01-02T03:04:05Z") {
    install(id, {}, version);
    testutil::write_file(fmt::format("{}/{}/{}/.quav-halyx-runtime.json", runtime_dir, id, version),
                         fmt::format(R"({{"serviceId":"{}","strategy":"managed","executable":"{}","runtimeVersion":"{}",)"
                                     R"("executablePath":"{}","lastAction":"install","promotedAt":"{}"}})"
                                     "\n",
                                     id, Find(id)->Executable, version, Find(id)->Executable, promoted));
  }
};

TEST_F(InstallTest, AnUpdateNeverStartsAndAnInstallStartsTheRuntime) {
  install("ollama");
  auto installer = std::make_shared<RecordingInstaller>();
  int port = testutil::free_port();
  installer->answer = [port](const domain::Service& s) {
    auto out = s;
    out.BaseURL = fmt::format("http://127.0.0.1:{}/v1", port);
    return ActionResult{out, {{"installed", true}, {"runtimeVersion", "0.5"}}, {}};
  };
  auto ex = with_installer(installer);
  std::mutex hook_mu;
  std::vector<std::string> hooked;
  ex->SetAfterInstallStarted([&](const domain::Service& s) {
    std::lock_guard lock(hook_mu);
    hooked.push_back(s.ID);
  });

  auto updated = ex->Execute(ctx::background(), managed_service("ollama"), "update", {.Port = port});
  ASSERT_FALSE(updated.Err) << updated.Err.message();
  EXPECT_FALSE(ex->hasManagedProcess("ollama"));
  EXPECT_EQ(updated.Details, (boost::json::object{{"installed", true}, {"runtimeVersion", "0.5"}}));

  auto installed = ex->Execute(ctx::background(), managed_service("ollama"), "install", {.Port = port});
  ASSERT_FALSE(installed.Err) << installed.Err.message();
  EXPECT_EQ(installed.Service.State, "running");
  EXPECT_TRUE(installed.Details.at("startedAfterInstall").as_bool());
  EXPECT_TRUE(installed.Details.at("installed").as_bool());
  EXPECT_TRUE(ex->hasManagedProcess("ollama"));
  EXPECT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(hook_mu);
    return hooked == std::vector<std::string>{"ollama"};
  }));
  ASSERT_EQ(installer->calls.size(), 2u);
  EXPECT_EQ(installer->calls[1].port, port);
  (void)ex->CloseWithServices(ctx::background());
}

TEST_F(InstallTest, AFailedStartAfterInstallIsStoredAsInstalled) {
  std::string exe = install("ollama", {{"FAKE_ENGINE_EXIT", "3"}});
  auto installer = std::make_shared<RecordingInstaller>();
  installer->answer = [](const domain::Service& s) { return ActionResult{s, {{"installed", true}}, {}}; };
  auto ex = with_installer(installer);
  auto r = ex->Execute(ctx::background(), managed_service("ollama"), "install", {.Port = testutil::free_port()});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(isServiceStateChanged(r.Err));
  EXPECT_EQ(actionErrorOf(r.Err).Code, "RUNTIME_START_FAILED");
  EXPECT_EQ(r.Service.State, "stopped");
  EXPECT_EQ(r.Details, (boost::json::object{{"installed", true}, {"runtimeInstalled", true},
                                            {"startAfterInstallFailed", true}}));
  EXPECT_FALSE(ex->hasManagedProcess("ollama"));
}

TEST_F(InstallTest, RefusalsBeforeAnyInstall) {
  auto installer = std::make_shared<RecordingInstaller>();
  auto ex = with_installer(installer);
  // Images are installed but never started.
  auto images = ex->installManaged(ctx::background(), managed_service("images"), "install", {});
  ASSERT_FALSE(images.Err) << images.Err.message();
  EXPECT_TRUE(images.Details.at("runtimeInstalled").as_bool());
  EXPECT_FALSE(ex->hasManagedProcess("images"));

  // The host blocker comes first.
  auto saved_os = runtimeHostGOOS, saved_arch = runtimeHostGOARCH;
  runtimeHostGOOS = "darwin";
  runtimeHostGOARCH = "amd64";
  auto blocked = ex->installManaged(ctx::background(), managed_service("mlx"), "install", {});
  runtimeHostGOOS = saved_os;
  runtimeHostGOARCH = saved_arch;
  EXPECT_EQ(actionErrorOf(blocked.Err).Code, "RUNTIME_NOT_AVAILABLE_FOR_INSTALL");
  EXPECT_EQ(installer->calls.size(), 1u);

  auto none = with_installer(nullptr);
  auto r = none->Execute(ctx::background(), managed_service("ollama"), "install", {});
  EXPECT_EQ(actionErrorOf(r.Err).Code, "RUNTIME_INSTALL_FAILED");
  EXPECT_EQ(actionErrorOf(r.Err).Message, "Runtime installer is not configured.");
}

TEST(PathInstaller, FindsTheExecutableOnTheSearchPath) {
  auto looker = std::make_shared<Looker>();
  PathRuntimeInstaller installer(looker);
  auto c = ctx::background();
  auto ollama = ServiceForDescriptor(*Find("ollama"));

  auto versioned = installer.Install(c, ollama, "install", {.RuntimeVersion = " 0.9 "});
  EXPECT_EQ(actionErrorOf(versioned.Err).Code, "RUNTIME_VERSION_NOT_AVAILABLE");
  EXPECT_TRUE(looker->looked.empty());

  struct Case {
    std::string id, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"ollama", "Ollama executable was not found for the Halyx-managed runtime."},
           {"llamacpp", "llama.cpp server executable was not found for the Halyx-managed runtime."},
           {"mlx", "Quav MLX runtime executable was not found for the Halyx-managed runtime."},
           {"cliproxy", Find("cliproxy")->Name + " executable was not found for the Halyx-managed runtime."},
       }) {
    auto r = installer.Install(c, ServiceForDescriptor(*Find(tc.id)), "install", {});
    EXPECT_EQ(actionErrorOf(r.Err).Code, "RUNTIME_EXECUTABLE_NOT_FOUND");
    EXPECT_EQ(actionErrorOf(r.Err).Message, tc.message);
  }
  EXPECT_EQ(actionErrorOf(installer.Install(c, ollama, "start", {}).Err).Message,
            "Runtime action \"start\" is not an install action.");

  looker->found = true;
  ollama.BaseURL = "";
  auto fresh = installer.Install(c, ollama, "install", {});
  ASSERT_FALSE(fresh.Err);
  EXPECT_EQ(fresh.Service.BaseURL, "http://127.0.0.1:39434");
  EXPECT_EQ(fresh.Service.State, "stopped");
  EXPECT_EQ(fresh.Details.at("installStrategy"), "path");
  EXPECT_EQ(fresh.Details.at("runtimeInstalled"), true);
  EXPECT_EQ(RuntimeInstallStateFromMetadata(fresh.Service.Metadata)->Strategy, "path");
  ollama.BaseURL = "http://127.0.0.1:41000";
  auto kept = installer.Install(c, ollama, "update", {});
  EXPECT_EQ(kept.Service.BaseURL, "http://127.0.0.1:41000");
  EXPECT_EQ(kept.Details.at("runtimeUpdated"), true);

  DisabledRuntimeInstaller disabled;
  EXPECT_EQ(actionErrorOf(disabled.Install(c, ollama, "update", {}).Err).Message,
            "Runtime install and update actions are disabled by server policy.");
  EXPECT_EQ(actionErrorOf(disabled.Install(c, ollama, "stop", {}).Err).Message,
            "Runtime action \"stop\" is not an install action.");
}

TEST_F(InstallTest, RollbackSelectsARetainedVersionWithoutWritingToDisk) {
  retain("ollama", "0.4");
  retain("ollama", "0.5");
  auto running = managed_service("ollama", "0.5");
  running.State = "running";
  auto refused = executor->Execute(ctx::background(), running, "rollback", {.RuntimeVersion = "0.4"});
  EXPECT_EQ(actionErrorOf(refused.Err).Message, "Stop the runtime before selecting a retained managed runtime version.");

  auto bad = executor->Execute(ctx::background(), managed_service("ollama", "0.5"), "rollback",
                               {.RuntimeVersion = "../x"});
  EXPECT_EQ(actionErrorOf(bad.Err).Code, "RUNTIME_INVALID_CONFIGURATION");
  EXPECT_EQ(actionErrorOf(bad.Err).Message, "Managed runtime version cannot be selected.");
  EXPECT_NE(bad.Err.message().find("runtimeVersion"), std::string::npos) << bad.Err.message();

  auto listing = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& e : fs::recursive_directory_iterator(runtime_dir)) {
      out.emplace_back(e.path().string(), fs::last_write_time(e.path()).time_since_epoch().count());
    }
    return out;
  };
  auto before = listing();
  auto r = executor->Execute(ctx::background(), managed_service("ollama", "0.5"), "rollback", {.RuntimeVersion = "0.4"});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(listing(), before);
  auto state = RuntimeInstallStateFromMetadata(r.Service.Metadata);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->RuntimeVersion, "0.4");
  EXPECT_EQ(state->LastAction, "rollback");
  EXPECT_EQ(r.Service.State, "stopped");
  EXPECT_EQ(r.Details.at("runtimeVersion"), "0.4");
  EXPECT_EQ(r.Details.at("executablePath"), "ollama");
  EXPECT_TRUE(r.Details.at("runtimeSelected").as_bool());
  EXPECT_FALSE(r.Details.contains("releaseVersion"));
  EXPECT_FALSE(r.Details.contains("runtimeBackend"));

  // A version whose metadata names another version is refused.
  retain("ollama", "0.3");
  testutil::write_file(fmt::format("{}/ollama/0.3/.quav-halyx-runtime.json", runtime_dir),
                       R"({"serviceId":"ollama","runtimeVersion":"0.2"})");
  auto mismatch = SelectManagedRuntimeVersion({runtime_dir, "ollama", "0.3", "", {}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "managed runtime selection metadata: must match the selected runtime version");
}

TEST_F(InstallTest, UninstallOfARunningManagedInstallRemovesEveryVersion) {
  install("ollama", {}, "0.4");
  install("ollama", {}, "0.5");
  auto started = executor->Execute(ctx::background(), managed_service("ollama", "0.5"), "start",
                                   {.Port = testutil::free_port()});
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");

  auto r = executor->Execute(ctx::background(), started.Service, "uninstall", {});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_FALSE(fs::exists(runtime_dir + "/ollama"));
  EXPECT_EQ(r.Details.at("runtimeRemovedVersions").as_int64(), 2);
  EXPECT_TRUE(r.Details.at("runtimeStopped").as_bool());
  EXPECT_FALSE(r.Service.Metadata.contains("runtimeInstall"));
  EXPECT_FALSE(r.Service.Metadata.contains("pid"));
  EXPECT_TRUE(r.Service.BaseURL.empty());
  EXPECT_EQ(r.Service.State, "stopped");
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(pid)));
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));

  // The directory is gone already: nothing to count.
  auto again = executor->Execute(ctx::background(), managed_service("ollama", "0.5"), "uninstall", {});
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_FALSE(again.Details.contains("runtimeRemovedVersions"));
}

TEST_F(InstallTest, UninstallRefusesSymlinksAndForeignProcesses) {
  // The runtime's directory is a link to somewhere else.
  std::string elsewhere = root.file("elsewhere");
  fs::create_directories(elsewhere + "/0.5");
  testutil::write_file(elsewhere + "/0.5/ollama", "keep");
  fs::create_directories(runtime_dir);
  fs::create_symlink(elsewhere, runtime_dir + "/ollama");
  auto linked = executor->Execute(ctx::background(), managed_service("ollama"), "uninstall", {});
  EXPECT_EQ(actionErrorOf(linked.Err).Code, "RUNTIME_UNINSTALL_FAILED");
  EXPECT_NE(linked.Err.message().find("must be a real runtime directory"), std::string::npos);
  EXPECT_EQ(testutil::read_file(elsewhere + "/0.5/ollama"), "keep");
  EXPECT_TRUE(fs::is_symlink(runtime_dir + "/ollama"));

  // A running record whose port is held by a process this service cannot prove its own.
  fs::remove(runtime_dir + "/ollama");
  std::string exe = install("llamacpp");
  testing::FakeProvider foreign;
  auto record = managed_service("llamacpp");
  record.State = "running";
  record.BaseURL = foreign.base_url() + "/v1";
  record.Metadata["pid"] = static_cast<int64_t>(::getpid());
  auto refused = executor->Execute(ctx::background(), record, "uninstall", {});
  EXPECT_EQ(actionErrorOf(refused.Err).Code, "RUNTIME_PROCESS_NOT_MANAGED");
  EXPECT_EQ(actionErrorOf(refused.Err).Message,
            "Halyx can remove a runtime while it is running only when this Halyx process owns that runtime process.");
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(refused.Service, record);
}

TEST_F(InstallTest, UninstallOfAPathInstallRemovesNoFile) {
  std::string exe = install("ollama");
  auto record = managed_service("ollama");
  record.Metadata["runtimeInstall"] = RuntimeInstallState{"path", "ollama", "", "", "", "", "install", ""}.Metadata();
  auto r = executor->Execute(ctx::background(), record, "uninstall", {});
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(r.Details.contains("runtimeRemovedVersions"));
  EXPECT_EQ(r.Details.at("installStrategy"), "path");
}

}  // namespace install_test
}  // namespace halyx::runtimes
