// The bounded command runner of the hardware probes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/fileio/fileio.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/textfmt/textfmt.h"

extern char** environ;

namespace halyx::hostinfo {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

errs::Result<std::string> lookPath(std::string_view program, const std::string& searchPath) {
  if (program.empty()) return errs::fail("exec: no command");
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (!fileio::is_executable_file(path))
      return errs::fail(fmt::format("exec: {}: not an executable file", textfmt::quote(path)));
    return path;
  }
  std::string dirs = searchPath;
  if (dirs.empty()) {
    const char* env = std::getenv("PATH");
    dirs = env != nullptr ? env : "";
  }
  if (auto found = fileio::find_on_search_path(program, dirs)) return *found;
  return errs::fail(fmt::format("exec: {}: executable file not found in $PATH", textfmt::quote(program)));
}

errs::Error exitError(int status) {
  if (WIFEXITED(status)) return errs::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return errs::New(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  return errs::New("process ended abnormally");
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

errs::Result<std::string> RunBounded(const ctx::Context& c, std::string_view program,
                                     const std::vector<std::string>& args, const RunLimits& limits) {
  auto [rc, cancel] = ctx::with_timeout(c, limits.Timeout);
  ctx::CancelGuard guard(cancel);
  if (rc.done()) return errs::fail(rc.err());
  auto path = lookPath(program, limits.SearchPath);
  if (!path) return errs::fail(path.error());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::fail(errs::from_errno(errno, "pipe"));
  Fd out(fds[0]);
  Fd in(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, in.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a deadline ends whatever the tool started; the
  // default signal handling, so a tool writing to a closed pipe ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<std::string> argvText;
  argvText.emplace_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in.reset();
  if (spawned != 0) return errs::fail(errs::from_errno(spawned, "exec " + *path));

  // The context's end wakes the poll below.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ctx::Registration reg = rc.on_done([wake] {
    uint64_t one = 1;
    if (wake->get() >= 0) (void)!::write(wake->get(), &one, sizeof one);
  });
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    out.reset();
    waitChild(pid);
  };

  std::string output;
  char buf[65536];
  while (true) {
    pollfd pfds[2] = {{out.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
    int n = ::poll(pfds, wake->get() >= 0 ? 2 : 1, wake->get() >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) {
      killGroup();
      return errs::fail(errs::from_errno(errno, "poll"));
    }
    if (rc.done()) {
      killGroup();
      return errs::fail(errs::errorf("{}: {}", program, rc.err()));
    }
    if (n <= 0 || !(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(out.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      killGroup();
      return errs::fail(errs::from_errno(errno, "read output"));
    }
    if (got == 0) break;
    if (output.size() + static_cast<size_t>(got) > limits.MaxOutputBytes) {
      killGroup();
      return errs::fail(ErrHostCommandOutputTooLarge);
    }
    output.append(buf, static_cast<size_t>(got));
  }
  out.reset();

  // The output is complete; wait for the exit, still under the deadline.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() >= 0 && wake->get() >= 0) {
    while (true) {
      pollfd pfds[2] = {{exited.get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
      int n = ::poll(pfds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (rc.done() && !(pfds[0].revents & POLLIN)) {
        ::kill(-pid, SIGKILL);
        waitChild(pid);
        return errs::fail(errs::errorf("{}: {}", program, rc.err()));
      }
      break;
    }
  }
  int status = waitChild(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errs::fail(exitError(status));
  return output;
}

errs::Result<std::string> execRun(const ctx::Context& c, std::string_view program,
                                  const std::vector<std::string>& args) {
  return RunBounded(c, program, args, RunLimits{});
}

CommandRunner NewCommandRunner(RunLimits limits) {
  return [limits = std::move(limits)](const ctx::Context& c, std::string_view program,
                                      const std::vector<std::string>& args) {
    return RunBounded(c, program, args, limits);
  };
}

}  // namespace halyx::hostinfo
