#include "internal/runtimes/executor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "internal/runtimes/records.h"
#include "internal/runtimes/runner.h"
#include "internal/runtimes/executor_fixture_test.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

TEST_F(ExecutorTest, AManagedOllamaStartsThroughAJobAndIsReused) {
  ::setenv("QUAV_HALYX_TOKEN", "hlx_secret", 1);
  install("ollama");
  int port = testutil::free_port();
  auto job = run(managed_service("ollama"), "start", port);
  ::unsetenv("QUAV_HALYX_TOKEN");
  ASSERT_EQ(job.State, "succeeded") << jsonx::encode(job);
  EXPECT_EQ(job.Progress, 100);
  EXPECT_EQ(job.Metadata.at("command").as_string(), "ollama serve");
  EXPECT_EQ(job.Metadata.at("runtimeStatus").as_string(), "ready");

  auto s = stored("ollama");
  EXPECT_EQ(s.State, "running");
  EXPECT_TRUE(s.Managed);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.BaseURL, fmt::format("http://127.0.0.1:{}/v1", port));
  EXPECT_EQ(s.Metadata.at("managedBy").as_string(), "quav-halyx");
  EXPECT_TRUE(s.Metadata.contains("runtimeStartedAt"));
  auto pid = *metadataInt(s.Metadata, "pid");

  auto d = testutil::wait_dump(dump_path("ollama"));
  EXPECT_EQ(d.pid, pid);
  EXPECT_EQ(d.pgid, pid);
  EXPECT_EQ(d.argv.back(), "serve");
  EXPECT_TRUE(d.has_env(fmt::format("OLLAMA_HOST=127.0.0.1:{}", port)));
  EXPECT_TRUE(d.has_env("OLLAMA_NUM_PARALLEL=1"));
  EXPECT_TRUE(d.has_env("OLLAMA_MODELS=" + cache_dir + "/ollama"));
  EXPECT_FALSE(d.has_env_name("QUAV_HALYX_TOKEN"));

  // A second start reuses the process; another port is a conflict.
  auto again = executor->Execute(ctx::background(), s, "start", {});
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_TRUE(again.Details.at("reused").as_bool());
  EXPECT_EQ(*metadataInt(again.Service.Metadata, "pid"), pid);
  EXPECT_EQ(again.Service.Metadata.at("runtimeStartedAt"), s.Metadata.at("runtimeStartedAt"));
  auto conflict = executor->Execute(ctx::background(), s, "start", {.Port = testutil::free_port()});
  EXPECT_EQ(actionErrorOf(conflict.Err).Code, "RUNTIME_PORT_CONFLICT");

  std::atomic<int> unexpected{0};
  executor->SetUnexpectedExitHandler([&](const domain::Service&) { unexpected++; });
  auto stopped = executor->Execute(ctx::background(), s, "stop", {});
  ASSERT_FALSE(stopped.Err);
  EXPECT_EQ(stopped.Details.at("stoppedPid").as_int64(), pid);
  EXPECT_EQ(stopped.Service.State, "stopped");
  EXPECT_FALSE(stopped.Service.Metadata.contains("pid"));
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(pid)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(ExecutorTest, AnEngineThatExitsAtOnceFailsTheJobAndLeavesNothing) {
  install("ollama", {{"FAKE_ENGINE_EXIT", "3"}});
  auto job = run(managed_service("ollama"), "start", testutil::free_port());
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Metadata.at("errorCode").as_string(), "RUNTIME_START_FAILED");
  EXPECT_EQ(job.Metadata.at("errorMessage").as_string(), "Unable to start quav-halyx-ollama.");
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
  EXPECT_FALSE(*st.sqlite->FindService(ctx::background(), "ollama"));
}

TEST_F(ExecutorTest, AnotherProgramOnThePortIsNotTakenForTheEngine) {
  executor = make_executor(1500ms);
  runner = NewActionRunner(ctx::background(), st.views, executor, registry);
  halyx::testing::FakeProvider other;
  other.reply({.status = 200, .body = R"({"version":"0.0.1"})"});
  int port = std::stoi(other.base_url().substr(other.base_url().rfind(':') + 1));
  install("ollama", {{"FAKE_ENGINE_NO_LISTEN", "1"}});
  auto begin = std::chrono::steady_clock::now();
  auto job = run(managed_service("ollama"), "start", port);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1400ms);
  EXPECT_EQ(job.State, "failed");
  EXPECT_EQ(job.Metadata.at("errorCode").as_string(), "RUNTIME_START_FAILED");
  EXPECT_EQ(job.Metadata.at("runtimeStatus").as_string(), "endpoint_ownership_unconfirmed");
  EXPECT_FALSE(other.requests().empty());
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
  EXPECT_FALSE(testutil::process_alive(testutil::wait_dump(dump_path("ollama")).pid));
}

TEST_F(ExecutorTest, AProcessThatExitsWhileStartingEndsTheWait) {
  install("ollama", {{"FAKE_ENGINE_NO_LISTEN", "1"}, {"FAKE_ENGINE_EXIT_AFTER_MS", "300"}});
  auto r = start_installed("ollama");
  auto e = actionErrorOf(r.Err);
  EXPECT_EQ(e.Message, "Runtime process exited before its health endpoint became ready.");
  EXPECT_EQ(e.Metadata.at("runtimeStatus").as_string(), "process_exited");
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
}

TEST_F(ExecutorTest, AFreshExecutorAdoptsTheRunningEngine) {
  install("ollama");
  int port = testutil::free_port();
  auto started = start_installed("ollama", port);
  ASSERT_FALSE(started.Err) << started.Err.message();
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  // The record as a later run reads it back from its JSON form.
  auto record = *jsonx::decode<domain::Service>(jsonx::encode(started.Service));

  auto fresh = make_executor(10s);
  EXPECT_TRUE(fresh->CanAdoptManagedRuntime(record));
  auto adopted = fresh->Execute(ctx::background(), record, "start", {});
  ASSERT_FALSE(adopted.Err) << adopted.Err.message();
  EXPECT_TRUE(adopted.Details.at("reused").as_bool());
  EXPECT_EQ(adopted.Details.at("pid").as_int64(), pid);
  EXPECT_EQ(*metadataInt(adopted.Service.Metadata, "pid"), pid);

  // An unrelated process id in a stored record is never adopted.
  auto foreign = record;
  foreign.Metadata["pid"] = static_cast<int64_t>(::getpid());
  auto other = make_executor(10s);
  EXPECT_FALSE(other->CanAdoptManagedRuntime(foreign));
  auto refused = other->Execute(ctx::background(), foreign, "stop", {});
  EXPECT_EQ(actionErrorOf(refused.Err).Code, "RUNTIME_PROCESS_NOT_MANAGED");

  // The adopting executor stops the engine at once.
  auto stopped = fresh->Execute(ctx::background(), adopted.Service, "stop", {});
  ASSERT_FALSE(stopped.Err) << stopped.Err.message();
  EXPECT_EQ(stopped.Details.at("stoppedPid").as_int64(), pid);
  EXPECT_TRUE(testutil::eventually([&] { return !testutil::process_alive(static_cast<int>(pid)); }));
}

TEST_F(ExecutorTest, LlamaCppGetsItsRouterPreset) {
  install("llamacpp");
  std::string models = cache_dir + "/llamacpp";
  testutil::write_file(models + "/a.gguf", "GGUF");
  testutil::write_file(models + "/sub/b.gguf", "GGUF");
  ASSERT_TRUE(executor->WriteLlamaCppPlacementProfiles({{"a.gguf", {{"n-gpu-layers", "12"}}}}));
  auto r = start_installed("llamacpp");
  ASSERT_FALSE(r.Err) << r.Err.message();
  std::string ini = models + "/.quav-halyx-models.ini";
  EXPECT_EQ(testutil::read_file(ini), "version = 1\n\n"
                                      "[a.gguf]\nmodel = " + models + "/a.gguf\nn-gpu-layers = 12\n\n"
                                      "[sub/b.gguf]\nmodel = " + models + "/sub/b.gguf\n\n");
  EXPECT_EQ(testutil::file_mode(ini), 0600u);
  auto d = testutil::wait_dump(dump_path("llamacpp"));
  auto at = [&](std::string_view flag) {
    auto it = std::find(d.argv.begin(), d.argv.end(), flag);
    return it == d.argv.end() || it + 1 == d.argv.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(at("--models-preset"), ini);
  EXPECT_EQ(at("--cache-reuse"), "256");
  EXPECT_EQ(at("--parallel"), "1");
  EXPECT_EQ(r.Details.at("command").as_string(),
            fmt::format("llama-server --no-ui --models-preset <generated> --host 127.0.0.1 --port {} --parallel 1 "
                        "--cache-reuse 256",
                        at("--port")));
}

TEST_F(ExecutorTest, RefusalsCarryTheirCodesAndMessages) {
  struct Case {
    domain::Service service;
    std::string action;
    std::string code;
    std::string message;
  };
  auto no_install = ServiceForDescriptor(*Find("ollama"));
  auto bad_version = managed_service("ollama", "..");
  auto missing = managed_service("llamacpp", "9.9");
  domain::Service openai;
  openai.ID = "openai-main";
  openai.Kind = "openai";
  std::vector<Case> cases = {
      {managed_service("ollama"), "pause", "RUNTIME_ACTION_UNSUPPORTED", "Runtime action \"pause\" is not supported."},
      {ServiceForDescriptor(*Find("mlx")), "start", "RUNTIME_ACTION_UNSUPPORTED",
       "Runtime service \"mlx\" is supported only on darwin, not linux."},
      {ServiceForDescriptor(*Find("cluster")), "start", "RUNTIME_ACTION_UNSUPPORTED",
       "Runtime service \"cluster\" is supported only on darwin, not linux."},
      {ServiceForDescriptor(*Find("images")), "start", "RUNTIME_ACTION_UNSUPPORTED",
       "Local images require macOS 26 or later on Apple Silicon."},
      {openai, "start", "RUNTIME_ACTION_UNSUPPORTED", "Runtime kind \"openai\" is not executable."},
      {no_install, "start", "RUNTIME_INVALID_CONFIGURATION", "Install quav-halyx-ollama with Halyx before starting it."},
      {bad_version, "start", "RUNTIME_INSTALL_FAILED", "Managed runtime install version is invalid."},
      {missing, "start", "RUNTIME_EXECUTABLE_NOT_FOUND",
       "Managed runtime executable was not found in the Halyx runtime directory."},
  };
  for (const auto& c : cases) {
    auto r = executor->Execute(ctx::background(), c.service, c.action, {});
    auto e = actionErrorOf(r.Err);
    EXPECT_EQ(e.Code, c.code) << c.message;
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(r.Service.ID, c.service.ID);
  }
  domain::Service other;
  other.ID = "mine";
  other.Kind = "openai";
  EXPECT_EQ(unsupportedPlatformAction(other, "linux").message(), "Runtime service \"mine\" is not supported on linux.");
}

TEST_F(ExecutorTest, EnableAndDisable) {
  auto s = managed_service("ollama");
  s.Enabled = false;
  auto enabled = executor->Execute(ctx::background(), s, "enable", {});
  ASSERT_FALSE(enabled.Err);
  EXPECT_TRUE(enabled.Service.Enabled);
  EXPECT_EQ(enabled.Details, (boost::json::object{{"enabled", true}}));
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));

  // A runtime whose process this service cannot prove its own is disabled and left running.
  auto foreign = managed_service("ollama");
  foreign.State = "running";
  foreign.Metadata["pid"] = static_cast<int64_t>(::getpid());
  foreign.Metadata["managedBy"] = "quav-halyx";
  auto disabled = executor->Execute(ctx::background(), foreign, "disable", {});
  ASSERT_FALSE(disabled.Err) << disabled.Err.message();
  EXPECT_FALSE(disabled.Service.Enabled);
  EXPECT_EQ(disabled.Details, (boost::json::object{{"enabled", false}}));

  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err);
  auto off = executor->Execute(ctx::background(), started.Service, "disable", {});
  ASSERT_FALSE(off.Err);
  EXPECT_EQ(off.Service.State, "stopped");
  EXPECT_FALSE(off.Service.Enabled);
  EXPECT_FALSE(off.Details.at("enabled").as_bool());
  EXPECT_TRUE(off.Details.contains("stoppedPid"));
}

TEST_F(ExecutorTest, AnExitNobodyAskedForIsReportedOnce) {
  install("ollama");
  std::mutex mu;
  std::vector<domain::Service> reported;
  executor->SetUnexpectedExitHandler([&](const domain::Service& s) {
    std::lock_guard lock(mu);
    reported.push_back(s);
  });
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err);
  ::kill(static_cast<int>(*metadataInt(started.Service.Metadata, "pid")), SIGKILL);
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(mu);
    return !reported.empty();
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], started.Service);
}

TEST_F(ExecutorTest, ShutdownStopsEverythingAndReportsRecords) {
  install("ollama");
  install("llamacpp", {{"FAKE_ENGINE_EXIT_AFTER_MS", "400"}});
  auto ollama = start_installed("ollama");
  ASSERT_FALSE(ollama.Err);
  auto llama = start_installed("llamacpp");
  ASSERT_FALSE(llama.Err);
  auto llama_process = executor->managedProcessFor("llamacpp");
  ASSERT_TRUE(testutil::eventually([&] { return managedProcessExited(llama_process.get()); }));

  auto closed = executor->CloseWithServices(ctx::background());
  ASSERT_FALSE(closed.Err);
  ASSERT_EQ(closed.Services.size(), 2u);
  for (const auto& s : closed.Services) {
    EXPECT_FALSE(s.Metadata.contains("pid"));
    EXPECT_EQ(s.Metadata.at("managedBy").as_string(), "quav-halyx");
    EXPECT_EQ(s.State, s.ID == "ollama" ? "running" : "stopped") << s.ID;
  }
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(*metadataInt(ollama.Service.Metadata, "pid"))));
}

TEST_F(ExecutorTest, RollbackStopsAJustStartedProcess) {
  install("ollama");
  auto started = start_installed("ollama");
  ASSERT_FALSE(started.Err);
  auto pid = *metadataInt(started.Service.Metadata, "pid");
  EXPECT_TRUE(executor->Rollback(ctx::background(), started.Service, "stop", {}).Details.empty());
  auto undone = executor->Rollback(ctx::background(), started.Service, "start", {});
  ASSERT_FALSE(undone.Err);
  EXPECT_EQ(undone.Details, (boost::json::object{{"rollbackStopped", true}, {"rollbackStoppedPid", pid}}));
  EXPECT_FALSE(executor->hasManagedProcess("ollama"));
  EXPECT_FALSE(testutil::process_alive(static_cast<int>(pid)));
}

}  // namespace
}  // namespace halyx::runtimes
