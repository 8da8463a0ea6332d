#include "internal/runtimes/executor.h"

#include <set>

#include <fmt/format.h>

#include "internal/runtimes/accelerated_presets.h"
#include "internal/runtimes/adoption.h"
#include "internal/runtimes/install.h"
#include "internal/runtimes/records.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

const std::set<std::string, std::less<>>& allowedOllamaPlacementNames() {
  static const std::set<std::string, std::less<>> names = {
      "CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES", "OLLAMA_FLASH_ATTENTION", "OLLAMA_KV_CACHE_TYPE",
      "OLLAMA_SCHED_SPREAD",  "OLLAMA_VULKAN",           "ROCR_VISIBLE_DEVICES"};
  return names;
}

bool allowedOllamaPlacementEnvironment(std::string_view key, std::string_view value) {
  if (!allowedOllamaPlacementNames().contains(key)) return false;
  if (value.empty() || value.size() > 1024) return false;
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace

errs::Error unsupportedPlatformAction(const domain::Service& service, std::string_view goos) {
  auto platforms = ServicePlatformRequirement(service);
  if (!platforms.empty()) {
    return NewActionError(CodeActionUnsupported,
                          fmt::format("Runtime service {} is supported only on {}, not {}.",
                                      textfmt::quote(service.ID), join(platforms, ", "), goos));
  }
  return NewActionError(CodeActionUnsupported,
                        fmt::format("Runtime service {} is not supported on {}.", textfmt::quote(service.ID), goos));
}

LocalActionExecutor::LocalActionExecutor(std::shared_ptr<CommandStarter> commands, LocalActionExecutorOptions options,
                                         std::vector<std::shared_ptr<RuntimeInstaller>> installers)
    : commands_(std::move(commands)),
      startup_(std::move(options.StartupReadiness)),
      runtimeDir_(textfmt::trim_space(options.RuntimeDir)),
      modelCacheDir_(textfmt::trim_space(options.ModelCacheDir)),
      acceleration_(std::move(options.AccelerationReader)),
      runtimeTuning_(std::move(options.RuntimeTuningReader)),
      cliproxy_(std::move(options.CLIProxy)),
      foundationmodels_(std::move(options.FoundationModels)),
      clock_(timex::system_clock()) {
  bool os_starter = !commands_;
  if (os_starter) {
    commands_ = std::make_shared<OSCommandStarter>();
  } else {
    allowUninstalledCommand_ = true;
  }
  // Without installers the runtime is installed by finding it on the search
  // path; a list whose first entry is empty leaves the executor without one.
  if (installers.empty()) {
    installer_ = NewPathRuntimeInstaller(commands_);
  } else {
    installer_ = installers.front();
  }
  if (!startup_ && os_starter) {
    startup_ = NewHTTPStartupReadinessChecker(nullptr, {.RuntimeDir = runtimeDir_});
  }
}

std::shared_ptr<LocalActionExecutor> NewLocalActionExecutorWithOptions(
    std::shared_ptr<CommandStarter> commands, LocalActionExecutorOptions options,
    std::vector<std::shared_ptr<RuntimeInstaller>> installers) {
  return std::make_shared<LocalActionExecutor>(std::move(commands), std::move(options), std::move(installers));
}

std::shared_ptr<LocalActionExecutor> NewLocalActionExecutor() {
  return NewLocalActionExecutorWithOptions(nullptr, {}, {});
}

void LocalActionExecutor::SetServiceReadiness(std::shared_ptr<ServiceReadiness> readiness) {
  std::lock_guard lock(mu_);
  readiness_ = std::move(readiness);
}

void LocalActionExecutor::SetUnexpectedExitHandler(ServiceHandler handler) {
  std::lock_guard lock(mu_);
  onUnexpectedExit_ = std::move(handler);
}

void LocalActionExecutor::SetAfterInstallStarted(ServiceHandler handler) {
  std::lock_guard lock(mu_);
  afterInstallStarted_ = std::move(handler);
}

void LocalActionExecutor::SetClock(std::shared_ptr<timex::Clock> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void LocalActionExecutor::SetModelCacheDir(std::string_view dir) {
  std::lock_guard lock(mu_);
  modelCacheDir_ = std::string(textfmt::trim_space(dir));
}

// ---- Execute and dispatch

ActionResult LocalActionExecutor::Execute(const ctx::Context& c, const domain::Service& service,
                                          const ServiceAction& action, const ActionOptions& options) {
  if (service.Kind == domain::ProviderKindImages &&
      !imagePipeline().SupportsHost(runtimeHostGOOS, runtimeHostGOARCH, imagePipeline().HostOSVersion())) {
    return {service, {}, NewActionError(CodeActionUnsupported, "Local images require macOS 26 or later on Apple Silicon.")};
  }
  if (!ServiceSupportsGOOS(service, runtimeHostGOOS)) {
    return {service, {}, unsupportedPlatformAction(service, runtimeHostGOOS)};
  }
  static const std::set<std::string, std::less<>> executable_kinds = {"ollama", "llamacpp",         "mlx",
                                                                      "cliproxy", "foundationmodels", "images"};
  if (!executable_kinds.contains(service.Kind)) {
    return {service,
            {},
            NewActionError(CodeActionUnsupported,
                           fmt::format("Runtime kind {} is not executable.", textfmt::quote(service.Kind)))};
  }
  return executeManagedRuntime(c, service, action, options);
}

ActionResult LocalActionExecutor::executeManagedRuntime(const ctx::Context& c, const domain::Service& service,
                                                        const ServiceAction& action, const ActionOptions& options) {
  if (action == "start") return startManaged(c, service, options);
  if (action == "stop") return stopManaged(c, service);
  if (action == "restart") return restartManaged(c, service, options);
  if (action == "enable") return enableManaged(service);
  if (action == "disable") return disableManaged(c, service);
  if (action == "install" || action == "update") return installManaged(c, service, action, options);
  if (action == "rollback") return selectManagedRuntimeVersion(service, options);
  if (action == "uninstall") return uninstallManaged(c, service);
  return {service,
          {},
          NewActionError(CodeActionUnsupported,
                         fmt::format("Runtime action {} is not supported.", textfmt::quote(action)))};
}

ActionResult LocalActionExecutor::enableManaged(const domain::Service& service) {
  domain::Service s = service;
  s.Enabled = true;
  return {s, {{"enabled", true}}, {}};
}

ActionResult LocalActionExecutor::disableManaged(const ctx::Context& c, const domain::Service& service) {
  std::lock_guard lock(mu_);
  ActionResult stopped = stopManagedLocked(c, service);
  ActionResult out;
  if (stopped.Err) {
    if (actionErrorOf(stopped.Err).Code != CodeProcessNotManaged || !hasActionError(stopped.Err)) {
      return {service, stopped.Details, stopped.Err};
    }
    out.Service = service;
  } else {
    out.Service = stopped.Service;
    out.Details = stopped.Details;
  }
  out.Service.Enabled = false;
  out.Details["enabled"] = false;
  return out;
}

// ---- rollback and shutdown

RollbackResult LocalActionExecutor::Rollback(const ctx::Context& c, const domain::Service& service,
                                             const ServiceAction& action, const ActionOptions&) {
  if (action != "start" && action != "restart") return {};
  std::lock_guard lock(mu_);
  auto it = managed_.find(service.ID);
  if (it == managed_.end()) return {};
  auto process = it->second.process;
  int pid = process->PID();
  if (managedProcessExited(process.get())) {
    managed_.erase(it);
    return {{{"rollbackProcessExited", true}, {"rollbackPid", pid}}, {}};
  }
  if (auto st = stopManagedProcessLocked(c, service.ID, process); !st) {
    return {{{"rollbackPid", pid}},
            NewActionError(CodeStopFailed, "Unable to stop managed runtime process after service state failed to save.",
                           st.error())};
  }
  managed_.erase(service.ID);
  return {{{"rollbackStopped", true}, {"rollbackStoppedPid", pid}}, {}};
}

CloseResult LocalActionExecutor::CloseWithServices(const ctx::Context& c) {
  std::vector<ManagedEntry> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : managed_) {
      entry.stopping = true;
      taken.push_back(std::move(entry));
    }
    managed_.clear();
  }
  CloseResult result;
  std::vector<errs::Error> failures;
  for (auto& entry : taken) {
    if (entry.service.ID.empty()) continue;
    if (managedProcessExited(entry.process.get())) {
      result.Services.push_back(StoppedService(entry.service));
      continue;
    }
    if (auto st = entry.process->Stop(c); !st) {
      failures.push_back(st.error());
      result.Services.push_back(entry.service);
      continue;
    }
    result.Services.push_back(ShutdownStoppedRunningService(entry.service));
  }
  result.Err = errs::join(std::move(failures));
  tasks_.close();
  return result;
}

errs::Status LocalActionExecutor::Close(const ctx::Context& c) {
  auto r = CloseWithServices(c);
  if (r.Err) return errs::fail(r.Err);
  return {};
}

// ---- the table

bool LocalActionExecutor::hasManagedProcess(std::string_view service_id) {
  std::lock_guard lock(mu_);
  return managed_.find(service_id) != managed_.end();
}

std::shared_ptr<ManagedProcess> LocalActionExecutor::managedProcessFor(std::string_view service_id) {
  std::lock_guard lock(mu_);
  auto it = managed_.find(service_id);
  return it == managed_.end() ? nullptr : it->second.process;
}

errs::Status LocalActionExecutor::stopManagedProcessLocked(const ctx::Context& c, const std::string& service_id,
                                                           const std::shared_ptr<ManagedProcess>& process) {
  auto it = managed_.find(service_id);
  if (it != managed_.end() && it->second.process == process) it->second.stopping = true;
  return process->Stop(c);
}

void LocalActionExecutor::watchManagedExit(const std::string& service_id,
                                           const std::shared_ptr<ManagedProcess>& process) {
  const auto* watchable = dynamic_cast<const ExitWatchableManagedProcess*>(process.get());
  if (watchable == nullptr) return;
  OneShot exited = watchable->ExitedChan();
  tasks_.go([this, service_id, process, exited](const ctx::Context& c) {
    if (!exited.wait(c)) return;
    ServiceHandler handler;
    domain::Service service;
    {
      std::lock_guard lock(mu_);
      auto it = managed_.find(service_id);
      if (it == managed_.end() || it->second.process != process || it->second.stopping) return;
      handler = onUnexpectedExit_;
      service = it->second.service;
    }
    if (handler) handler(service);
  });
}

// ---- adoption

std::optional<domain::Service> LocalActionExecutor::adoptManagedRuntimeLocked(const domain::Service& service,
                                                                              const Descriptor& descriptor,
                                                                              int64_t port) {
  auto pid = managedRuntimeAdoptablePID(service);
  if (!pid) return std::nullopt;
  const auto& hooks = adoptionHooks();
  int64_t adopted_pid = *pid;
  if (!hooks.verifyManagedRuntimeProcessIdentity(service, descriptor, runtimeDir_, adopted_pid, port)) {
    if (descriptor.Kind != domain::ProviderKindMLX || port <= 0) return std::nullopt;
    auto listener = hooks.managedRuntimeProcessPIDForTCPPort(port);
    if (!listener || !hooks.verifyManagedRuntimeProcessIdentity(service, descriptor, runtimeDir_, *listener, port)) {
      return std::nullopt;
    }
    adopted_pid = *listener;
  }
  domain::Service record = runningService(service, BaseURLForPort(port) + "/v1", adopted_pid);
  auto process = hooks.adoptManagedProcess(adopted_pid);
  if (auto* adopted = dynamic_cast<adoptedManagedProcess*>(process.get())) {
    adopted->setIdentityCheck(
        [expected = managedRuntimeExpectedProcessExecutablePaths(service, descriptor, runtimeDir_)](int pid) {
          for (const auto& path : expected) {
            if (adoptionHooks().managedRuntimeProcessExecutableMatches(pid, path)) return true;
          }
          return false;
        });
  }
  managed_[service.ID] = ManagedEntry{std::move(process), port, record, {}, false};
  return record;
}

bool LocalActionExecutor::CanAdoptManagedRuntime(const domain::Service& service) {
  auto descriptor = Find(service.ID);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = managed_.find(service.ID);
  if (it != managed_.end() && !managedProcessExited(it->second.process.get())) return true;
  return adoptManagedRuntimeLocked(service, *descriptor, managedPort(service, *descriptor, 0)).has_value();
}

// ---- placement inputs

errs::Status LocalActionExecutor::WriteLlamaCppPlacementProfiles(const std::vector<LlamaCppPlacementProfile>& profiles) {
  std::lock_guard lock(mu_);
  std::string models_dir = LlamaCppDir(modelCacheDir_);
  if (models_dir.empty()) {
    if (!profiles.empty()) return errs::fail("llama.cpp models directory is unavailable");
    std::unique_lock placement(placementMu_);
    llamaPlacementProfiles_.clear();
    return {};
  }
  auto written = writeLlamaCppModelsPresetWithOptions(models_dir, profiles, {}, llamaCppAccelerationProfiles(models_dir));
  if (!written) return errs::fail(written.error());
  std::unique_lock placement(placementMu_);
  llamaPlacementProfiles_ = profiles;
  return {};
}

errs::Status LocalActionExecutor::SetPlacementEnvironment(std::string_view runtime_id,
                                                          const std::map<std::string, std::string>& env) {
  if (textfmt::trim_space(runtime_id) != "ollama") return errs::fail("runtime placement environment is unsupported");
  for (const auto& [k, v] : env) {
    if (!allowedOllamaPlacementEnvironment(k, v)) {
      return errs::fail("runtime placement environment contains an invalid setting");
    }
  }
  std::unique_lock placement(placementMu_);
  if (env.empty()) {
    placementEnvironment_.erase("ollama");
  } else {
    placementEnvironment_["ollama"] = env;
  }
  return {};
}

std::vector<LlamaCppPlacementProfile> LocalActionExecutor::llamaCppPlacementProfiles() const {
  std::shared_lock placement(placementMu_);
  return llamaPlacementProfiles_;
}

std::vector<std::string> LocalActionExecutor::placementEnvironmentFor(std::string_view runtime_id) const {
  std::shared_lock placement(placementMu_);
  auto it = placementEnvironment_.find(std::string(textfmt::trim_space(runtime_id)));
  std::vector<std::string> out;
  if (it == placementEnvironment_.end()) return out;
  for (const auto& [k, v] : it->second) out.push_back(k + "=" + v);
  return out;
}

std::vector<LlamaCppAccelerationProfile> LocalActionExecutor::llamaCppAccelerationProfiles(
    std::string_view models_dir_in) const {
  std::vector<LlamaCppAccelerationProfile> out;
  std::string models_dir(textfmt::trim_space(models_dir_in));
  if (!acceleration_ || models_dir.empty()) return out;
  forEachLaunchableAcceleration(*acceleration_, [&](const domain::Preset& preset,
                                                    const domain::PresetAccelerationProfile& a,
                                                    const AcceleratedPresetModels& by_id) {
    if (a.Mode != domain::AccelerationModeClassicDraft) return;
    auto target = by_id.find(preset.ModelID);
    auto draft = by_id.find(a.DraftModelID);
    if (target == by_id.end() || draft == by_id.end()) return;
    if (target->second->ProviderID != draft->second->ProviderID) return;
    auto target_path = managedLlamaCppModelPath(models_dir, *target->second);
    auto draft_path = managedLlamaCppModelPath(models_dir, *draft->second);
    if (!target_path || !draft_path || !regularRuntimeFileExists(*target_path) ||
        !regularRuntimeFileExists(*draft_path)) {
      return;
    }
    out.push_back({"@preset/" + std::string(textfmt::trim_space(preset.Slug)), *target_path,
                   existingLlamaCppProjectorPath(*target_path), *draft_path});
  });
  return out;
}

}  // namespace halyx::runtimes
