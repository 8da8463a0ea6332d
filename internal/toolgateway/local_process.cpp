#include "internal/toolgateway/local_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::toolgateway {

namespace {

errs::Error exit_result(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errs::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return errs::New(fmt::format("signal: {}", WTERMSIG(status)));
  return errs::New(fmt::format("wait status {}", status));
}

errs::Result<std::string> look_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (fileio::is_executable_file(name)) return name;
    return errs::fail(errs::errorf("exec: {}: no such executable file", textfmt::quote(name)));
  }
  const char* path = std::getenv("PATH");
  if (!name.empty()) {
    if (auto found = fileio::find_on_search_path(name, path ? path : "")) return *found;
  }
  return errs::fail(errs::errorf("exec: {}: executable file not found in $PATH", textfmt::quote(name)));
}

std::vector<char*> c_strings(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

LocalProcess::LocalProcess(int pid, int input_fd, std::chrono::milliseconds grace)
    : pid_(pid), input_fd_(input_fd), grace_(grace) {}

errs::Result<LocalProcess::Started> LocalProcess::start(const ctx::Context& run_ctx, const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env,
                                                        std::chrono::milliseconds grace) {
  if (run_ctx.done()) return errs::fail(run_ctx.err());
  auto path = look_path(command);
  if (!path) return errs::fail(path.error());
  // The child's input is a socket so that writes to a server that has gone
  // fail instead of raising SIGPIPE in the service.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return errs::fail(errs::from_errno(errno, "socketpair"));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return errs::fail(errs::from_errno(e, "pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv;
  argv.push_back(command);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env;
  auto argv_c = c_strings(argv);
  auto envp_c = c_strings(envp);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv_c.data(), envp_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[1]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[0]);
    ::close(out[0]);
    return errs::fail(errs::wrap(errs::from_errno(rc), fmt::format("fork/exec {}", *path)));
  }
  auto process = std::make_shared<LocalProcess>(pid, in[0], grace);
  process->waiter_.go([p = process.get()](const ctx::Context&) { p->wait_exit(); });
  process->kill_on_cancel_ = run_ctx.on_done([p = process.get()] { (void)p->signal(SIGKILL); });
  return Started{process, out[0], in[0]};
}

LocalProcess::~LocalProcess() {
  kill_on_cancel_.reset();
  (void)signal(SIGKILL);
  waiter_.close();
  std::call_once(close_once_, [this] { ::close(input_fd_); });
}

void LocalProcess::wait_exit() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
    exit_result_ = r < 0 ? errs::from_errno(errno, "wait") : exit_result(status);
    // What the server left running in its group goes with it.
    (void)::kill(-pid_, SIGKILL);
  }
  exited_.fire();
}

errs::Status LocalProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return errs::fail(errProcessAlreadyFinished);
  pid_t group = ::getpgid(pid_);
  int rc = (group == pid_) ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  if (rc == 0) return {};
  if (errno == ESRCH) return errs::fail(errProcessAlreadyFinished);
  return errs::fail(errs::from_errno(errno, "kill"));
}

errs::Status LocalProcess::closeInput() {
  std::call_once(close_once_, [this] {
    errs::Error close_err;
    if (::close(input_fd_) != 0) close_err = errs::from_errno(errno, "close");
    if (!exited_.wait_for(grace_)) {
      (void)signal(SIGINT);
      if (!exited_.wait_for(grace_)) {
        (void)signal(SIGKILL);
        exited_.wait();
      }
    }
    errs::Error result;
    {
      std::lock_guard lock(mu_);
      result = exit_result_;
    }
    errs::Error joined = errs::join(close_err, result);
    if (joined) close_result_ = errs::fail(joined);
  });
  return close_result_;
}

}  // namespace halyx::toolgateway
