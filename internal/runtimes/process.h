// Runtime child processes: a CommandStarter finds and starts executables and
// returns a ManagedProcess, a handle that knows its process id and how to stop
// its whole process group. A child runs in its own process group with no
// shell, an empty standard input, reset signal masks and handlers, and both
// output streams in one bounded ring. It is reaped only by its own waiter and
// never signalled once reaped, so a reused process id is never hit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/oneshot.h"

namespace halyx::runtimes {

// The most output kept per child.
inline constexpr size_t runtimeProcessOutputLimit = 2'097'152;
// How long Start watches a new child before it reports success.
inline constexpr std::chrono::milliseconds osCommandStartupProbeWindow{100};
// How long Stop waits after the interrupt before it kills.
inline constexpr std::chrono::seconds osProcessStopGrace{5};
// The deadline given to Stop when a start is abandoned.
inline constexpr std::chrono::seconds failedStartCleanupTimeout{5};

inline const errs::Error& errRuntimeProcessExitedDuringStartup =
    errs::sentinel("runtime process exited during startup");
// The process is gone (already reaped, or no such process); every stop treats
// it as success.
inline const errs::Error& ErrProcessAlreadyFinished = errs::sentinel("os: process already finished");

class ManagedProcess {
 public:
  virtual ~ManagedProcess() = default;
  // The operating-system process id; 0 when there is none.
  virtual int PID() const = 0;
  // Ends the process (and the group it leads), honouring c's deadline.
  virtual errs::Status Stop(const ctx::Context& c) = 0;
};

// Optional abilities of a process, looked up at run time.
class ExitedManagedProcess {
 public:
  virtual ~ExitedManagedProcess() = default;
  virtual bool Exited() const = 0;
};

class ExitWatchableManagedProcess {
 public:
  virtual ~ExitWatchableManagedProcess() = default;
  // Fires when the process has exited (and been reaped).
  virtual OneShot ExitedChan() const = 0;
};

class ManagedProcessOutput {
 public:
  virtual ~ManagedProcessOutput() = default;
  virtual uint64_t outputCursor() const = 0;
  virtual std::pair<std::string, bool> outputSince(uint64_t cursor) const = 0;
};

// True when the process offers Exited and it returns true.
bool managedProcessExited(const ManagedProcess* process);

class ExecutableLooker {
 public:
  virtual ~ExecutableLooker() = default;
  // Resolves an executable name through the search path (PATH of the
  // service's environment); a name with a "/" is used as given.
  virtual errs::Result<std::string> LookPath(std::string_view file) const = 0;
};

class CommandStarter : public ExecutableLooker {
 public:
  // Starts command with args (without the program name) and the extra
  // environment entries env ("NAME=value").
  virtual errs::Result<std::shared_ptr<ManagedProcess>> Start(const ctx::Context& c, const std::string& command,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env) = 0;
};

// The host's starter: no state; any number of starts may run at once.
class OSCommandStarter : public CommandStarter {
 public:
  errs::Result<std::string> LookPath(std::string_view file) const override;
  errs::Result<std::shared_ptr<ManagedProcess>> Start(const ctx::Context& c, const std::string& command,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) override;
};

// The output ring of one child: the last runtimeProcessOutputLimit bytes of
// its combined output, allocated once; a write into a full ring moves no
// held bytes.
class processOutput {
 public:
  processOutput();
  // Always takes all of data; old bytes drop out of the front.
  void Write(std::string_view data);
  // How many bytes were ever written.
  uint64_t cursor() const;
  // The bytes written since cursor; false when they were dropped already or
  // the cursor lies beyond what was written.
  std::pair<std::string, bool> since(uint64_t cursor) const;
  size_t held() const;

 private:
  mutable std::mutex mu_;
  // A circular buffer: the held bytes begin at start_ and may wrap around.
  std::unique_ptr<char[]> data_;
  size_t start_ = 0;
  size_t len_ = 0;
  uint64_t total_ = 0;
};

// Stops an abandoned start under a fresh 5 s deadline.
errs::Status stopFailedStartProcess(ManagedProcess& process);

// The entries of both lists (inherited first) whose names are on the images
// allow-list.
std::vector<std::string> imageRuntimeEnvironment(const std::vector<std::string>& inherited,
                                                 const std::vector<std::string>& overrides);
// inherited then extra, each name kept once with its last value.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra);

// Sends sig to the process group the process leads, or to the process alone
// when it leads none. ErrProcessAlreadyFinished when it no longer exists.
errs::Status signalOSProcessGroup(int pid, int sig);

// A runtime process that this service did not start but took over. It is
// never reported as exited, is not watched and has no output; Stop kills its
// group at once. Since the process id may have been reused since the
// adoption, Stop first proves the process again with the identity check given
// at adoption (its executable link); a process that no longer passes is not
// signalled and counts as already gone.
class adoptedManagedProcess : public ManagedProcess {
 public:
  explicit adoptedManagedProcess(int pid) : pid_(pid) {}
  int PID() const override { return pid_; }
  errs::Status Stop(const ctx::Context& c) override;
  void setIdentityCheck(std::function<bool(int pid)> check);

 private:
  int pid_;
  mutable std::mutex mu_;
  std::function<bool(int pid)> stillOurs_;
};

}  // namespace halyx::runtimes
