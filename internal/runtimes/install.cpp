// Install, update, version selection and uninstall of a catalogued runtime.
#include "internal/runtimes/install.h"

#include <fmt/format.h>

#include "internal/logging/logging.h"
#include "internal/runtimes/executor.h"
#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

std::string pathInstallNotFoundMessage(const Descriptor& d) {
  if (d.Kind == domain::ProviderKindOllama) return "Ollama executable was not found for the Halyx-managed runtime.";
  if (d.Kind == domain::ProviderKindLlamaCpp) {
    return "llama.cpp server executable was not found for the Halyx-managed runtime.";
  }
  if (d.Kind == domain::ProviderKindMLX) return "Quav MLX runtime executable was not found for the Halyx-managed runtime.";
  return d.Name + " executable was not found for the Halyx-managed runtime.";
}

errs::Error notInstallAction(const ServiceAction& action) {
  return NewActionError(CodeActionUnsupported,
                        fmt::format("Runtime action {} is not an install action.", textfmt::quote(action)));
}

errs::Error noManagedExecutable(const domain::Service& service) {
  return NewActionError(CodeActionUnsupported, fmt::format("Runtime service {} does not have a managed executable.",
                                                           textfmt::quote(service.ID)));
}

}  // namespace

// ---- installers

std::shared_ptr<PathRuntimeInstaller> NewPathRuntimeInstaller(std::shared_ptr<ExecutableLooker> commands) {
  return std::make_shared<PathRuntimeInstaller>(std::move(commands));
}

domain::Service installedService(const domain::Service& service, const Descriptor& descriptor,
                                 const ServiceAction& action, const InstallOptions& options, timex::Time now) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  if (s.State.empty() || s.State == domain::ServiceStateUnknown) s.State = std::string(domain::ServiceStateStopped);
  int64_t port = options.Port;
  if (port == 0 && s.BaseURL.empty()) port = descriptor.DefaultPort;
  if (port > 0) s.BaseURL = BaseURLForPort(port);
  s.Managed = true;
  s.Metadata["managedBy"] = ManagedByHalyx;
  s.Metadata["runtimeInstall"] = NewPathRuntimeInstallState(descriptor, action, now).Metadata();
  return s;
}

boost::json::object installActionDetails(const domain::Service& service, const Descriptor& descriptor,
                                         const ServiceAction& action) {
  auto state = RuntimeInstallStateFromMetadata(service.Metadata).value_or(RuntimeInstallState{});
  boost::json::object details;
  details["installStrategy"] = state.Strategy.empty() ? std::string(InstallStrategyPath) : state.Strategy;
  details["executable"] = state.Executable.empty() ? descriptor.Executable : state.Executable;
  details["runtimeAction"] = action;
  if (action == "install") {
    details["runtimeInstalled"] = true;
  } else {
    details["runtimeUpdated"] = true;
  }
  if (!service.BaseURL.empty()) details["baseUrl"] = service.BaseURL;
  return details;
}

ActionResult PathRuntimeInstaller::Install(const ctx::Context&, const domain::Service& service,
                                           const ServiceAction& action, const InstallOptions& options) {
  auto descriptor = Find(service.ID);
  if (!descriptor || descriptor->Executable.empty()) {
    return {service,
            {},
            NewActionError(CodeActionUnsupported, fmt::format("Runtime service {} does not have an installable executable.",
                                                              textfmt::quote(service.ID)))};
  }
  if (action != "install" && action != "update") return {service, {}, notInstallAction(action)};
  auto version = textfmt::trim_space(options.RuntimeVersion);
  if (!version.empty()) return {service, {}, runtimeVersionNotAvailableActionError(version, *descriptor)};
  std::shared_ptr<ExecutableLooker> looker = commands_ ? commands_ : std::make_shared<OSCommandStarter>();
  if (auto found = looker->LookPath(descriptor->Executable); !found) {
    return {service, {}, NewActionError(CodeExecutableNotFound, pathInstallNotFoundMessage(*descriptor), found.error())};
  }
  domain::Service installed = installedService(service, *descriptor, action, options, timex::now());
  return {installed, installActionDetails(installed, *descriptor, action), {}};
}

ActionResult DisabledRuntimeInstaller::Install(const ctx::Context&, const domain::Service& service,
                                               const ServiceAction& action, const InstallOptions&) {
  if (action == "install" || action == "update") {
    return {service,
            {},
            NewActionError(CodeActionUnsupported, "Runtime install and update actions are disabled by server policy.")};
  }
  return {service, {}, notInstallAction(action)};
}

// ---- the executor's actions

ActionResult LocalActionExecutor::installManaged(const ctx::Context& c, const domain::Service& service,
                                                 const ServiceAction& action, const ActionOptions& options) {
  if (auto blocked = runtimeHostInstallBlocker(service.ID)) return {service, {}, blocked};
  std::shared_ptr<RuntimeInstaller> installer;
  {
    std::lock_guard lock(mu_);
    installer = installer_;
  }
  if (!installer) return {service, {}, NewActionError(CodeInstallFailed, "Runtime installer is not configured.")};
  InstallOptions install_options{options.Port, options.RuntimeVersion, options.ArtifactSource, options.Backend,
                                 options.Progress};
  ActionResult installed = installer->Install(c, service, action, install_options);
  if (installed.Err || action != "install") return installed;

  auto descriptor = Find(installed.Service.ID);
  if (descriptor && descriptor->Kind == domain::ProviderKindImages) {
    return {installed.Service, mergeActionMetadata(installed.Details, {{"runtimeInstalled", true}}), {}};
  }
  ActionResult started = startManaged(c, installed.Service, options);
  if (started.Err) {
    logging::warn("runtime install completed but start failed",
                  {{"serviceId", service.ID}, {"errorCode", actionErrorOf(started.Err).Code}});
    return {installed.Service,
            mergeActionMetadata(installed.Details, {{"runtimeInstalled", true}, {"startAfterInstallFailed", true}}),
            serviceStateChangedError(started.Err)};
  }
  ServiceHandler hook;
  {
    std::lock_guard lock(mu_);
    hook = afterInstallStarted_;
  }
  if (hook) {
    tasks_.go([hook, service = started.Service](const ctx::Context&) { hook(service); });
  }
  auto details = mergeActionMetadata(installed.Details,
                                     mergeActionMetadata(started.Details, {{"startedAfterInstall", true}}));
  return {started.Service, std::move(details), {}};
}

ActionResult LocalActionExecutor::selectManagedRuntimeVersion(const domain::Service& service,
                                                              const ActionOptions& options) {
  std::lock_guard lock(mu_);
  if (service.State == domain::ServiceStateRunning) {
    return {service,
            {},
            NewActionError(CodeInvalidConfiguration,
                           "Stop the runtime before selecting a retained managed runtime version.")};
  }
  auto descriptor = Find(service.ID);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return {service, {}, noManagedExecutable(service)};
  }
  auto state = SelectManagedRuntimeVersion({runtimeDir_, descriptor->ID, options.RuntimeVersion, "rollback", {}});
  if (!state) {
    return {service,
            {},
            NewActionError(CodeInvalidConfiguration, "Managed runtime version cannot be selected.", state.error())};
  }
  domain::Service selected = managedSelectedService(service, *descriptor, *state);
  boost::json::object details{{"installStrategy", "managed"},
                              {"executable", state->Executable},
                              {"runtimeAction", "rollback"},
                              {"runtimeVersion", state->RuntimeVersion},
                              {"executablePath", state->ExecutablePath},
                              {"runtimeSelected", true}};
  if (!state->ReleaseVersion.empty()) details["releaseVersion"] = state->ReleaseVersion;
  if (!state->Backend.empty()) details["runtimeBackend"] = state->Backend;
  if (!selected.BaseURL.empty()) details["baseUrl"] = selected.BaseURL;
  return {selected, std::move(details), {}};
}

ActionResult LocalActionExecutor::uninstallManaged(const ctx::Context& c, const domain::Service& service) {
  std::lock_guard lock(mu_);
  auto descriptor = Find(service.ID);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) {
    return {service, {}, noManagedExecutable(service)};
  }
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state) {
    return {service,
            {},
            NewActionError(CodeInvalidConfiguration,
                           fmt::format("Install {} with Halyx before removing it.", descriptor->Name))};
  }
  boost::json::object details{{"installStrategy", state->Strategy},
                              {"executable", state->Executable},
                              {"runtimeAction", "uninstall"},
                              {"runtimeUninstalled", true}};
  if (!state->RuntimeVersion.empty()) details["runtimeVersion"] = state->RuntimeVersion;

  domain::Service current = service;
  bool changed = false;
  auto stopEntry = [&](const std::shared_ptr<ManagedProcess>& process) -> errs::Error {
    if (auto st = stopManagedProcessLocked(c, service.ID, process); !st) {
      return NewActionError(CodeStopFailed, "Unable to stop managed runtime process before removing it.", st.error());
    }
    managed_.erase(service.ID);
    return {};
  };
  if (auto it = managed_.find(service.ID); it != managed_.end()) {
    auto process = it->second.process;
    if (managedProcessExited(process.get())) {
      managed_.erase(it);
      details["runtimeProcessExited"] = true;
    } else {
      if (auto err = stopEntry(process)) return {service, {}, err};
      details["runtimeStopped"] = true;
    }
    current = StoppedService(service);
    changed = true;
  } else if (service.State == domain::ServiceStateRunning) {
    int64_t port = PortFromBaseURL(service.BaseURL).value_or(descriptor->DefaultPort);
    auto adopted = adoptManagedRuntimeLocked(service, *descriptor, port);
    if (!adopted) {
      return {service,
              {},
              NewActionError(CodeProcessNotManaged,
                             "Halyx can remove a runtime while it is running only when this Halyx process owns that "
                             "runtime process.")};
    }
    if (auto err = stopEntry(managed_.find(service.ID)->second.process)) return {service, {}, err};
    current = StoppedService(*adopted);
    details["runtimeStopped"] = true;
    changed = true;
  }

  if (state->Strategy == InstallStrategyManaged) {
    auto removed = RemoveManagedRuntimeVersions(runtimeDir_, descriptor->ID);
    if (!removed) {
      auto err = NewActionError(CodeUninstallFailed, "Managed runtime files could not be removed.", removed.error());
      return {current, details, changed ? serviceStateChangedError(err) : err};
    }
    if (*removed > 0) details["runtimeRemovedVersions"] = *removed;
  }
  return {uninstalledRuntimeService(current, *descriptor), std::move(details), {}};
}

}  // namespace halyx::runtimes
