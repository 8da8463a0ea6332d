// The records that cross the action runner and the executor: one requested
// runtime action, its options and progress reports, the coded failure of every
// runtime action, and the interfaces around the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionerrors/actionerrors.h"
#include "internal/actionjobs/queue.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimecopy/runtimecopy.h"

namespace halyx::runtimes {

// "install", "uninstall", "start", "stop", "restart", "enable", "disable", "update", "rollback".
using ServiceAction = std::string;

// Codes of runtime actions.
inline constexpr std::string_view CodeStartFailed = "RUNTIME_START_FAILED";
inline constexpr std::string_view CodeStopFailed = "RUNTIME_STOP_FAILED";
inline constexpr std::string_view CodeInstallFailed = "RUNTIME_INSTALL_FAILED";
inline constexpr std::string_view CodeUninstallFailed = "RUNTIME_UNINSTALL_FAILED";
inline constexpr std::string_view CodeExecutableNotFound = "RUNTIME_EXECUTABLE_NOT_FOUND";
inline constexpr std::string_view CodePortConflict = "RUNTIME_PORT_CONFLICT";
inline constexpr std::string_view CodeProcessNotManaged = "RUNTIME_PROCESS_NOT_MANAGED";
inline constexpr std::string_view CodeInvalidConfiguration = "RUNTIME_INVALID_CONFIGURATION";
inline constexpr std::string_view CodeActionUnsupported = "RUNTIME_ACTION_UNSUPPORTED";
inline constexpr std::string_view CodeStoreFailed = "RUNTIME_STORE_FAILED";
inline constexpr std::string_view CodeNotAvailableForInstall = "RUNTIME_NOT_AVAILABLE_FOR_INSTALL";
inline constexpr std::string_view CodeVersionNotAvailable = "RUNTIME_VERSION_NOT_AVAILABLE";
inline constexpr std::string_view CodeInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";

// The message of an uncoded failure.
inline constexpr std::string_view ActionFailedMessage = "Runtime action failed.";

// One progress report of a running action.
struct RuntimeActionProgress {
  // Percent; 0 or less with a blank stage is ignored.
  int64_t Progress = 0;
  std::string Stage;
};
using RuntimeActionProgressReporter = std::function<void(const ctx::Context&, const RuntimeActionProgress&)>;

// One requested runtime action: the stored job that carries it, the runtime's
// record as the requester saw it, the action, and the requested port (0 or
// less: none), version, copy source, backend and runtime tuning. The action
// queue builds these when it admits a job, so the runner takes the queue's
// record as it is.
using ActionRequest = actionjobs::ActionRequest;

// What the executor receives beside the service and the action.
struct ActionOptions {
  int64_t Port = 0;
  std::string RuntimeVersion;
  std::optional<runtimecopy::Source> ArtifactSource;
  std::string Backend;
  domain::RuntimeTuningSettings RuntimeTuning;
  RuntimeActionProgressReporter Progress;
};

// The typed failure of every runtime action; found with errs::as<ActionError>.
using ActionError = actionerrors::ActionError;

// An error carrying an ActionError; the cause stays identifiable through it.
errs::Error NewActionError(std::string_view code, std::string message, errs::Error cause = {},
                           boost::json::object metadata = {});
// The ActionError in err's chain, or the default one for an uncoded error:
// RUNTIME_START_FAILED, "Runtime action failed.", err as cause.
ActionError actionErrorOf(const errs::Error& err);
// Whether err carries an ActionError anywhere in its chain.
bool hasActionError(const errs::Error& err);

// Marks an action failure after which the runtime's state did change, so the
// runner saves the returned record although the action failed. Its text and
// causes are those of err.
errs::Error serviceStateChangedError(const errs::Error& err);
bool isServiceStateChanged(const errs::Error& err);

// A new map with every entry of base, then every entry of extra over it.
boost::json::object mergeActionMetadata(const boost::json::object& base, const boost::json::object& extra);

// What an action returns: the runtime's new record, details for the job's
// metadata and the failure, if any. On failure the record is the one to save
// only when the error is a state change.
struct ActionResult {
  domain::Service Service;
  boost::json::object Details;
  errs::Error Err;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual ActionResult Execute(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                               const ActionOptions& options) = 0;
};

// Optional abilities of an executor, looked up at run time.
class ModelCacheDirSetter {
 public:
  virtual ~ModelCacheDirSetter() = default;
  virtual void SetModelCacheDir(std::string_view dir) = 0;
};

class ExecutorCloser {
 public:
  virtual ~ExecutorCloser() = default;
  virtual errs::Status Close(const ctx::Context& c) = 0;
};

// The records to save after a shutdown, and the joined stop failures.
struct CloseResult {
  std::vector<domain::Service> Services;
  errs::Error Err;
};

class ServicesCloser {
 public:
  virtual ~ServicesCloser() = default;
  virtual CloseResult CloseWithServices(const ctx::Context& c) = 0;
};

class ManagedRuntimeAdopter {
 public:
  virtual ~ManagedRuntimeAdopter() = default;
  virtual bool CanAdoptManagedRuntime(const domain::Service& service) = 0;
};

// Undoes a successful action whose record failed to save.
struct RollbackResult {
  boost::json::object Details;
  errs::Error Err;
};

class ActionRollbacker {
 public:
  virtual ~ActionRollbacker() = default;
  virtual RollbackResult Rollback(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                                  const ActionOptions& options) = 0;
};

// Starts an action in a task of its own and returns at once.
class ActionStarter {
 public:
  virtual ~ActionStarter() = default;
  virtual void Start(ActionRequest request) = 0;
};

// The runner's Run in the form handed to the crash restarter.
using ActionRunnerFunc = std::function<errs::Status(const ctx::Context&, const ActionRequest&)>;

}  // namespace halyx::runtimes
