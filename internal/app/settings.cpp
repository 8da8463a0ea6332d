// The settings routes as the service assembles them: the store with the
// organisation's policy laid over it, the policy installation, what automatic
// runtime tuning resolves to on this machine, the live status of runtimes and
// the runners that keep a models directory.
#include "internal/app/root.h"
#include "internal/modelactions/runner.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/telemetrystore/telemetry_views.h"
#include "internal/version/version.h"
#include "internal/localconcurrency/localconcurrency.h"
#include "internal/runtimes/launch.h"
#include "internal/runtimes/seams.h"

namespace halyx::app {

settingsapi::SettingsDeps settingsDeps(const SettingsWiring& w) {
  settingsapi::SettingsDeps deps;
  deps.Store = w.State;
  deps.ManagedSettings = w.ManagedSettings;
  deps.AutoConcurrency = [](const ctx::Context& c) { return localconcurrency::Default().Auto(c); };
  // Runtime supervision gives the MLX runtime the same ceiling when it starts one.
  deps.MLXMemoryCeilingBytes = [] { return runtimes::mlxMemoryCeilingBytes(runtimes::mlxHostTotalMemoryBytes()); };
  // No destination for shared benchmark results is part of this build.
  deps.BenchmarkShareAvailable = [](const ctx::Context&) { return false; };
  if (auto status = w.Runtimes.Status) {
    deps.ProbeService = [status](const ctx::Context& c, const domain::Service& s) { return status->ProbeService(c, s); };
  }
  // The runtime runner hands the directory on to the runtimes it starts; the
  // model action runner's executor pulls into it and reads it.
  if (auto runner = w.Runtimes.Runner) {
    deps.ModelCacheDirSetters.push_back([runner](std::string_view dir) { runner->SetModelCacheDir(dir); });
  }
  if (auto runner = w.ModelActions) {
    deps.ModelCacheDirSetters.push_back([runner](std::string_view dir) { runner->SetModelCacheDir(dir); });
  }
  return deps;
}

runtimeadminapi::RuntimeAdminDeps runtimeAdminDeps(const RuntimeAdminWiring& w) {
  runtimeadminapi::RuntimeAdminDeps deps;
  deps.Store = w.State;
  deps.Gauges = std::make_shared<telemetrystore::SQLiteTelemetryViews>(*w.State);
  deps.Tools = w.Tools;
  deps.Vault = w.Vault;
  deps.Updater = runtimeadminapi::NewUpdater(selfupdate::NewForRuntimeWithDoer(std::string(version::Version()), nullptr));
  deps.Restarter = runtimeadminapi::NewRestarter(selfupdate::NewRestarterForRuntime());
  deps.Decommissioner = runtimeadminapi::NewDecommissioner(selfupdate::NewDecommissionerForRuntime());
  if (auto control = w.Control) {
    deps.StopModelsForUpdate = [control](const http::Request& r) { return control->stopModelsForUpdate(r); };
  }
  return deps;
}

}  // namespace halyx::app
