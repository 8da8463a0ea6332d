// Private: the server's state shared by its source files — the connection
// table, the threads, and one connection's life.
//
// A connection is either armed (registered in epoll, one-shot, waiting for
// bytes; no thread holds it), busy (one thread owns it: reading a request,
// running its handler, writing the reply) or closed. Whoever moves it between
// these holds its mutex; the owner alone touches its buffer and parser.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpserver/listener_impl.h"
#include "internal/httpserver/server.h"
#include "internal/httpwire/buffer.h"
#include "internal/httpwire/parser.h"
#include "internal/httpwire/socket.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::httpserver {

namespace server_detail {

using Clock = httpwire::Clock;
using httpwire::kNoDeadline;

// Request body bytes read ahead before the handler is called: a request whose
// body is this small reaches its handler only once the body is all there, so a
// client that stalls before that holds no thread.
constexpr size_t kReadAhead = 64 << 10;
// Unread request body the server reads past a finished handler to keep the
// connection; beyond it the connection is closed.
constexpr size_t kMaxPostHandlerRead = 256 << 10;
// Time the client gets to read an error reply before the socket is closed.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);
// A connection that has sent nothing for this long counts as idle for shutdown.
constexpr auto kNewConnIdleAge = std::chrono::seconds(5);
// The reader threads that always wait, besides the handler slots.
constexpr int kSpareThreads = 2;
// While the server shuts down, a request body may stall this long before
// it is given up, so a stalled upload does not hold up the stop.
constexpr auto kShutdownBodyStall = std::chrono::seconds(1);
// The longest wait for the next request on a kept-alive connection while
// connections are past half their limit.
constexpr auto kPressureIdleTimeout = std::chrono::seconds(5);

enum class ConnState { Armed, Busy, Closed };
// What an armed connection waits for.
enum class Phase {
  Request,  // the next request (or the rest of the current one's head or read-ahead body)
  Discard,  // the rest of a body its handler left unread
  Linger,   // the client's last bytes after a final reply, before closing
};

struct Conn {
  Conn(Server::Impl* s, uint64_t i, int f) : srv(s), id(i), fd(f), accepted(Clock::now()) {}

  Server::Impl* const srv;
  const uint64_t id;
  int fd;
  std::string remote_addr;
  std::string local_addr;
  ctx::Context conn_ctx;
  ctx::CancelFunc conn_cancel;
  const Clock::time_point accepted;

  // Guarded by mu.
  std::mutex mu;
  ConnState state = ConnState::Armed;
  // The server is closing it: the owner closes it when it is done.
  bool closing = false;
  // Armed with no byte of a next request (a kept-alive connection between
  // requests, or a new one).
  bool idle = true;
  // A handler runs whose body has been read: a hang-up of the client ends
  // its context.
  bool watching = false;
  bool client_gone = false;
  ctx::CancelFunc watch_cancel;
  // When armed: when the timer closes it.
  std::atomic<int64_t> deadline{INT64_MAX};
  // When it last became idle (clock ticks): the connections idle longest
  // make room for new ones at the connection limit.
  std::atomic<int64_t> idle_since{0};

  // The owner's.
  Phase phase = Phase::Request;
  bool served = false;  // a request was answered on it
  httpwire::RecvBuffer buf;
  std::optional<httpwire::RequestParser> parser;
  // Body bytes read ahead of the handler, and how many it has taken.
  std::string ahead;
  size_t ahead_pos = 0;
  // The body ended early or was malformed during the read-ahead: its reader
  // gets this error after the bytes read ahead.
  errs::Error ahead_err;
  size_t discarded = 0;

  void set_deadline(Clock::time_point t) {
    deadline.store(t == kNoDeadline ? INT64_MAX : t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point get_deadline() const {
    int64_t v = deadline.load(std::memory_order_relaxed);
    return v == INT64_MAX ? kNoDeadline : Clock::time_point(Clock::duration(v));
  }
  bool is_closing() {
    std::lock_guard lock(mu);
    return closing;
  }
  errs::Error io_error(std::string_view op, int err);
  errs::Error closed_error(std::string_view op);
};

}  // namespace server_detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Conn = server_detail::Conn;
  using Clock = server_detail::Clock;

  explicit Impl(Options o);
  ~Impl();

  errs::Error serve(Listener l);
  errs::Status shutdown(const ctx::Context& c);
  errs::Status close();
  void stop();
  Stats stats();

  // Threads.
  void start_thread();
  void worker();
  void on_event(uint64_t id, uint32_t events);
  void reaper();
  void wake_reaper_for(Clock::time_point t);

  // Connections.
  void start_conn(int fd);
  std::shared_ptr<Conn> find(uint64_t id);
  void forget(Conn& c);
  // The owner gives the connection back to epoll, waiting for events.
  void rearm(Conn& c, uint32_t events);
  // The owner closes the connection.
  void close_conn(Conn& c);
  // Closes an armed connection from outside (timer, shutdown, close).
  void close_armed(Conn& c);
  // Watches for the client hanging up while the handler of c runs.
  void watch(Conn& c, ctx::CancelFunc cancel);
  void unwatch(Conn& c);

  // The owner's work on a connection that became ready (conn.cpp).
  void drive(const std::shared_ptr<Conn>& c);
  // Ready: the request is ready for its handler (enough of it has arrived)
  // and this thread still owns the connection; Done: the connection was
  // given up (closed, answered, or armed to wait for more).
  enum class Read { Ready, Done };
  Read read_request(Conn& c);
  // The remaining functions return whether this thread still owns the
  // connection, ready for its next request.
  bool serve_request(const std::shared_ptr<Conn>& c);
  bool discard_body(Conn& c);
  // Waits for more of a request body its handler reads; false when it
  // stalled past the body read timeout.
  bool wait_body(Conn& c);
  // The deadline of a request body that has just made progress.
  Clock::time_point body_deadline() const;
  // The wait for the next request on a kept-alive connection now.
  std::chrono::nanoseconds idle_timeout_now() const;
  // At the connection limit: closes the connections idle longest; whether
  // there is room for one more afterwards.
  bool make_room();
  // Answers a connection accepted past the limit and closes it.
  void refuse(int fd);
  void linger(Conn& c);
  void reply_error(Conn& c, std::string_view status, std::string_view detail, std::string_view extra = {});
  void close_gracefully(Conn& c, bool linger);

  Options opts;
  int epfd = -1;
  int stopfd = -1;  // an eventfd in epoll that wakes every thread at stop
  ctx::Context base;
  ctx::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};

  // Connections by id (the epoll data of each).
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t next_id = 1;
  // conns.size(), for readers that take no lock.
  std::atomic<int> conn_count{0};
  // Connections held at most (see Options::max_connections).
  int conn_limit = 0;
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> evicted{0};
  std::atomic<int64_t> refusal_logged{0};
  // Body bytes taken from the budget by requests in flight.
  std::atomic<size_t> body_bytes{0};
  // Takes n bytes from the body budget; false (taking nothing) when they do
  // not fit.
  bool take_body_budget(size_t n);
  void give_body_budget(size_t n) {
    if (n > 0) body_bytes.fetch_sub(n, std::memory_order_acq_rel);
  }
  bool hard_closed = false;
  int serve_calls = 0;
  std::vector<std::shared_ptr<Listener::Impl>> listeners;

  // Threads: the handler and reader threads, and the timer thread.
  std::mutex threads_mu;
  int thread_count = 0;
  bool timer_started = false;
  bool stopping = false;
  std::atomic<bool> stop_flag{false};
  std::atomic<int> waiting{0};
  std::atomic<int> handlers{0};

  // Callers of wait_stats; while there are none, a change of a count costs
  // one load. A count changed under its own mutex (connections, threads) or
  // by a sequentially consistent operation (handlers) before the load of
  // stat_waiters is seen by a waiter that registered before that load.
  std::atomic<int> stat_waiters{0};
  std::mutex stat_mu;
  std::condition_variable stat_cv;
  uint64_t stat_generation = 0;
  void stats_changed();

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::atomic<int64_t> timer_next{INT64_MAX};

  // Last: its threads are joined before anything they use goes away.
  taskgroup::Group threads;
};

}  // namespace halyx::httpserver
