// The local action executor: carries out runtime actions on this machine. It
// checks that a runtime can run here, dispatches the action, and owns the
// table of runtime processes this service supervises (started or adopted),
// which the start, adoption, stop and restart fill and empty. It undoes a
// just-started process when the runner cannot save the new record, stops every
// supervised process at shutdown, and reports an exit nobody asked for.
//
// Process work holds the executor's mutex for its whole run (a start with its
// readiness wait, a stop with its grace period), so runtimes are started and
// stopped one at a time. Build it with NewLocalActionExecutor*: the exit
// watchers hold it weakly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/runtimes/action.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/launch.h"
#include "internal/runtimes/placement.h"
#include "internal/runtimes/llamacpp_preset.h"
#include "internal/runtimes/process.h"
#include "internal/runtimes/readiness_gate.h"
#include "internal/runtimes/startup_readiness.h"
#include "internal/runtimes/supervised.h"
#include "internal/runtimes/store_views.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

// Prepares the CLI proxy's configuration for a port; returns its file's path.
class CLIProxyRuntimeSupport {
 public:
  virtual ~CLIProxyRuntimeSupport() = default;
  virtual errs::Result<std::string> PrepareStart(int64_t port) = 0;
};

// Prepares the foundation-models sidecar; returns its API key.
class FoundationModelsRuntimeSupport {
 public:
  virtual ~FoundationModelsRuntimeSupport() = default;
  virtual errs::Result<std::string> PrepareStart(int64_t port) = 0;
};

struct LocalActionExecutorOptions {
  std::string RuntimeDir;
  std::string ModelCacheDir;
  std::shared_ptr<PresetAccelerationRuntimeReader> AccelerationReader;
  std::shared_ptr<runtimes::RuntimeTuningReader> RuntimeTuningReader;
  std::shared_ptr<StartupReadinessChecker> StartupReadiness;
  std::shared_ptr<CLIProxyRuntimeSupport> CLIProxy;
  std::shared_ptr<FoundationModelsRuntimeSupport> FoundationModels;
};

using ServiceHandler = std::function<void(const domain::Service&)>;

class LocalActionExecutor : public ActionExecutor,
                            public ActionRollbacker,
                            public ExecutorCloser,
                            public ServicesCloser,
                            public ManagedRuntimeAdopter,
                            public ModelCacheDirSetter,
                            public RuntimeProcessSnapshotter,
                            public RuntimeProcessOwnershipSnapshotter,
                            public RuntimeProcessIDResolver,
                            public RuntimeOutputReader,
                            public RuntimeControl,
                            public std::enable_shared_from_this<LocalActionExecutor> {
 public:
  // Without a command starter the executor uses the host's and refuses to
  // start runtimes without a recorded install; with one it looks such runtimes
  // up by program name. Without a readiness checker, the host's starter gets
  // the default HTTP checker; a given starter gets none.
  LocalActionExecutor(std::shared_ptr<CommandStarter> commands, LocalActionExecutorOptions options,
                      std::vector<std::shared_ptr<RuntimeInstaller>> installers = {});

  ActionResult Execute(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                       const ActionOptions& options) override;
  RollbackResult Rollback(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                          const ActionOptions& options) override;
  errs::Status Close(const ctx::Context& c) override;
  CloseResult CloseWithServices(const ctx::Context& c) override;
  bool CanAdoptManagedRuntime(const domain::Service& service) override;
  void SetModelCacheDir(std::string_view dir) override;

  // ---- views of the process table (each trims the id; a blank id answers empty)

  // These three only try the lock, so status probes never queue behind a
  // long start or stop.
  std::pair<runtimes::RuntimeProcessSnapshot, bool> RuntimeProcessSnapshot(std::string_view service_id) override;
  runtimes::RuntimeProcessOwnership RuntimeProcessOwnership(std::string_view service_id) override;
  std::pair<int, bool> RuntimeProcessID(std::string_view service_id) override;
  // These wait for the lock.
  std::pair<uint64_t, bool> RuntimeOutputCursor(std::string_view service_id) override;
  std::pair<std::string, bool> RuntimeOutputSince(std::string_view service_id, uint64_t cursor) override;

  void SetServiceReadiness(std::shared_ptr<ServiceReadiness> readiness);
  void SetUnexpectedExitHandler(ServiceHandler handler);
  void SetAfterInstallStarted(ServiceHandler handler);
  // The clock of "runtimeStartedAt" (the system clock by default).
  void SetClock(std::shared_ptr<timex::Clock> clock);

  // ---- placement inputs

  // Renders the llama.cpp router preset with these profiles and keeps them
  // for later starts; a failed write keeps the previous profiles.
  errs::Status WriteLlamaCppPlacementProfiles(const std::vector<LlamaCppPlacementProfile>& profiles) override;
  // Writes the MLX model settings with these placements (nothing is kept in
  // memory).
  errs::Status WriteMLXPlacementProfiles(const std::optional<std::vector<MLXPlacementProfile>>& profiles) override;
  // Ollama variables added at its next start (allow-listed names only); an
  // empty map removes them.
  errs::Status SetPlacementEnvironment(std::string_view runtime_id,
                                       const std::map<std::string, std::string>& env) override;
  // A managed restart with the stored tuning (else the running process's).
  std::pair<domain::Service, errs::Error> RestartForPlacement(const ctx::Context& c,
                                                              const domain::Service& service) override;
  errs::Result<domain::RuntimeTuningSettings> currentPlacementRuntimeTuning(const ctx::Context& c,
                                                                            std::string_view runtime_id);
  std::vector<LlamaCppPlacementProfile> llamaCppPlacementProfiles() const;
  // NAME=value entries sorted by name.
  std::vector<std::string> placementEnvironmentFor(std::string_view runtime_id) const;
  // The draft-model sections of presets whose acceleration is usable.
  std::vector<LlamaCppAccelerationProfile> llamaCppAccelerationProfiles(std::string_view models_dir) const;
  // The DFlash and native-MTP profiles of presets whose acceleration is usable.
  std::vector<MLXPresetAccelerationProfile> mlxAccelerationProfiles(std::string_view model_cache_dir) const;
  // The runtime names of the local MLX models.
  errs::Result<std::vector<std::string>> mlxMachineTuningRuntimeModels() const;

  // ---- the operations behind the actions (used within the package and by tests)

  ActionResult startManaged(const ctx::Context& c, const domain::Service& service, const ActionOptions& options);
  // The caller holds the mutex.
  ActionResult startManagedLocked(const ctx::Context& c, const domain::Service& service, const ActionOptions& options);
  ActionResult stopManaged(const ctx::Context& c, const domain::Service& service);
  ActionResult stopManagedLocked(const ctx::Context& c, const domain::Service& service);
  ActionResult restartManaged(const ctx::Context& c, const domain::Service& service, const ActionOptions& options);
  ActionResult enableManaged(const domain::Service& service);
  // install and update: the installer, then (install only) a start.
  ActionResult installManaged(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                              const ActionOptions& options);
  // rollback: select a retained managed version; nothing on disk changes.
  ActionResult selectManagedRuntimeVersion(const domain::Service& service, const ActionOptions& options);
  ActionResult uninstallManaged(const ctx::Context& c, const domain::Service& service);
  ActionResult disableManaged(const ctx::Context& c, const domain::Service& service);
  // The launch command of one start; the caller holds the mutex.
  errs::Result<LaunchCommand> startCommand(const domain::Service& service, const Descriptor& descriptor, int64_t port,
                                           const std::string& command, const domain::RuntimeTuningSettings& tuning);
  errs::Result<std::string> resolveRuntimeCommand(const domain::Service& service, const Descriptor& descriptor);
  // The executable of a managed install; nullopt (no error) when the install
  // is not a managed one.
  errs::Result<std::optional<std::string>> managedInstallExecutable(const domain::Service& service,
                                                                    const Descriptor& descriptor);
  errs::Status prepareManagedRuntimeStart(const Descriptor& descriptor);
  // The machine defaults and preset acceleration of the MLX model settings,
  // before an MLX start (mu held).
  errs::Status writeMLXAccelerationSettings(std::string_view base_path, std::string_view model_cache_dir,
                                            const domain::MLXRuntimeTuning& tuning);
  // Whether the table holds a process for the service (for tests and views).
  bool hasManagedProcess(std::string_view service_id);
  std::shared_ptr<ManagedProcess> managedProcessFor(std::string_view service_id);

 private:
  struct ManagedEntry {
    std::shared_ptr<ManagedProcess> process;
    int64_t port = 0;
    domain::Service service;
    domain::RuntimeTuningSettings runtimeTuning;
    bool stopping = false;
  };

  ActionResult executeManagedRuntime(const ctx::Context& c, const domain::Service& service,
                                     const ServiceAction& action, const ActionOptions& options);
  // Adopts a running runtime when the stored record proves it; mu held.
  std::optional<domain::Service> adoptManagedRuntimeLocked(const domain::Service& service,
                                                           const Descriptor& descriptor, int64_t port);
  errs::Status stopManagedProcessLocked(const ctx::Context& c, const std::string& service_id,
                                        const std::shared_ptr<ManagedProcess>& process);
  // The table entry of the service, adopting one when there is none; mu held.
  ManagedEntry* findManagedLocked(const domain::Service& service, int64_t requested_port);
  void watchManagedExit(const std::string& service_id, const std::shared_ptr<ManagedProcess>& process);

  std::shared_ptr<CommandStarter> commands_;
  std::shared_ptr<RuntimeInstaller> installer_;
  std::shared_ptr<StartupReadinessChecker> startup_;
  std::string runtimeDir_;
  std::string modelCacheDir_;
  std::shared_ptr<PresetAccelerationRuntimeReader> acceleration_;
  std::shared_ptr<RuntimeTuningReader> runtimeTuning_;
  std::shared_ptr<CLIProxyRuntimeSupport> cliproxy_;
  std::shared_ptr<FoundationModelsRuntimeSupport> foundationmodels_;
  ServiceHandler afterInstallStarted_;
  std::shared_ptr<ServiceReadiness> readiness_;
  ServiceHandler onUnexpectedExit_;
  bool allowUninstalledCommand_ = false;
  std::shared_ptr<timex::Clock> clock_;

  std::mutex mu_;
  std::map<std::string, ManagedEntry, std::less<>> managed_;

  mutable std::shared_mutex placementMu_;
  std::map<std::string, std::map<std::string, std::string>> placementEnvironment_;
  std::vector<LlamaCppPlacementProfile> llamaPlacementProfiles_;

  // Watches of managed processes and after-install hooks; they end with the
  // executor (Close, or its destruction), before the members they use.
  taskgroup::Group tasks_;
};

std::shared_ptr<LocalActionExecutor> NewLocalActionExecutorWithOptions(
    std::shared_ptr<CommandStarter> commands, LocalActionExecutorOptions options,
    std::vector<std::shared_ptr<RuntimeInstaller>> installers = {});
std::shared_ptr<LocalActionExecutor> NewLocalActionExecutor();

// The refusal for a runtime this host's operating system cannot run.
errs::Error unsupportedPlatformAction(const domain::Service& service, std::string_view goos);

}  // namespace halyx::runtimes
