#include "internal/selfupdate/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include <fmt/format.h>

extern char** environ;

namespace halyx::selfupdate {

namespace {

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "signal: killed" : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "process ended abnormally";
}

}  // namespace

errs::Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return errs::fail(errs::from_errno(errno, "fork/exec " + program));
  // The program is started by a shell that ends at once, so it is nobody's
  // child here: it leaves no process behind to be waited for, and nothing in
  // this process waits for it. Its name and arguments reach it as the shell's
  // positional parameters, never as shell text.
  std::vector<std::string> sh_args = {"-c", "\"$0\" \"$@\" &", program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  SpawnSetup s;
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string shell = "/bin/sh";
  auto argv = argv_of(shell, sh_args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, shell.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return errs::fail(errs::from_errno(rc, "fork/exec " + program));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return {};
}

errs::Status run_capturing_stderr(const ctx::Context& c, const std::string& program,
                                  const std::vector<std::string>& args, CapturedRun& out, size_t max_stderr) {
  out = CapturedRun{};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::fail(errs::from_errno(errno, "pipe"));
  SpawnSetup s;
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
  auto argv = argv_of(program, args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errs::fail(errs::from_errno(rc, "fork/exec " + program));
  }

  bool eof = false, exited = false, killed = false;
  int status = 0;
  char buf[4096];
  // True when bytes were read.
  auto read_some = [&] {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      size_t room = max_stderr > out.stderr_text.size() ? max_stderr - out.stderr_text.size() : 0;
      out.stderr_text.append(buf, std::min(room, static_cast<size_t>(n)));
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
    return false;
  };
  while (!exited) {
    if (c.done()) {
      // The whole group, so that helpers it started do not keep the pipe open.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      killed = exited = true;
      break;
    }
    if (!eof) {
      pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) read_some();
    } else {
      c.wait_for(std::chrono::milliseconds(20));
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) exited = true;
  }
  // Whatever is still buffered in the pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (!eof && read_some()) {
  }
  ::close(fds[0]);

  if (killed) {
    out.exit_status = -1;
    return errs::fail("signal: killed");
  }
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return errs::fail(wait_status_text(status));
}

}  // namespace halyx::selfupdate
