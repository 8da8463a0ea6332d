// The start action of a managed runtime: reuse or adopt a running engine, or
// resolve the executable, build the launch command, start the child, wait
// until it answers and owns its port, and watch its exit. A failed start
// leaves no process behind.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/runtimes/adoption.h"
#include "internal/runtimes/executor.h"
#include "internal/runtimes/records.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

std::string executable_not_found_message(const Descriptor& d) {
  if (d.Kind == domain::ProviderKindOllama) return "Ollama executable was not found for the Halyx-managed runtime.";
  if (d.Kind == domain::ProviderKindLlamaCpp) {
    return "llama.cpp server executable was not found for the Halyx-managed runtime.";
  }
  if (d.Kind == domain::ProviderKindMLX) return "Quav MLX runtime executable was not found for the Halyx-managed runtime.";
  return d.Name + " executable was not found for the Halyx-managed runtime.";
}

std::string loopback_base_url(int64_t port) { return BaseURLForPort(port) + "/v1"; }

}  // namespace

ActionResult LocalActionExecutor::startManaged(const ctx::Context& c, const domain::Service& service,
                                               const ActionOptions& options) {
  std::lock_guard lock(mu_);
  auto finish = beginStart(readiness_, service.ID);
  ActionResult r = startManagedLocked(c, service, options);
  finish();
  return r;
}

ActionResult LocalActionExecutor::startManagedLocked(const ctx::Context& c, const domain::Service& service_in,
                                                     const ActionOptions& options) {
  auto descriptor = Find(service_in.ID);
  if (!descriptor || descriptor->Executable.empty()) {
    return {service_in,
            {},
            NewActionError(CodeActionUnsupported, fmt::format("Runtime service {} does not have a managed executable.",
                                                              textfmt::quote(service_in.ID)))};
  }
  domain::Service service = service_in;
  service.Enabled = true;

  int64_t port = managedPort(service, *descriptor, options.Port);
  if (port == 0) {
    return {service,
            {},
            NewActionError(CodeActionUnsupported, fmt::format("Runtime service {} does not have a default port.",
                                                              textfmt::quote(service.ID)))};
  }
  if (descriptor->Kind == domain::ProviderKindImages) {
    if (auto st = imagePipeline().VerifyInstalled(c, modelCacheDir_); !st) {
      return {service, {}, NewActionError(CodeInvalidConfiguration, "The image model needs to be prepared again.", st.error())};
    }
  }
  if (auto st = prepareManagedRuntimeStart(*descriptor); !st) return {service, {}, st.error()};

  std::string base_url = loopback_base_url(port);

  if (auto it = managed_.find(service.ID); it != managed_.end()) {
    ManagedEntry& entry = it->second;
    bool gone = false;
    if (dynamic_cast<adoptedManagedProcess*>(entry.process.get()) != nullptr) {
      gone = !adoptionHooks().verifyManagedRuntimeProcessIdentity(entry.service, *descriptor, runtimeDir_,
                                                                  entry.process->PID(), entry.port);
    }
    if (gone || managedProcessExited(entry.process.get())) {
      managed_.erase(it);
    } else {
      if (options.Port > 0 && entry.port > 0 && options.Port != entry.port) {
        return {service,
                {},
                NewActionError(CodePortConflict,
                               "Runtime is already running on a different port. Use restart to change ports.")};
      }
      std::string url = loopback_base_url(entry.port);
      domain::Service reused =
          preserveRuntimeStartedAt(runningService(service, url, entry.process->PID()), entry.service);
      entry.service = reused;
      return {reused, {{"pid", entry.process->PID()}, {"baseUrl", url}, {"reused", true}}, {}};
    }
  }

  if (auto adopted = adoptManagedRuntimeLocked(service, *descriptor, port)) {
    auto pid = metadataInt(adopted->Metadata, "pid").value_or(0);
    return {*adopted, {{"pid", pid}, {"baseUrl", adopted->BaseURL}, {"reused", true}, {"adopted", true}}, {}};
  }

  auto command = resolveRuntimeCommand(service, *descriptor);
  if (!command) {
    if (hasActionError(command.error())) return {service, {}, command.error()};
    return {service, {}, NewActionError(CodeExecutableNotFound, executable_not_found_message(*descriptor), command.error())};
  }

  if (descriptor->Kind == domain::ProviderKindMLX) importPendingMLXSidecars(c, *command, modelCacheDir_);

  auto launch = startCommand(service, *descriptor, port, *command, options.RuntimeTuning);
  if (!launch) {
    return {service,
            {},
            NewActionError(CodeInvalidConfiguration,
                           fmt::format("Unable to prepare {} startup configuration.", descriptor->Name),
                           launch.error())};
  }
  for (auto& e : managedRuntimeBackendEnvironment(service)) launch->env.push_back(std::move(e));

  auto started_process = commands_->Start(c, *command, launch->args, launch->env);
  if (!started_process) {
    return {service,
            {},
            NewActionError(CodeStartFailed, fmt::format("Unable to start {}.", descriptor->Name),
                           started_process.error())};
  }
  std::shared_ptr<ManagedProcess> process = *started_process;
  int pid = process->PID();
  domain::Service started = markRuntimeStarted(runningService(service, base_url, pid), clock_->now());
  managed_[service.ID] = ManagedEntry{process, port, started, options.RuntimeTuning, false};
  boost::json::object details{{"pid", pid}, {"baseUrl", base_url}, {"command", launch->display}};

  if (startup_) {
    auto ready = startup_->WaitReady(c, started, process);
    if (!ready) {
      managed_.erase(service.ID);
      if (auto st = stopFailedStartProcess(*process); !st) {
        return {service,
                {},
                NewActionError(CodeStartFailed, "Runtime started but did not become ready and could not be stopped.",
                               errs::join(ready.error(), st.error()),
                               hasActionError(ready.error()) ? actionErrorOf(ready.error()).Metadata
                                                             : boost::json::object{})};
      }
      return {service, {}, ready.error()};
    }
    details = mergeActionMetadata(details, *ready);
  }
  watchManagedExit(service.ID, process);
  return {started, details, {}};
}

errs::Status LocalActionExecutor::prepareManagedRuntimeStart(const Descriptor& descriptor) {
  if (descriptor.Kind != domain::ProviderKindLlamaCpp || modelCacheDir_.empty()) return {};
  std::string dir = LlamaCppDir(modelCacheDir_);
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return errs::fail(NewActionError(CodeInvalidConfiguration, "llama.cpp models directory could not be prepared.",
                                     errs::from_errno(ec.value(), "mkdir " + dir)));
  }
  return {};
}

errs::Result<std::string> LocalActionExecutor::resolveRuntimeCommand(const domain::Service& service,
                                                                     const Descriptor& descriptor) {
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state) {
    if (allowUninstalledCommand_) return commands_->LookPath(descriptor.Executable);
    return errs::fail(NewActionError(CodeInvalidConfiguration,
                                     fmt::format("Install {} with Halyx before starting it.", descriptor.Name)));
  }
  if (state->Strategy == InstallStrategyPath) {
    if (state->Executable != descriptor.Executable) {
      return errs::fail(
          NewActionError(CodeInstallFailed, "Runtime install metadata does not match the runtime descriptor."));
    }
    return commands_->LookPath(descriptor.Executable);
  }
  if (state->Strategy == InstallStrategyManaged) {
    auto path = managedInstallExecutable(service, descriptor);
    if (!path) return errs::fail(path.error());
    return path->value_or("");
  }
  return errs::fail(NewActionError(CodeInstallFailed, "Runtime install metadata strategy is not supported."));
}

errs::Result<std::optional<std::string>> LocalActionExecutor::managedInstallExecutable(const domain::Service& service,
                                                                                       const Descriptor& descriptor) {
  auto state = RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != InstallStrategyManaged) return std::optional<std::string>();
  auto failed = [](std::string message) { return errs::fail(NewActionError(CodeInstallFailed, std::move(message))); };
  if (runtimeDir_.empty()) return failed("Managed runtime install root is not configured.");
  if (state->RuntimeVersion.empty() || state->ExecutablePath.empty()) {
    return failed("Managed runtime install metadata is incomplete.");
  }
  if (!cleanManagedRuntimePathSegment(state->RuntimeVersion)) return failed("Managed runtime install version is invalid.");
  auto cleaned = cleanManifestRelativePath(state->ExecutablePath);
  if (!cleaned) return failed("Managed runtime install executable path is invalid.");
  std::string_view last = *cleaned;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (state->Executable != descriptor.Executable || last != descriptor.Executable) {
    return failed("Managed runtime install executable does not match the runtime descriptor.");
  }
  auto path = managedRuntimeExecutablePath(runtimeDir_, service.ID, state->RuntimeVersion, *cleaned);
  if (!path) return failed("Managed runtime install path is invalid.");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return errs::fail(
        NewActionError(CodeExecutableNotFound, "Managed runtime executable was not found in the Halyx runtime directory."));
  }
  return std::optional<std::string>(*path);
}

errs::Result<LaunchCommand> LocalActionExecutor::startCommand(const domain::Service& service,
                                                              const Descriptor& descriptor, int64_t port,
                                                              const std::string& command,
                                                              const domain::RuntimeTuningSettings& tuning) {
  std::string cache(textfmt::trim_space(modelCacheDir_));
  std::string port_text = std::to_string(port);
  LaunchCommand out;
  const auto& kind = descriptor.Kind;
  if (kind == domain::ProviderKindOllama) {
    out.args = {"serve"};
    out.env.push_back("OLLAMA_HOST=127.0.0.1:" + port_text);
    if (!cache.empty()) out.env.push_back("OLLAMA_MODELS=" + OllamaDir(cache));
    for (auto& e : ollamaTuningEnv(tuning.Ollama, autoConcurrency().Ollama)) out.env.push_back(std::move(e));
    for (auto& e : placementEnvironmentFor(service.ID)) out.env.push_back(std::move(e));
    out.display = "ollama serve";
    return out;
  }
  if (kind == domain::ProviderKindLlamaCpp) {
    std::string models_dir = LlamaCppDir(cache);
    if (!models_dir.empty()) {
      llamaCppPresetOptions preset_options{.disableGPUOffload =
                                               textfmt::trim_space(tuning.LlamaCpp.GPUOffload) == "disabled"};
      auto path = writeLlamaCppModelsPresetWithOptions(models_dir, llamaCppPlacementProfiles(), preset_options,
                                                      llamaCppAccelerationProfiles(models_dir));
      if (!path) return errs::fail(path.error());
      out.args = {"--no-ui", "--models-preset", *path, "--host", "127.0.0.1", "--port", port_text};
      out.display = "llama-server --no-ui --models-preset <generated> --host 127.0.0.1 --port " + port_text;
    } else {
      out.args = {"--no-ui", "--host", "127.0.0.1", "--port", port_text};
      out.display = "llama-server --no-ui --host 127.0.0.1 --port " + port_text;
    }
    appendLlamaCppTuningArgs(out.args, out.display, tuning.LlamaCpp, autoConcurrency().LlamaCpp);
    return out;
  }
  if (kind == domain::ProviderKindMLX) {
    int64_t parallel = localconcurrency::Effective("mlx", autoConcurrency(), tuning);
    std::string parallel_text = std::to_string(parallel);
    out.args = {"serve",    "--host", "127.0.0.1",   "--port", port_text, "--log-level", "info",
                "--hf-cache", "--max-concurrent-requests", parallel_text};
    auto guard = mlxMemoryGuardArgs(mlxHostTotalMemoryBytes());
    out.display = "quav-halyx-mlx serve --host 127.0.0.1 --port " + port_text +
                  " --log-level info --hf-cache --max-concurrent-requests " + parallel_text;
    for (auto& g : guard) {
      out.display += " " + g;
      out.args.push_back(g);
    }
    if (!cache.empty()) {
      std::string base = config::clean_path(cache + "/mlx");
      std::string ssd = base + "/ssd-cache";
      if (auto st = writeMLXAccelerationSettings(base, cache, tuning.MLX); !st) return errs::fail(st.error());
      if (auto st = writeMLXServerSettings(base, tuning.MLX); !st) return errs::fail(st.error());
      out.args.insert(out.args.end(), {"--base-path", base, "--paged-ssd-cache-dir", ssd});
      out.display += " --base-path <managed> --paged-ssd-cache-dir <managed>";
    }
    out.env = mlxRuntimeEnv(command, cache);
    return out;
  }
  if (kind == domain::ProviderKindCLIProxy) {
    if (!cliproxy_) {
      return errs::fail(NewActionError(CodeInvalidConfiguration, "CLI Proxy API runtime support is not configured."));
    }
    auto path = cliproxy_->PrepareStart(port);
    if (!path) {
      return errs::fail(NewActionError(CodeInvalidConfiguration,
                                       "CLI Proxy API runtime configuration could not be prepared.", path.error()));
    }
    out.args = {"--config", *path};
    out.display = "cli-proxy-api --config <generated>";
    return out;
  }
  if (kind == domain::ProviderKindFoundationModels) {
    if (!foundationmodels_) {
      return errs::fail(
          NewActionError(CodeInvalidConfiguration, "Apple Foundation Models runtime support is not configured."));
    }
    auto key = foundationmodels_->PrepareStart(port);
    if (!key) {
      return errs::fail(NewActionError(CodeInvalidConfiguration,
                                       "Apple Foundation Models runtime configuration could not be prepared.",
                                       key.error()));
    }
    out.args = {"--port", port_text, "--api-key", *key};
    out.display = "quav-halyx-afm --port " + port_text + " --api-key <managed>";
    return out;
  }
  if (kind == domain::ProviderKindImages) {
    auto args = imagePipeline().StartArgs(cache, "127.0.0.1", port_text);
    if (!args) return errs::fail(args.error());
    out.args = std::move(*args);
    out.display = "quav-halyx-images --halyx-managed --listen-ip 127.0.0.1 --listen-port " + port_text +
                  " --model-dir <managed>";
    return out;
  }
  out.display = descriptor.Executable;
  return out;
}

}  // namespace halyx::runtimes
