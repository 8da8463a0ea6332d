// The executor fixture shared by the executor tests: a runtime directory with
// fake engines installed as managed runtimes, a real store and a runner.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/runtimes/executor.h"
#include "internal/runtimes/runner.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {

using namespace std::chrono_literals;
using testutil::TempDir;

// A service record of a runtime installed in the runtime directory.
inline domain::Service managed_service(const std::string& id, const std::string& version = "0.5") {
  auto d = *Find(id);
  domain::Service s = ServiceForDescriptor(d);
  s.State = "stopped";
  s.Metadata["runtimeInstall"] =
      RuntimeInstallState{"managed", d.Executable, version, "", "", d.Executable, "install", ""}.Metadata();
  return s;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_dir = root.file("runtimes");
    cache_dir = root.file("cache");
    executor = make_executor(10s);
    registry = jobs::NewRegistry();
    runner = NewActionRunner(ctx::background(), st.views, executor, registry);
  }
  void TearDown() override {
    if (executor) (void)executor->CloseWithServices(ctx::background());
  }

  std::shared_ptr<LocalActionExecutor> make_executor(std::chrono::nanoseconds timeout,
                                                     std::shared_ptr<CLIProxyRuntimeSupport> cliproxy = nullptr) {
    LocalActionExecutorOptions o;
    o.RuntimeDir = runtime_dir;
    o.ModelCacheDir = cache_dir;
    o.CLIProxy = std::move(cliproxy);
    o.StartupReadiness = NewHTTPStartupReadinessChecker(nullptr, {.RuntimeDir = runtime_dir, .Timeout = timeout});
    return NewLocalActionExecutorWithOptions(nullptr, o);
  }

  // Installs the fake as the runtime's managed executable; returns its path.
  std::string install(const std::string& id, std::map<std::string, std::string> settings = {},
                      const std::string& version = "0.5") {
    std::string exe = fmt::format("{}/{}/{}/{}", runtime_dir, id, version, Find(id)->Executable);
    testutil::install_fake_engine(exe);
    settings["FAKE_ENGINE_DUMP"] = dump_path(id);
    testutil::fake_settings(exe, settings);
    return exe;
  }
  std::string dump_path(const std::string& id) { return root.file(id + ".dump"); }

  // Starts the installed runtime through the executor on the port (a free one
  // when none is given).
  ActionResult start_installed(const std::string& id, int port = 0) {
    return executor->Execute(ctx::background(), managed_service(id), "start",
                             {.Port = port > 0 ? port : testutil::free_port()});
  }

  domain::Job queue(const std::string& id, const std::string& action, int64_t port) {
    domain::Job job{"job-" + std::to_string(++jobs_made), "runtime." + action, "queued", 0,
                    {{"serviceId", id}, {"action", action}}};
    if (port > 0) job.Metadata["port"] = port;
    EXPECT_TRUE(st.sqlite->PutJob(ctx::background(), job));
    return job;
  }

  // Runs an action through a stored job; returns the job as stored at the end.
  domain::Job run(const domain::Service& service, const std::string& action, int64_t port = 0) {
    ActionRequest r;
    r.Job = queue(service.ID, action, port);
    r.Service = service;
    r.Action = action;
    r.Port = port;
    (void)runner->Run(ctx::background(), r);
    return **st.sqlite->FindJob(ctx::background(), r.Job.ID);
  }

  domain::Service stored(const std::string& id) { return **st.sqlite->FindService(ctx::background(), id); }

  TempDir root;
  std::string runtime_dir, cache_dir;
  testutil::TestStore st;
  std::shared_ptr<LocalActionExecutor> executor;
  std::shared_ptr<jobs::Registry> registry;
  std::shared_ptr<ActionRunner> runner;
  int jobs_made = 0;
};

}  // namespace halyx::runtimes
