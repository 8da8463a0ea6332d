// One local MCP server process: started in a process group of its own with
// its standard input on a socket and its output on a pipe, the error stream on
// the null device. Its one waiter reaps it and then kills what is left of its
// group; it is never signalled once reaped.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/ctx/oneshot.h"
#include "internal/errs/errs.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::toolgateway {

inline const errs::Error& errProcessAlreadyFinished = errs::sentinel("os: process already finished");

class LocalProcess {
 public:
  struct Started {
    std::shared_ptr<LocalProcess> process;
    int output_fd = -1;  // read the server's messages here
    int input_fd = -1;   // write requests here; closed by closeInput
  };
  // Starts command (looked up in the service's PATH when it has no "/") with
  // exactly the environment env. When run_ctx ends while the process runs,
  // its whole group is killed.
  static errs::Result<Started> start(const ctx::Context& run_ctx, const std::string& command,
                                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     std::chrono::milliseconds grace);
  ~LocalProcess();

  // Ends the server: closes its input, waits the grace time, interrupts its
  // group, waits again, then kills the group and waits for the exit. Done
  // once; later calls return the first result.
  errs::Status closeInput();
  ctx::OneShot exited() const { return exited_; }
  int pid() const { return pid_; }
  // Sends sig to the process group unless the process was reaped.
  errs::Status signal(int sig);

  LocalProcess(int pid, int input_fd, std::chrono::milliseconds grace);

 private:
  void wait_exit();

  int pid_;
  int input_fd_;
  std::chrono::milliseconds grace_;
  std::mutex mu_;
  bool reaped_ = false;
  errs::Error exit_result_;
  ctx::OneShot exited_;
  std::once_flag close_once_;
  errs::Status close_result_;
  ctx::Registration kill_on_cancel_;
  taskgroup::Group waiter_;
};

}  // namespace halyx::toolgateway
