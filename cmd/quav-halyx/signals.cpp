#include "cmd/quav-halyx/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace halyx::cmd {

namespace {

std::atomic<int> g_write_fd{-1};

void on_signal(int signo) {
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}

}  // namespace

std::pair<ctx::Context, std::function<void()>> notify_signal_context(const ctx::Context& parent) {
  auto [c, cancel] = ctx::with_cancel(parent);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {c, cancel};
  g_write_fd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The watcher reads the pipe: the first byte cancels the context, later
  // bytes are absorbed until the registration is released.
  std::thread watcher([rfd = fds[0], stop, cancel = cancel] {
    bool fired = false;
    while (!stop->load()) {
      pollfd p{rfd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[16];
      while (::read(rfd, buf, sizeof buf) > 0) {
        if (!fired) {
          fired = true;
          cancel();
        }
      }
    }
  });

  auto release = [stop, watcher = std::make_shared<std::thread>(std::move(watcher)), rfd = fds[0], wfd = fds[1],
                  cancel = cancel]() mutable {
    if (stop->exchange(true)) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    g_write_fd.store(-1);
    if (watcher->joinable()) watcher->join();
    ::close(rfd);
    ::close(wfd);
    cancel();
  };
  return {c, release};
}

}  // namespace halyx::cmd
