#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "internal/httpserver/server_impl.h"
#include "internal/logging/logging.h"

namespace halyx::httpserver {

using namespace server_detail;
using namespace std::chrono_literals;

namespace {

// The epoll data of the stop event; connection ids start at 1.
constexpr uint64_t kStopId = 0;

int64_t ticks(Clock::time_point t) { return t == kNoDeadline ? INT64_MAX : t.time_since_epoch().count(); }

// The connections a server may hold: its own limit, and three quarters of
// the process's descriptors (the rest stay for files, databases and
// outbound calls).
int connection_limit(int configured) {
  int limit = configured > 0 ? configured : INT_MAX;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    auto share = static_cast<int>(std::min<rlim_t>(rl.rlim_cur / 4 * 3, INT_MAX));
    limit = std::min(limit, std::max(share, 1));
  }
  return limit;
}

// A short reply for a connection refused at the limit.
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";

}  // namespace

// ---- lifecycle

Server::Impl::Impl(Options o) : opts(std::move(o)) {
  if (opts.max_handlers < 1) opts.max_handlers = 1;
  conn_limit = connection_limit(opts.max_connections);
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  base = c;
  base_cancel = cancel;
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once written, it wakes every waiting thread
  ev.data.u64 = kStopId;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, stopfd, &ev);
}

Server::Impl::~Impl() {
  if (epfd >= 0) ::close(epfd);
  if (stopfd >= 0) ::close(stopfd);
}

void Server::Impl::start_thread() {
  // Called with threads_mu held.
  ++thread_count;
  if (!threads.go([this](const ctx::Context&) { worker(); })) --thread_count;
  stats_changed();
}

void Server::Impl::worker() {
  const int cap = opts.max_handlers + kSpareThreads;
  const int idle_ms = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(opts.idle_thread_exit).count()));
  for (;;) {
    epoll_event ev{};
    waiting.fetch_add(1, std::memory_order_acq_rel);
    int n = ::epoll_wait(epfd, &ev, 1, idle_ms);
    int left = waiting.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (stop_flag.load(std::memory_order_acquire)) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::error("http: epoll wait failed", {{"error", errs::errno_text(errno)}});
      break;
    }
    if (n == 0) {
      std::lock_guard lock(threads_mu);
      if (thread_count > kSpareThreads && !stopping) {
        --thread_count;
        stats_changed();
        return;
      }
      continue;
    }
    if (ev.data.u64 == kStopId) continue;
    if (left == 0) {
      // The last waiting thread takes work: another one waits in its place,
      // so ready connections never wait for a handler to return.
      std::lock_guard lock(threads_mu);
      if (!stopping && thread_count < cap) start_thread();
    }
    on_event(ev.data.u64, ev.events);
  }
  std::lock_guard lock(threads_mu);
  --thread_count;
  stats_changed();
}

void Server::Impl::on_event(uint64_t id, uint32_t events) {
  auto c = find(id);
  if (!c) return;
  ctx::CancelFunc cancel;
  {
    std::lock_guard lock(c->mu);
    if (c->state == ConnState::Armed) {
      c->state = ConnState::Busy;
      c->idle_since.store(INT64_MAX, std::memory_order_relaxed);
    } else if (c->state == ConnState::Busy && c->watching) {
      // The client hung up while its handler runs.
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
      c->watching = false;
      c->client_gone = true;
      cancel = std::move(c->watch_cancel);
    } else {
      return;
    }
  }
  if (cancel) {
    cancel();
    return;
  }
  drive(c);
}

// ---- connections

std::shared_ptr<Conn> Server::Impl::find(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

void Server::Impl::forget(Conn& c) {
  std::shared_ptr<Conn> keep;
  std::lock_guard lock(mu);
  auto it = conns.find(c.id);
  if (it != conns.end()) {
    keep = std::move(it->second);
    conns.erase(it);
    conn_count.store(static_cast<int>(conns.size()), std::memory_order_relaxed);
  }
  cv.notify_all();
  stats_changed();
}

void Server::Impl::start_conn(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  bool full;
  {
    std::lock_guard lock(mu);
    full = static_cast<int>(conns.size()) >= conn_limit;
  }
  if (full && !make_room()) {
    refuse(fd);
    return;
  }
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu);
    if (hard_closed) {
      ::close(fd);
      return;
    }
    c = std::make_shared<Conn>(this, next_id++, fd);
    c->idle_since.store(ticks(c->accepted), std::memory_order_relaxed);
    conns.emplace(c->id, c);
    conn_count.store(static_cast<int>(conns.size()), std::memory_order_relaxed);
  }
  stats_changed();
  c->remote_addr = httpwire::peer_text(fd);
  c->local_addr = httpwire::local_text(fd);
  auto [cc, cancel] = ctx::with_cancel(base);
  c->conn_ctx = cc;
  c->conn_cancel = cancel;
  Clock::time_point dl = kNoDeadline;
  if (opts.read_header_timeout > 0ns) dl = c->accepted + opts.read_header_timeout;
  {
    std::lock_guard lock(c->mu);
    if (c->state != ConnState::Armed) return;  // closed meanwhile
    c->set_deadline(dl);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logging::error("http: epoll add failed", {{"error", errs::errno_text(errno)}});
      c->state = ConnState::Closed;
      ::close(c->fd);
      c->fd = -1;
    }
  }
  if (c->fd < 0) {
    forget(*c);
    return;
  }
  wake_reaper_for(dl);
}

void Server::Impl::rearm(Conn& c, uint32_t events) {
  bool close_now = false;
  Clock::time_point dl = c.get_deadline();
  {
    std::lock_guard lock(c.mu);
    if (c.closing) {
      close_now = true;
    } else {
      c.state = ConnState::Armed;
      c.idle = c.phase == Phase::Request && !c.parser && c.buf.empty();
      if (c.idle) c.idle_since.store(ticks(Clock::now()), std::memory_order_relaxed);
      epoll_event ev{};
      ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = c.id;
      if (::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
        c.state = ConnState::Busy;
        close_now = true;
      }
    }
  }
  if (close_now) {
    close_conn(c);
    return;
  }
  wake_reaper_for(dl);
}

void Server::Impl::close_conn(Conn& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.state == ConnState::Closed) return;
    c.state = ConnState::Closed;
    c.watching = false;
    c.watch_cancel = nullptr;
    if (c.fd >= 0) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
  }
  if (c.conn_cancel) c.conn_cancel();
  forget(c);
}

void Server::Impl::close_armed(Conn& c) {
  {
    std::lock_guard lock(c.mu);
    if (c.state == ConnState::Busy) {
      // Its owner closes it; a blocked read or write of the owner ends now.
      if (!c.closing) {
        c.closing = true;
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
      return;
    }
    if (c.state == ConnState::Closed) return;
    c.state = ConnState::Busy;
  }
  close_conn(c);
}

void Server::Impl::watch(Conn& c, ctx::CancelFunc cancel) {
  std::lock_guard lock(c.mu);
  if (c.state != ConnState::Busy || c.closing || c.client_gone || c.watching) return;
  c.watching = true;
  c.watch_cancel = std::move(cancel);
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
    c.watching = false;
    c.watch_cancel = nullptr;
  }
}

void Server::Impl::unwatch(Conn& c) {
  std::lock_guard lock(c.mu);
  c.watching = false;
  c.watch_cancel = nullptr;
}

// ---- the timer

void Server::Impl::wake_reaper_for(Clock::time_point t) {
  if (t == kNoDeadline) return;
  if (ticks(t) >= timer_next.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(timer_mu);
    timer_next.store(ticks(t), std::memory_order_release);
  }
  timer_cv.notify_one();
}

// Closes armed connections past their deadline: slow headers, idle kept-alive
// connections, lingering closes and bodies left unread.
void Server::Impl::reaper() {
  std::unique_lock lock(timer_mu);
  for (;;) {
    int64_t next = timer_next.load(std::memory_order_acquire);
    if (next == INT64_MAX) {
      timer_cv.wait(lock, [&] { return stop_flag.load() || timer_next.load() != next; });
    } else {
      timer_cv.wait_until(lock, Clock::time_point(Clock::duration(next)),
                          [&] { return stop_flag.load() || timer_next.load() < next; });
    }
    if (stop_flag.load()) return;
    auto now = Clock::now();
    if (ticks(now) < timer_next.load()) continue;
    // Nothing is due before the scan ends; a deadline set meanwhile lowers it.
    timer_next.store(INT64_MAX);
    lock.unlock();
    std::vector<std::shared_ptr<Conn>> due;
    int64_t earliest = INT64_MAX;
    {
      std::lock_guard table(mu);
      for (auto& [id, c] : conns) {
        int64_t d = c->deadline.load(std::memory_order_relaxed);
        if (d <= ticks(now)) {
          due.push_back(c);
        } else {
          earliest = std::min(earliest, d);
        }
      }
    }
    for (auto& c : due) {
      bool expired = false;
      {
        std::lock_guard cl(c->mu);
        expired = c->state == ConnState::Armed && c->get_deadline() <= now;
        if (expired) c->state = ConnState::Busy;
      }
      if (expired) {
        close_conn(*c);
      } else {
        int64_t d = c->deadline.load(std::memory_order_relaxed);
        if (d > ticks(now)) earliest = std::min(earliest, d);
      }
    }
    due.clear();
    // Scans come at most every 20 ms, however many deadlines there are.
    if (earliest != INT64_MAX) earliest = std::max(earliest, ticks(now + 20ms));
    lock.lock();
    if (earliest < timer_next.load()) timer_next.store(earliest);
  }
}

// ---- serving

namespace {

errs::Error accept_closed_error(const Listener::Impl& li) {
  return errs::errorf("accept {} {}: {}", li.network, li.address, ErrNetClosed);
}

struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
};

}  // namespace

errs::Error Server::Impl::serve(Listener l) {
  auto li = l.impl();
  if (!li) return errs::New("http: serve on an empty listener");
  {
    std::lock_guard lock(mu);
    if (shutting_down) {
      (void)l.close();
      return ErrServerClosed;
    }
    ++serve_calls;
  }
  {
    std::lock_guard lock(threads_mu);
    while (thread_count < kSpareThreads && !stopping) start_thread();
    if (!timer_started && !stopping) timer_started = threads.go([this](const ctx::Context&) { reaper(); });
  }
  struct Done {
    Impl* s;
    ~Done() {
      std::lock_guard lock(s->mu);
      --s->serve_calls;
      s->cv.notify_all();
    }
  } done{this};

  auto wake = std::make_shared<WakeFd>();
  int fd = li->take([wake] { wake->wake(); });
  if (fd < 0) return accept_closed_error(*li);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool stop_now;
  {
    std::lock_guard lock(mu);
    listeners.push_back(li);
    stop_now = shutting_down;
  }
  if (stop_now) (void)l.close();

  errs::Error err;
  std::chrono::milliseconds delay{0};
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(p, 2, delay.count() > 0 ? static_cast<int>(delay.count()) : -1);
    if (n < 0 && errno != EINTR) {
      err = errs::errorf("accept {} {}: {}", li->network, li->address, errs::from_errno(errno, "accept"));
      break;
    }
    if (p[1].revents != 0 || shutting_down) {
      err = accept_closed_error(*li);
      break;
    }
    if (n <= 0 && delay.count() == 0) continue;
    for (;;) {
      int cfd = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        delay = 0ms;
        start_conn(cfd);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
      bool temporary = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
                       e == EPROTO || e == EPERM;
      if (!temporary) {
        err = errs::errorf("accept {} {}: {}", li->network, li->address, errs::from_errno(e, "accept"));
        break;
      }
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      logging::warn("http: accept error; retrying", {{"error", errs::errno_text(e)}, {"delay", delay}});
      break;
    }
    if (err) break;
  }
  ::close(fd);
  {
    std::lock_guard lock(mu);
    std::erase(listeners, li);
  }
  (void)l.close();
  if (shutting_down) return ErrServerClosed;
  return err;
}

errs::Status Server::Impl::shutdown(const ctx::Context& c) {
  std::vector<std::shared_ptr<Listener::Impl>> ls;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    ls = listeners;
  }
  for (auto& li : ls) (void)Listener(li).close();
  auto reg = c.on_done([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  auto interval = 1ms;
  for (;;) {
    std::vector<std::shared_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu);
      for (auto& [id, conn] : conns) idle.push_back(conn);
    }
    auto now = Clock::now();
    for (auto& conn : idle) {
      bool close_it = false;
      {
        std::lock_guard cl(conn->mu);
        close_it = conn->state == ConnState::Armed && conn->idle &&
                   (conn->served || now - conn->accepted >= kNewConnIdleAge);
        if (close_it) conn->state = ConnState::Busy;
      }
      if (close_it) {
        close_conn(*conn);
      } else {
        // A connection armed mid-request (a stalled header or body) gets
        // a short while to make progress, not its whole timeout.
        auto stall = now + kShutdownBodyStall;
        if (conn->get_deadline() > stall) {
          std::lock_guard cl(conn->mu);
          if (conn->state == ConnState::Armed && !conn->idle) conn->set_deadline(stall);
        }
        wake_reaper_for(stall);
      }
    }
    idle.clear();
    std::unique_lock lock(mu);
    cv.wait_for(lock, interval, [&] { return conns.empty() || c.done(); });
    if (conns.empty()) return {};
    if (c.done()) return errs::fail(c.err());
    interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
  }
}

errs::Status Server::Impl::close() {
  std::vector<std::shared_ptr<Listener::Impl>> ls;
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    hard_closed = true;
    ls = listeners;
    for (auto& [id, conn] : conns) cs.push_back(conn);
  }
  for (auto& li : ls) (void)Listener(li).close();
  // Connections first: a handler woken by its context must find its
  // connection gone, not write a reply after all.
  for (auto& conn : cs) close_armed(*conn);
  base_cancel();
  return {};
}

void Server::Impl::stop() {
  (void)close();
  // Connections end once their handlers have returned; then no thread is
  // left inside a handler.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() && serve_calls == 0; });
  }
  {
    std::lock_guard lock(threads_mu);
    stopping = true;
  }
  {
    std::lock_guard lock(timer_mu);
    stop_flag.store(true, std::memory_order_release);
  }
  timer_cv.notify_all();
  uint64_t one = 1;
  (void)::write(stopfd, &one, sizeof one);
  threads.close();
}

Stats Server::Impl::stats() {
  Stats s;
  {
    std::lock_guard lock(threads_mu);
    s.threads = thread_count;
  }
  {
    std::lock_guard lock(mu);
    s.connections = static_cast<int>(conns.size());
  }
  s.handlers = handlers.load();
  s.refused = refused.load();
  s.evicted = evicted.load();
  return s;
}

std::chrono::nanoseconds Server::Impl::idle_timeout_now() const {
  if (conn_count.load(std::memory_order_relaxed) <= conn_limit / 2) return opts.idle_timeout;
  if (opts.idle_timeout > 0ns && opts.idle_timeout < kPressureIdleTimeout) return opts.idle_timeout;
  return kPressureIdleTimeout;
}

Clock::time_point Server::Impl::body_deadline() const {
  if (shutting_down.load(std::memory_order_relaxed)) {
    auto stall = opts.body_read_timeout > 0ns ? std::min<std::chrono::nanoseconds>(opts.body_read_timeout, kShutdownBodyStall)
                                               : std::chrono::nanoseconds(kShutdownBodyStall);
    return Clock::now() + stall;
  }
  return httpwire::deadline_after(opts.body_read_timeout);
}

bool Server::Impl::take_body_budget(size_t n) {
  size_t now = body_bytes.load(std::memory_order_relaxed);
  do {
    if (now + n > opts.body_budget) return false;
  } while (!body_bytes.compare_exchange_weak(now, now + n, std::memory_order_acq_rel));
  return true;
}

bool Server::Impl::make_room() {
  std::vector<std::pair<int64_t, std::shared_ptr<Conn>>> idle;
  size_t want;
  {
    std::lock_guard lock(mu);
    if (static_cast<int>(conns.size()) < conn_limit) return true;
    for (auto& [id, c] : conns) {
      int64_t since = c->idle_since.load(std::memory_order_relaxed);
      if (since != INT64_MAX) idle.emplace_back(since, c);
    }
    // A batch at a time, so a stream of new connections does not scan the
    // table for each one.
    want = std::max<size_t>(1, static_cast<size_t>(conn_limit) / 16);
  }
  auto oldest_first = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (idle.size() > want) {
    std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(want), idle.end(), oldest_first);
    idle.resize(want);
  }
  std::sort(idle.begin(), idle.end(), oldest_first);
  int64_t closed = 0;
  for (auto& [since, c] : idle) {
    bool close_it;
    {
      std::lock_guard cl(c->mu);
      close_it = c->state == ConnState::Armed && c->idle;
      if (close_it) c->state = ConnState::Busy;
    }
    if (close_it) {
      close_conn(*c);
      ++closed;
    }
  }
  evicted.fetch_add(closed, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  return static_cast<int>(conns.size()) < conn_limit;
}

void Server::Impl::refuse(int fd) {
  refused.fetch_add(1, std::memory_order_relaxed);
  (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the client already sent is taken, so the close does not reset the
  // connection before the reply is read.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
  auto now = ticks(Clock::now());
  auto last = refusal_logged.load(std::memory_order_relaxed);
  if (now - last >= std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)).count() &&
      refusal_logged.compare_exchange_strong(last, now)) {
    logging::warn("http: connection limit reached; refusing new connections",
                  {{"limit", conn_limit}, {"refused", refused.load(std::memory_order_relaxed)}});
  }
}

Server::Server(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { impl_->stop(); }

errs::Error Server::serve(Listener listener) { return impl_->serve(std::move(listener)); }

errs::Error Server::listen_and_serve() {
  if (impl_->shutting_down) return ErrServerClosed;
  auto l = listen("tcp", impl_->opts.address);
  if (!l) return l.error();
  return serve(std::move(*l));
}

errs::Status Server::shutdown(const ctx::Context& c) { return impl_->shutdown(c); }

errs::Status Server::close() { return impl_->close(); }

Stats Server::stats() const { return impl_->stats(); }

void Server::Impl::stats_changed() {
  if (stat_waiters.load(std::memory_order_seq_cst) == 0) return;
  {
    std::lock_guard lock(stat_mu);
    ++stat_generation;
  }
  stat_cv.notify_all();
}

bool Server::wait_stats(const std::function<bool(const Stats&)>& until, std::chrono::milliseconds timeout) const {
  Impl& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  s.stat_waiters.fetch_add(1, std::memory_order_seq_cst);
  bool met = false;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(s.stat_mu);
      seen = s.stat_generation;
    }
    if (until(s.stats())) {
      met = true;
      break;
    }
    std::unique_lock lock(s.stat_mu);
    if (!s.stat_cv.wait_until(lock, deadline, [&] { return s.stat_generation != seen; })) break;
  }
  s.stat_waiters.fetch_sub(1, std::memory_order_seq_cst);
  return met;
}

}  // namespace halyx::httpserver
