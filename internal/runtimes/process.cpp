#include "internal/runtimes/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/catalog.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// The Go-style text of a wait status: "exit status 3", "signal: killed".
errs::Error exit_result(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errs::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return errs::New("signal: " + name);
  }
  return errs::New(fmt::format("wait status {}", status));
}

// Wakes a wait on a descriptor when a context ends.
class CancelFd {
 public:
  explicit CancelFd(const ctx::Context& c) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    reg_ = c.on_done([fd = fd_] {
      uint64_t one = 1;
      (void)::write(fd, &one, sizeof one);
    });
  }
  ~CancelFd() {
    reg_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  // Waits until fd is readable (or hung up); false when the context ended
  // first.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return p[1].revents == 0;
  }

 private:
  int fd_;
  ctx::Registration reg_;
};

// The child started by OSCommandStarter. Its waiter task is the only one
// that reaps it; signals are sent under the same lock and only while it has
// not been reaped. The waiter and the copier of its output belong to the
// process object and end with it.
class osManagedProcess : public ManagedProcess,
                         public ExitedManagedProcess,
                         public ExitWatchableManagedProcess,
                         public ManagedProcessOutput {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    pid_t pid = 0;
    bool reaped = false;
    // The exit result, until someone takes it.
    bool has_result = false;
    errs::Error result;
    std::atomic<bool> exited{false};
    OneShot exited_ch;
    processOutput output;
  };

  explicit osManagedProcess(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  int PID() const override { return s_->pid; }
  bool Exited() const override { return s_->exited.load(); }
  OneShot ExitedChan() const override { return s_->exited_ch; }
  uint64_t outputCursor() const override { return s_->output.cursor(); }
  std::pair<std::string, bool> outputSince(uint64_t cursor) const override { return s_->output.since(cursor); }

  errs::Status Stop(const ctx::Context& c) override {
    if (s_->pid <= 0) return {};
    {
      std::lock_guard lock(s_->mu);
      if (s_->reaped) {
        s_->has_result = false;
        return {};
      }
    }
    auto interrupted = signal(SIGINT);
    if (!interrupted && errs::is(interrupted.error(), ErrProcessAlreadyFinished)) return {};
    if (interrupted) {
      switch (wait_reaped(c, osProcessStopGrace)) {
        case Wait::Reaped:
          return {};
        case Wait::Context: {
          auto killed = signal(SIGKILL);
          if (!killed && !errs::is(killed.error(), ErrProcessAlreadyFinished)) {
            return errs::fail(errs::join(c.err(), killed.error()));
          }
          return errs::fail(c.err());
        }
        case Wait::Timer:
          break;
      }
    }
    auto killed = signal(SIGKILL);
    if (!killed) {
      if (errs::is(killed.error(), ErrProcessAlreadyFinished)) return {};
      return errs::fail(errs::join(interrupted ? errs::Error() : interrupted.error(), killed.error()));
    }
    if (wait_reaped(c, std::chrono::nanoseconds::max()) == Wait::Reaped) return {};
    return errs::fail(c.err());
  }

  enum class Wait { Reaped, Context, Timer };

  // Waits until the child has been reaped, c ends or the time passes.
  Wait wait_reaped(const ctx::Context& c, std::chrono::nanoseconds d) {
    auto s = s_;
    auto reg = c.on_done([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    auto ready = [&] { return s->reaped || c.done(); };
    if (d == std::chrono::nanoseconds::max()) {
      s->cv.wait(lock, ready);
    } else {
      s->cv.wait_for(lock, d, ready);
    }
    if (s->reaped) {
      s->has_result = false;
      return Wait::Reaped;
    }
    return c.done() ? Wait::Context : Wait::Timer;
  }

  // Signals the process group under the lock, unless the child was reaped.
  errs::Status signal(int sig) {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return errs::fail(ErrProcessAlreadyFinished);
    return signalOSProcessGroup(s_->pid, sig);
  }

  const std::shared_ptr<Shared>& shared() const { return s_; }

  // Starts the tasks that copy the child's output from out_fd (which they
  // close) and reap it.
  void watch(int out_fd);

 private:
  std::shared_ptr<Shared> s_;
  taskgroup::Group watchers_;
};

// Waits for the child to end without reaping it, then reaps it under the
// lock. Gives up, leaving it unreaped, when the context ends first.
void wait_for_exit(const std::shared_ptr<osManagedProcess::Shared>& s, const ctx::Context& c) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
  if (pidfd >= 0) {
    CancelFd cancel(c);
    bool ended = cancel.readable(pidfd);
    ::close(pidfd);
    if (!ended) return;
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  int status = 0;
  {
    std::lock_guard lock(s->mu);
    pid_t r;
    do {
      r = ::waitpid(s->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    s->reaped = true;
    s->exited.store(true);
    s->result = r < 0 ? errs::from_errno(errno, "wait") : exit_result(status);
    s->has_result = true;
  }
  s->exited_ch.fire();
  s->cv.notify_all();
}

void copy_output(int fd, const std::shared_ptr<osManagedProcess::Shared>& s, const ctx::Context& c) {
  CancelFd cancel(c);
  std::string buf(64 * 1024, '\0');
  while (cancel.readable(fd)) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      s->output.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  ::close(fd);
}

void osManagedProcess::watch(int out_fd) {
  bool copying = watchers_.go([s = s_, out_fd](const ctx::Context& c) { copy_output(out_fd, s, c); });
  if (!copying) ::close(out_fd);
  watchers_.go([s = s_](const ctx::Context& c) { wait_for_exit(s, c); });
}

// Attaches a started process to a job of the operating system; children on
// this platform need none.
errs::Status trackManagedProcess(int) { return {}; }

struct SpawnState {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnState() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> c_strings(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool managedProcessExited(const ManagedProcess* process) {
  const auto* e = dynamic_cast<const ExitedManagedProcess*>(process);
  return e != nullptr && e->Exited();
}

errs::Result<std::string> OSCommandStarter::LookPath(std::string_view file) const {
  std::string name(file);
  auto not_found = [&] {
    return errs::fail(errs::errorf("exec: {}: executable file not found in $PATH", textfmt::quote(name)));
  };
  if (name.find('/') != std::string::npos) {
    if (fileio::is_executable_file(name)) return name;
    return errs::fail(errs::errorf("exec: {}: {}", textfmt::quote(name),
                                   errs::from_errno(::access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT)));
  }
  if (name.empty()) return not_found();
  const char* path_env = std::getenv("PATH");
  if (auto found = fileio::find_on_search_path(name, path_env ? path_env : "")) return *found;
  return not_found();
}

errs::Result<std::shared_ptr<ManagedProcess>> OSCommandStarter::Start(const ctx::Context& c,
                                                                      const std::string& command,
                                                                      const std::vector<std::string>& args,
                                                                      const std::vector<std::string>& env) {
  if (c.done()) return errs::fail(c.err());

  std::vector<std::string> environment = (!args.empty() && args.front() == "--halyx-managed")
                                             ? imageRuntimeEnvironment(childEnviron(), env)
                                             : mergeEnvironment(childEnviron(), env);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(command);
  argv.insert(argv.end(), args.begin(), args.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::fail(errs::from_errno(errno, "pipe"));

  SpawnState sp;
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&sp.actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  posix_spawnattr_setpgroup(&sp.attr, 0);
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv_c = c_strings(argv);
  auto env_c = c_strings(environment);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.c_str(), &sp.actions, &sp.attr, argv_c.data(), env_c.data());
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errs::fail(errs::errorf("fork/exec {}: {}", command, errs::from_errno(rc)));
  }

  if (auto st = trackManagedProcess(pid); !st) {
    logging::warn("attach managed runtime to process job", {{"pid", pid}, {"error", st.error()}});
  }

  auto shared = std::make_shared<osManagedProcess::Shared>();
  shared->pid = pid;
  auto process = std::make_shared<osManagedProcess>(shared);
  process->watch(fds[0]);

  // The start-up window: a child that exits within it did not start.
  {
    auto reg = c.on_done([shared] {
      std::lock_guard lock(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    shared->cv.wait_for(lock, osCommandStartupProbeWindow, [&] { return shared->reaped || c.done(); });
    if (shared->reaped) {
      errs::Error result = shared->result;
      shared->has_result = false;
      if (!result) return errs::fail(errRuntimeProcessExitedDuringStartup);
      return errs::fail(errs::errorf("{}: {}", errRuntimeProcessExitedDuringStartup, result));
    }
  }
  if (c.done()) {
    auto err = c.err();
    if (auto st = stopFailedStartProcess(*process); !st) return errs::fail(errs::join(err, st.error()));
    return errs::fail(err);
  }
  return process;
}

errs::Status stopFailedStartProcess(ManagedProcess& process) {
  auto [c, cancel] = ctx::with_timeout(ctx::background(), failedStartCleanupTimeout);
  ctx::CancelGuard guard(cancel);
  return process.Stop(c);
}

std::vector<std::string> imageRuntimeEnvironment(const std::vector<std::string>& inherited,
                                                 const std::vector<std::string>& overrides) {
  static const std::set<std::string, std::less<>> allowed = {"PATH", "HOME",   "TMPDIR", "TMP",  "TEMP",   "LANG",
                                                             "LC_ALL", "LC_CTYPE", "TZ",  "USER", "LOGNAME"};
  std::vector<std::string> out;
  for (const auto* list : {&inherited, &overrides}) {
    for (const auto& entry : *list) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      if (allowed.contains(std::string_view(entry).substr(0, eq))) out.push_back(entry);
    }
  }
  return out;
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra) {
  std::vector<const std::string*> all;
  all.reserve(inherited.size() + extra.size());
  for (const auto& e : inherited) all.push_back(&e);
  for (const auto& e : extra) all.push_back(&e);
  // Walk from the end so that the last entry of a name wins, then restore the order.
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string& entry = **it;
    if (entry.find('=') != std::string::npos && !seen.insert(env_name(entry)).second) continue;
    out.push_back(entry);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

errs::Status signalOSProcessGroup(int pid, int sig) {
  if (pid <= 0) return errs::fail(ErrProcessAlreadyFinished);
  pid_t pgid = ::getpgid(pid);
  if (pgid < 0) {
    if (errno == ESRCH) return errs::fail(ErrProcessAlreadyFinished);
    return errs::fail(errs::from_errno(errno, "getpgid"));
  }
  int rc = pgid == pid ? ::kill(-pid, sig) : ::kill(pid, sig);
  if (rc != 0) {
    if (errno == ESRCH) return errs::fail(ErrProcessAlreadyFinished);
    return errs::fail(errs::from_errno(errno, "kill"));
  }
  return {};
}

void adoptedManagedProcess::setIdentityCheck(std::function<bool(int pid)> check) {
  std::lock_guard lock(mu_);
  stillOurs_ = std::move(check);
}

errs::Status adoptedManagedProcess::Stop(const ctx::Context&) {
  if (pid_ <= 0) return {};
  std::function<bool(int)> check;
  {
    std::lock_guard lock(mu_);
    check = stillOurs_;
  }
  // The runtime this handle named is gone when its id now runs another program.
  if (check && !check(pid_)) return {};
  auto st = signalOSProcessGroup(pid_, SIGKILL);
  if (!st && errs::is(st.error(), ErrProcessAlreadyFinished)) return {};
  return st;
}

// ---- output ring

processOutput::processOutput() : data_(std::make_unique_for_overwrite<char[]>(runtimeProcessOutputLimit)) {}

void processOutput::Write(std::string_view value) {
  std::lock_guard lock(mu_);
  total_ += value.size();
  constexpr size_t limit = runtimeProcessOutputLimit;
  if (value.size() >= limit) {
    std::memcpy(data_.get(), value.data() + (value.size() - limit), limit);
    start_ = 0;
    len_ = limit;
    return;
  }
  // Append at the end of the held bytes, wrapping around the buffer; bytes
  // that no longer fit drop out of the front by moving its start.
  size_t at = (start_ + len_) % limit;
  size_t first = std::min(value.size(), limit - at);
  std::memcpy(data_.get() + at, value.data(), first);
  std::memcpy(data_.get(), value.data() + first, value.size() - first);
  len_ += value.size();
  if (len_ > limit) {
    start_ = (start_ + (len_ - limit)) % limit;
    len_ = limit;
  }
}

uint64_t processOutput::cursor() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t processOutput::held() const {
  std::lock_guard lock(mu_);
  return len_;
}

std::pair<std::string, bool> processOutput::since(uint64_t cursor) const {
  std::lock_guard lock(mu_);
  uint64_t oldest = total_ - len_;
  if (cursor < oldest || cursor > total_) return {"", false};
  constexpr size_t limit = runtimeProcessOutputLimit;
  size_t skip = static_cast<size_t>(cursor - oldest);
  size_t n = len_ - skip;
  size_t from = (start_ + skip) % limit;
  size_t first = std::min(n, limit - from);
  std::string out;
  out.reserve(n);
  out.append(data_.get() + from, first);
  out.append(data_.get(), n - first);
  return {std::move(out), true};
}

}  // namespace halyx::runtimes
