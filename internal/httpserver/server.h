// The HTTP/1.1 server: listeners, connections and the handler calls.
//
// A bounded set of threads waits on every connection at once (epoll). The
// thread that finds a request ready reads it, runs the handler itself and
// writes the reply straight to the socket, so a request is never handed from
// one thread to another; a handler may block on files, databases or outbound
// calls meanwhile. Idle connections, slow headers and request bodies that have
// not yet arrived hold no thread: a connection waits in epoll until it has
// something to do, and a timer thread closes those past their deadlines. When
// every handler slot is taken, a new request is answered "503 Service
// Unavailable" with "Retry-After" instead of waiting for a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/response.h"

namespace halyx::httpserver {

// Returned by serve once shutdown or close was called.
inline const errs::Error& ErrServerClosed = errs::sentinel("http: Server closed");
// An operation on a listener that was closed.
inline const errs::Error& ErrNetClosed = errs::sentinel("use of closed network connection");

struct Options {
  // "host:port" for listen_and_serve.
  std::string address;
  http::Handler handler;
  // Longest time to receive a request's header, counted from the first byte
  // of the request (from the accept for a connection's first request); zero
  // means no limit.
  std::chrono::nanoseconds read_header_timeout{0};
  // Longest wait for the next request on a kept-alive connection; zero means
  // no limit.
  std::chrono::nanoseconds idle_timeout{0};
  // Longest time a reply waits for the client to take more of it (a client
  // that stopped reading); the connection is then cut. Zero means no limit.
  std::chrono::nanoseconds write_timeout{0};
  // Largest request header accepted (plus 4096 bytes for the request line and
  // framing); larger headers get "431 Request Header Fields Too Large".
  size_t max_header_bytes = 1 << 20;
  // Handlers that may run at once, each on a thread of its own; a request
  // beyond them is answered 503 with "Retry-After: 1". The server holds at
  // most this many threads plus two (which read requests and answer the busy
  // replies) plus one timer thread.
  int max_handlers = 512;
  // Longest wait for more of a request body once its header has arrived,
  // renewed by every byte that comes. A body that stalls longer ends: the
  // handler's read fails with "i/o timeout", or, when no handler has it yet,
  // the connection is closed. While the server shuts down a body may stall
  // for a second at most. Zero means no limit.
  std::chrono::nanoseconds body_read_timeout{0};
  // Connections held at once, idle ones included; zero means no limit of
  // its own. Three quarters of the process's descriptor limit always bound
  // them, so accepting never runs the process out of descriptors. A new
  // connection at the limit first closes the connections idle longest
  // (kept-alive ones between requests and new ones that sent nothing); when
  // none is idle it is answered "503 Service Unavailable" with "Retry-After"
  // and closed. Past half the limit kept-alive connections wait at most a
  // few seconds for their next request.
  int max_connections = 0;
  // Request body bytes that may be in flight at once, across all requests;
  // zero means no budget. A request takes its declared length (at most
  // held_body_cap) from the budget before its handler runs and gives it back
  // when the handler returns; one that does not fit is answered "503 Service
  // Unavailable" with "Retry-After" before its body is read. A chunked body
  // takes from the budget as it is read, and a read past what is left fails.
  size_t body_budget = 0;
  // The most of one body a handler holds in memory (larger bodies are
  // refused or streamed past it by their handlers).
  size_t held_body_cap = 64u << 20;
  // Threads beyond the first two end after waiting this long without work.
  std::chrono::nanoseconds idle_thread_exit = std::chrono::seconds(10);
};

// A bound, listening TCP socket. Copies share the socket.
class Listener {
 public:
  struct Impl;

  Listener() = default;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // "tcp", "tcp4" or "tcp6".
  std::string network() const;
  // The bound address ("127.0.0.1:41234", "[::1]:41234").
  std::string address() const;
  int port() const;
  // Stops listening; a serve call on this listener returns. Closing twice
  // fails with ErrNetClosed.
  errs::Status close();

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds and listens. network is "tcp" (IPv4 or IPv6; an empty host listens on
// both), "tcp4" or "tcp6" (IPv6 only). Port 0 picks a free port. Failures read
// like "listen tcp 127.0.0.1:3939: bind: address already in use" and carry the
// system error number (errs::has_errno).
errs::Result<Listener> listen(std::string_view network, std::string_view address);

// What a server holds at a moment (for tests and diagnostics).
struct Stats {
  int threads = 0;      // handler and reader threads
  int connections = 0;  // open connections, idle ones included
  int handlers = 0;     // handlers running
  int64_t refused = 0;  // connections refused at the connection limit
  int64_t evicted = 0;  // idle connections closed to make room for new ones
};

class Server {
 public:
  explicit Server(Options options);
  // Closes the server and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listener until it is closed or the server is
  // shut down; blocks meanwhile. Several listeners may be served at once by
  // calls from different threads. Always returns an error: ErrServerClosed
  // after shutdown or close, otherwise the accept failure. The listener is
  // closed on return.
  errs::Error serve(Listener listener);
  // listen("tcp", address) and serve.
  errs::Error listen_and_serve();

  // Stops accepting, closes idle connections and waits until every active
  // request has finished and its connection closed. When c ends first, returns
  // c's error; the remaining connections stay open (close them with close()).
  errs::Status shutdown(const ctx::Context& c);
  // Closes the listeners and every connection at once; the contexts of running
  // requests end.
  errs::Status close();

  Stats stats() const;
  // Waits until the counts satisfy until, for at most the timeout; whether
  // they did. Woken by each change of a count, not by polling.
  bool wait_stats(const std::function<bool(const Stats&)>& until, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halyx::httpserver
