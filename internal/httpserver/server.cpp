#include "internal/httpserver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/http/sniff.h"
#include "internal/httpserver/listener_impl.h"
#include "internal/logging/logging.h"
#include "internal/timex/timex.h"

namespace halyx::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Named rather than anonymous: Server::Impl holds these types as members.
namespace server_detail {

// Responses shorter than this, written without a flush, go out in one piece
// with a Content-Length; longer ones are streamed.
constexpr size_t kWriteBuffer = 4096;
// Unread request body the server reads past a finished handler to keep the
// connection; beyond it the connection is closed.
constexpr size_t kMaxPostHandlerRead = 256 << 10;
// Time the client gets to read an error reply before the socket is closed.
constexpr auto kCloseLinger = 500ms;
// A connection that has sent nothing for this long counts as idle for shutdown.
constexpr auto kNewConnIdleAge = 5s;
// Worker threads without work for this long end.
constexpr auto kWorkerIdleExit = 60s;

using SteadyClock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A pool of threads for handler calls that grows whenever every thread is
// busy, so a blocking handler never delays another request.
class WorkerPool {
 public:
  WorkerPool() : st_(std::make_shared<State>()) {}
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> fn) {
    std::lock_guard lock(st_->mu);
    st_->queue.push_back(std::move(fn));
    if (st_->idle > static_cast<int>(st_->queue.size()) - 1) {
      st_->cv.notify_one();
      return;
    }
    ++st_->threads;
    std::thread([st = st_] { run(st); }).detach();
  }

  // Runs what is queued and waits until every thread has ended.
  void stop() {
    std::unique_lock lock(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    st_->done_cv.wait(lock, [&] { return st_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done_cv;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int threads = 0;
    bool stopping = false;
  };

  static void run(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
      if (st->queue.empty()) {
        if (st->stopping) break;
        ++st->idle;
        bool woke = st->cv.wait_for(lock, kWorkerIdleExit, [&] { return !st->queue.empty() || st->stopping; });
        --st->idle;
        if (!woke) break;
        continue;
      }
      {
        std::function<void()> fn = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        fn();
      }
      lock.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool is_system_error(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

// Read failures that simply end a connection without a reply.
bool is_common_read_error(const beast::error_code& ec) {
  return ec == net::error::eof || ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == net::error::operation_aborted || is_system_error(ec);
}

bool valid_host_header(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`') {
      return false;
    }
  }
  return true;
}

template <class T>
T wait_future(std::future<T> f, T on_exception) {
  try {
    return f.get();
  } catch (...) {
    return on_exception;
  }
}

struct Conn;
struct Exchange;

class ServerWriter final : public http::ResponseWriter {
 public:
  explicit ServerWriter(Exchange& ex) : ex_(ex) {}

  http::Header& header() override { return header_; }
  void write_header(int code) override;
  errs::Status write(std::string_view data) override;
  errs::Status flush() override;
  int status() const override { return status_; }
  int64_t written() const override { return written_; }
  errs::Result<http::HijackedConn> hijack() override;

  // After the handler: sends what is left and ends the body.
  void finish();
  // After a handler threw: a 500 reply when nothing was sent yet, otherwise
  // the response is cut off.
  void recover();
  bool close_after() const { return close_after_; }
  bool hijacked() const { return hijacked_; }

 private:
  std::string head(bool final);
  errs::Status send(bool final);

  Exchange& ex_;
  http::Header header_;
  http::Header sent_;
  int status_ = 0;
  int64_t written_ = 0;
  int64_t declared_ = -1;
  std::string buf_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  errs::Error err_;
};

struct Exchange {
  std::shared_ptr<Conn> conn;
  http::Request req;
  bool head = false;
  bool http11 = true;
  bool req_close = false;
  ctx::CancelFunc cancel;
  std::atomic<bool> body_closed{false};
  // strand only
  bool expect_continue = false;
  bool continue_sent = false;
  // set by the worker before it reports the handler done
  bool close_after = false;
  std::unique_ptr<ServerWriter> writer;
};

class ConnBody final : public http::Body {
 public:
  explicit ConnBody(std::weak_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override {
    closed_ = true;
    return {};
  }

 private:
  std::weak_ptr<Exchange> ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace server_detail

using namespace server_detail;

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)), work(ioc.get_executor()) {
    auto [c, cancel] = ctx::with_cancel(ctx::background());
    base = c;
    base_cancel = cancel;
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  errs::Error serve(Listener l);
  errs::Status shutdown(const ctx::Context& c);
  errs::Status close();
  void stop();

  net::awaitable<errs::Error> accept_loop(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Listener::Impl> li);
  void start_conn(tcp::socket sock);
  void remove_conn(const std::shared_ptr<Conn>& c);
  // A hijacked connection no longer holds up shutdown; its session still ends
  // before the server is destroyed.
  void detach_conn(const std::shared_ptr<Conn>& c);
  void run_exchange(std::shared_ptr<Exchange> ex);

  Options opts;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  WorkerPool workers;
  ctx::Context base;
  ctx::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  bool hard_closed = false;
  int serve_calls = 0;
  std::set<std::shared_ptr<Conn>> conns;
  std::set<std::shared_ptr<Conn>> detached;
  std::vector<std::shared_ptr<Listener::Impl>> listeners;
};

namespace server_detail {

enum class ConnState { New, Active, Idle };

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl* s, tcp::socket sock)
      : srv(s), stream(std::move(sock)), ex(stream.get_executor()), signal(ex), accepted(SteadyClock::now()) {
    signal.expires_at(net::steady_timer::time_point::max());
    beast::error_code ec;
    auto rep = stream.socket().remote_endpoint(ec);
    remote_addr = ec ? std::string("unknown") : endpoint_text(rep);
    auto lep = stream.socket().local_endpoint(ec);
    local_addr = ec ? std::string("unknown") : endpoint_text(lep);
    auto [c, cancel] = ctx::with_cancel(s->base);
    conn_ctx = c;
    conn_cancel = cancel;
    fd = stream.socket().native_handle();
  }

  Server::Impl* srv;
  beast::tcp_stream stream;
  net::any_io_executor ex;
  net::steady_timer signal;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::string remote_addr;
  std::string local_addr;
  ctx::Context conn_ctx;
  ctx::CancelFunc conn_cancel;
  SteadyClock::time_point accepted;

  // Everything below is touched on the connection's strand only.
  ConnState state = ConnState::New;
  bool closed = false;
  bool handler_running = false;
  bool bg_reading = false;
  bool client_gone = false;
  bool hijacked = false;
  errs::Error body_err;

  // Handlers write straight to the socket from their worker thread; this
  // guards the descriptor against being closed (and its number reused)
  // meanwhile, and the write failure both sides see.
  std::mutex io_mu;
  int fd = -1;
  bool sock_gone = false;
  bool write_failed = false;
  errs::Error write_err;

  bool failed_write() {
    std::lock_guard lock(io_mu);
    return write_failed;
  }

  void close_stream() {
    {
      std::lock_guard lock(io_mu);
      sock_gone = true;
    }
    stream.close();
  }
  std::shared_ptr<Exchange> current;

  void wake() { signal.cancel(); }

  void set_deadline(SteadyClock::time_point t) {
    if (t == SteadyClock::time_point::max()) {
      stream.expires_never();
    } else {
      stream.expires_at(t);
    }
  }

  void force_close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    close_stream();
    conn_cancel();
    wake();
  }

  void close_if_idle() {
    if (closed || handler_running) return;
    bool idle = state == ConnState::Idle ||
                (state == ConnState::New && SteadyClock::now() - accepted >= kNewConnIdleAge);
    if (idle) force_close();
  }

  errs::Error io_error(std::string_view op, const beast::error_code& ec) { return io_error(op, ec, closed); }
  errs::Error io_error(std::string_view op, const beast::error_code& ec, bool gone) {
    if (gone) return errs::errorf("{} tcp {}->{}: {}", op, local_addr, remote_addr, ErrNetClosed);
    if (is_system_error(ec)) {
      return errs::errorf("{} tcp {}->{}: {}", op, local_addr, remote_addr, errs::from_errno(ec.value(), op));
    }
    return errs::New(fmt::format("{} tcp {}->{}: {}", op, local_addr, remote_addr, ec.message()));
  }

  errs::Error body_error(const beast::error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == net::error::eof) {
      return http::ErrUnexpectedEOF;
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
      return errs::New(fmt::format("malformed request body: {}", ec.message()));
    }
    return io_error("read", ec);
  }

  // Watches the connection while the handler runs so that a client that goes
  // away ends the request's context. Only once the body has been read: before
  // that the body reads see it.
  void start_background_read() {
    if (bg_reading || !handler_running || hijacked || closed || client_gone || buffer.size() > 0) return;
    bg_reading = true;
    auto self = shared_from_this();
    stream.async_read_some(buffer.prepare(4096), [self](beast::error_code ec, size_t n) {
      self->bg_reading = false;
      self->buffer.commit(n);
      if (ec && ec != net::error::operation_aborted) {
        self->client_gone = true;
        if (self->current) self->current->cancel();
      }
      self->wake();
    });
  }

  net::awaitable<errs::Result<size_t>> read_body(std::shared_ptr<Exchange> exch, char* buf, size_t n) {
    if (current != exch || !handler_running) co_return errs::fail(http::ErrBodyReadAfterClose);
    if (body_err) co_return errs::fail(body_err);
    if (!parser || parser->is_done()) co_return size_t{0};
    if (closed) co_return errs::fail(io_error("read", net::error::bad_descriptor));
    if (exch->expect_continue && !exch->continue_sent) {
      exch->continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, w] = co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), use_tuple);
      if (ec) {
        std::lock_guard lock(io_mu);
        write_failed = true;
        write_err = io_error("write", ec);
        body_err = write_err;
        co_return errs::fail(body_err);
      }
    }
    for (;;) {
      auto& b = parser->get().body();
      b.data = buf;
      b.size = n;
      b.more = true;
      auto [ec, r] = co_await bhttp::async_read_some(stream, buffer, *parser, use_tuple);
      size_t got = n - parser->get().body().size;
      parser->get().body().data = nullptr;
      parser->get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        body_err = body_error(ec);
        if (got > 0) co_return got;
        co_return errs::fail(body_err);
      }
      if (parser->is_done()) start_background_read();
      if (got > 0 || parser->is_done()) co_return got;
    }
  }

  net::awaitable<errs::Status> write_out(std::string data) {
    {
      std::lock_guard lock(io_mu);
      if (write_failed) co_return errs::fail(write_err);
    }
    if (closed || hijacked) co_return errs::fail(io_error("write", net::error::bad_descriptor));
    auto [ec, n] = co_await net::async_write(stream, net::buffer(data), use_tuple);
    if (ec) {
      std::lock_guard lock(io_mu);
      write_failed = true;
      write_err = io_error("write", ec);
      co_return errs::fail(write_err);
    }
    co_return errs::Status{};
  }

  // From the handler's worker: as much as the socket takes at once goes out
  // here; only a full socket (a slow reader) hands the rest to the event loop
  // and waits.
  errs::Status write_direct(std::string data) {
    size_t off = 0;
    {
      std::lock_guard lock(io_mu);
      if (write_failed) return errs::fail(write_err);
      if (sock_gone) return errs::fail(io_error("write", net::error::bad_descriptor, true));
      while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          off += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        write_failed = true;
        write_err = io_error("write", beast::error_code(n < 0 ? errno : EPIPE, boost::system::system_category()),
                             false);
        return errs::fail(write_err);
      }
    }
    if (off == data.size()) return {};
    data.erase(0, off);
    auto self = shared_from_this();
    auto fut = net::co_spawn(
        ex, [self, rest = std::move(data)]() mutable { return self->write_out(std::move(rest)); }, net::use_future);
    return wait_future<errs::Status>(std::move(fut), errs::fail(errs::New("http: write failed")));
  }

  net::awaitable<errs::Result<http::HijackedConn>> do_hijack() {
    if (closed) co_return errs::fail(io_error("hijack", net::error::bad_descriptor));
    while (bg_reading) {
      beast::error_code ec;
      stream.socket().cancel(ec);
      co_await signal.async_wait(use_tuple);
    }
    if (closed) co_return errs::fail(io_error("hijack", net::error::bad_descriptor));
    std::string buffered = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    beast::error_code ec;
    {
      std::lock_guard lock(io_mu);
      sock_gone = true;
    }
    tcp::socket sock = stream.release_socket();
    int fd = sock.release(ec);
    if (ec) co_return errs::fail(io_error("hijack", ec));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    hijacked = true;
    closed = true;
    srv->detach_conn(shared_from_this());
    co_return http::HijackedConn(fd, std::move(buffered), remote_addr);
  }

  net::awaitable<bool> discard_body() {
    char scratch[8192];
    size_t total = 0;
    if (srv->opts.idle_timeout > 0ns) stream.expires_after(srv->opts.idle_timeout);
    bool ok = true;
    while (!parser->is_done()) {
      if (total > kMaxPostHandlerRead) {
        ok = false;
        break;
      }
      parser->get().body().data = scratch;
      parser->get().body().size = sizeof scratch;
      auto [ec, r] = co_await bhttp::async_read_some(stream, buffer, *parser, use_tuple);
      total += sizeof scratch - parser->get().body().size;
      parser->get().body().data = nullptr;
      parser->get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        ok = false;
        break;
      }
    }
    stream.expires_never();
    co_return ok;
  }

  // Half-closes and, when the client may still be sending, reads what comes
  // for a moment so the reply is not lost to a reset.
  net::awaitable<void> close_gracefully(bool linger) {
    if (closed) co_return;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
      stream.expires_after(kCloseLinger);
      char scratch[4096];
      for (;;) {
        auto [rec, n] = co_await stream.async_read_some(net::buffer(scratch), use_tuple);
        if (rec || closed) break;
      }
    }
    if (!closed) {
      closed = true;
      close_stream();
    }
  }

  // Replies to a request that never reached a handler and closes. The body is
  // the status, with a detail when there is one.
  net::awaitable<void> reply_error(std::string status, std::string detail) {
    std::string msg =
        fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
                    status);
    if (!detail.empty()) msg += ": " + detail;
    stream.expires_never();
    auto [ec, n] = co_await net::async_write(stream, net::buffer(msg), use_tuple);
    co_await close_gracefully(!ec);
  }

  // Builds the request from the parsed header; an error holds the detail of a
  // "400 Bad Request" reply.
  errs::Result<std::shared_ptr<Exchange>> make_exchange();

  net::awaitable<void> run();
};

errs::Result<std::shared_ptr<Exchange>> Conn::make_exchange() {
  auto& m = parser->get();
  auto exch = std::make_shared<Exchange>();
  exch->conn = shared_from_this();
  http::Request& req = exch->req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  unsigned version = m.version();
  req.proto_major = static_cast<int>(version / 10);
  req.proto_minor = static_cast<int>(version % 10);
  req.proto = fmt::format("HTTP/{}.{}", req.proto_major, req.proto_minor);
  exch->http11 = version >= 11;
  exch->head = req.method == "HEAD";

  auto target = http::parse_target(req.target);
  if (!target) return errs::fail("");
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);

  std::vector<std::string> hosts;
  for (const auto& f : m) {
    std::string name = http::canonical_key(std::string_view(f.name_string().data(), f.name_string().size()));
    std::string_view value(f.value().data(), f.value().size());
    if (name == "Host") {
      hosts.emplace_back(value);
    } else {
      req.header.add(name, value);
    }
  }
  if (exch->http11 && hosts.empty()) return errs::fail("missing required Host header");
  if (hosts.size() > 1) return errs::fail("too many Host headers");
  if (!hosts.empty() && !valid_host_header(hosts.front())) return errs::fail("malformed Host header");
  req.host = !target->host.empty() ? target->host : (hosts.empty() ? std::string() : hosts.front());
  req.remote_addr = remote_addr;

  if (parser->chunked()) {
    req.content_length = -1;
  } else if (auto cl = parser->content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }

  std::string connection;
  for (const auto& v : req.header.values("Connection")) {
    if (!connection.empty()) connection += ", ";
    connection += v;
  }
  exch->req_close = exch->http11 ? http::has_token(connection, "close") : !http::has_token(connection, "keep-alive");
  exch->expect_continue =
      exch->http11 && http::has_token(req.header.get("Expect"), "100-continue") && !parser->is_done();

  auto [c, cancel] = ctx::with_cancel(conn_ctx);
  req.context = c;
  exch->cancel = cancel;
  if (!parser->is_done()) req.body = std::make_shared<ConnBody>(exch);
  exch->writer = std::make_unique<ServerWriter>(*exch);
  return exch;
}

net::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  const Options& o = srv->opts;
  bool first = true;
  for (;;) {
    auto header_deadline = SteadyClock::time_point::max();
    if (first && o.read_header_timeout > 0ns) header_deadline = accepted + o.read_header_timeout;
    if (buffer.size() == 0) {
      if (first) {
        state = ConnState::New;
        set_deadline(header_deadline);
      } else {
        state = ConnState::Idle;
        if (srv->shutting_down) break;
        set_deadline(o.idle_timeout > 0ns ? SteadyClock::now() + o.idle_timeout : SteadyClock::time_point::max());
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      buffer.commit(n);
      if (ec || closed) break;
    }
    state = ConnState::Active;
    if (!first && o.read_header_timeout > 0ns) header_deadline = SteadyClock::now() + o.read_header_timeout;
    first = false;
    set_deadline(header_deadline);

    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes + 4096, UINT32_MAX)));
    parser->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, use_tuple);
    stream.expires_never();
    if (closed) break;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        std::string status = "431 Request Header Fields Too Large";
        co_await reply_error(std::move(status), std::string());
        co_return;
      }
      if (is_common_read_error(ec)) break;
      std::string status = "400 Bad Request";
      co_await reply_error(std::move(status), std::string());
      co_return;
    }
    auto made = make_exchange();
    if (!made) {
      std::string detail = made.error().message();
      std::string status = "400 Bad Request";
      co_await reply_error(std::move(status), std::move(detail));
      co_return;
    }
    auto exch = *made;
    current = exch;
    handler_running = true;
    if (parser->is_done()) start_background_read();
    srv->workers.submit([s = srv, e = exch]() mutable { s->run_exchange(std::move(e)); });

    bool cancelled_read = false;
    while (handler_running || bg_reading) {
      if (!handler_running && bg_reading && !cancelled_read) {
        beast::error_code cec;
        stream.socket().cancel(cec);
        cancelled_read = true;
      }
      co_await signal.async_wait(use_tuple);
    }
    current.reset();
    if (hijacked) co_return;

    bool keep = !exch->close_after && !client_gone && !failed_write() && !closed && !srv->shutting_down;
    bool unread = !parser->is_done();
    if (keep && unread) {
      if (exch->expect_continue && !exch->continue_sent) {
        keep = false;
      } else {
        keep = co_await discard_body();
        unread = !parser->is_done();
      }
    }
    if (!keep) {
      co_await close_gracefully(unread && !failed_write());
      co_return;
    }
  }
  if (!closed && !hijacked) {
    closed = true;
    close_stream();
  }
}

// ---- body and writer

errs::Result<size_t> ConnBody::read(char* buf, size_t n) {
  auto exch = ex_.lock();
  if (closed_ || !exch || exch->body_closed) return errs::fail(http::ErrBodyReadAfterClose);
  if (n == 0) return size_t{0};
  auto conn = exch->conn;
  auto fut = net::co_spawn(
      conn->ex, [conn, exch, buf, n] { return conn->read_body(exch, buf, n); }, net::use_future);
  return wait_future<errs::Result<size_t>>(std::move(fut), errs::fail(errs::New("http: body read failed")));
}

void ServerWriter::write_header(int code) {
  if (hijacked_) {
    logging::warn("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (status_ != 0) return;
  if (code < 100 || code > 999) {
    logging::error("http: invalid WriteHeader code", {{"code", code}});
    code = 500;
  }
  status_ = code;
  sent_ = header_;
  std::string cl = sent_.get("Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      logging::warn("http: invalid Content-Length", {{"value", cl}});
      sent_.del("Content-Length");
    }
  }
}

errs::Status ServerWriter::write(std::string_view data) {
  if (hijacked_) return errs::fail(http::ErrHijacked);
  if (status_ == 0) write_header(200);
  if (data.empty()) return {};
  if (!http::body_allowed_for_status(status_)) return errs::fail(http::ErrBodyNotAllowed);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return errs::fail(http::ErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  if (err_) return errs::fail(err_);
  if (ex_.head) {
    // Nothing is sent, but the first bytes decide the Content-Type.
    if (!committed_ && buf_.size() < 512) buf_.append(data.substr(0, 512 - buf_.size()));
    if (!committed_ && written_ >= static_cast<int64_t>(kWriteBuffer)) return send(false);
    return {};
  }
  buf_.append(data);
  if (buf_.size() >= kWriteBuffer) return send(false);
  return {};
}

errs::Status ServerWriter::flush() {
  if (hijacked_) return errs::fail(http::ErrHijacked);
  if (status_ == 0) write_header(200);
  return send(false);
}

errs::Result<http::HijackedConn> ServerWriter::hijack() {
  if (hijacked_) return errs::fail(http::ErrHijacked);
  if (status_ != 0 || committed_) return errs::fail(errs::New("http: Hijack after the response was started"));
  auto conn = ex_.conn;
  auto fut = net::co_spawn(
      conn->ex, [conn] { return conn->do_hijack(); }, net::use_future);
  auto r = wait_future<errs::Result<http::HijackedConn>>(std::move(fut),
                                                        errs::fail(errs::New("http: hijack failed")));
  if (r) hijacked_ = true;
  return r;
}

std::string ServerWriter::head(bool final) {
  http::Header& h = sent_;
  const bool body_ok = http::body_allowed_for_status(status_);
  std::vector<std::pair<std::string_view, std::string>> extra;
  bool has_te = h.has("Transfer-Encoding");

  if (final && declared_ < 0 && !has_te && body_ok && (!ex_.head || written_ > 0)) {
    declared_ = written_;
    extra.emplace_back("Content-Length", std::to_string(written_));
  }
  if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && !has_te && body_ok && !buf_.empty()) {
    extra.emplace_back("Content-Type", http::detect_content_type(buf_));
  }
  if (!h.has("Date")) extra.emplace_back("Date", http::format_http_date(timex::now()));

  if (!body_ok) {
    h.del("Transfer-Encoding");
  } else if (declared_ < 0 && !ex_.head) {
    // Length unknown: chunks for HTTP/1.1, the end of the connection for 1.0.
    h.del("Transfer-Encoding");
    if (ex_.http11) {
      chunked_ = true;
      extra.emplace_back("Transfer-Encoding", "chunked");
    } else {
      close_after_ = true;
    }
  }

  if (ex_.req_close || ex_.conn->srv->shutting_down) close_after_ = true;
  std::string connection = h.get("Connection");
  if (http::has_token(connection, "close")) close_after_ = true;
  if (close_after_) {
    if (!http::has_token(connection, "close")) {
      h.del("Connection");
      if (ex_.http11) extra.emplace_back("Connection", "close");
    }
  } else if (!ex_.http11) {
    extra.emplace_back("Connection", "keep-alive");
  }

  std::string out;
  out.reserve(256);
  std::string_view text = http::status_text(status_);
  if (text.empty()) {
    out += fmt::format("HTTP/1.1 {:03} status code {}\r\n", status_, status_);
  } else {
    out += fmt::format("HTTP/1.1 {:03} {}\r\n", status_, text);
  }
  auto append_field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  };
  for (const auto& [name, value] : h) {
    if (!http::valid_header_name(name)) {
      logging::warn("http: invalid header field name", {{"name", name}});
      continue;
    }
    append_field(name, value);
  }
  for (const auto& [name, value] : extra) append_field(name, value);
  out += "\r\n";
  return out;
}

errs::Status ServerWriter::send(bool final) {
  if (err_) return errs::fail(err_);
  std::string out;
  if (!committed_) {
    out = head(final);
    committed_ = true;
  }
  bool body_ok = http::body_allowed_for_status(status_) && !ex_.head;
  if (body_ok && !buf_.empty()) {
    if (chunked_) {
      out += fmt::format("{:x}\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
  }
  buf_.clear();
  if (final && chunked_) out += "0\r\n\r\n";
  if (out.empty()) return {};
  auto r = ex_.conn->write_direct(std::move(out));
  if (!r) err_ = r.error();
  return r;
}

void ServerWriter::finish() {
  if (hijacked_ || aborted_ || finished_) return;
  finished_ = true;
  if (status_ == 0) write_header(200);
  (void)send(true);
  if (!ex_.head && declared_ >= 0 && http::body_allowed_for_status(status_) && written_ != declared_) {
    close_after_ = true;
  }
  if (err_) close_after_ = true;
}

void ServerWriter::recover() {
  if (hijacked_) return;
  close_after_ = true;
  if (committed_) {
    aborted_ = true;
    return;
  }
  header_.clear();
  sent_.clear();
  status_ = 0;
  written_ = 0;
  declared_ = -1;
  buf_.clear();
  http::write_error(*this, "Internal Server Error", 500);
}

}  // namespace server_detail

// ---- server

void Server::Impl::run_exchange(std::shared_ptr<Exchange> exch) {
  ServerWriter& w = *exch->writer;
  std::string failure;
  try {
    if (opts.handler) {
      opts.handler(w, exch->req);
    } else {
      http::write_error(w, "404 page not found", 404);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "exception";
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    logging::error("http: panic serving", {{"remote", exch->conn->remote_addr}, {"error", failure}});
    w.recover();
  }
  w.finish();
  exch->close_after = w.close_after();
  exch->body_closed = true;
  (void)exch->req.body->close();
  exch->cancel();
  // The worker keeps nothing of the connection once it has reported back: the
  // server may be torn down as soon as the connection ends.
  auto conn = exch->conn;
  exch.reset();
  Conn* raw = conn.get();
  net::post(raw->ex, [c = std::move(conn)] {
    c->handler_running = false;
    c->wake();
  });
}

void Server::Impl::start_conn(tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(net::socket_base::keep_alive(true), ec);
  int secs = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  auto c = std::make_shared<Conn>(this, std::move(sock));
  {
    std::lock_guard lock(mu);
    if (hard_closed) {
      c->close_stream();
      return;
    }
    conns.insert(c);
  }
  net::co_spawn(c->ex, c->run(), [this, c](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logging::error("http: connection failed", {{"remote", c->remote_addr}, {"error", std::string(ex.what())}});
      } catch (...) {
      }
      if (!c->closed && !c->hijacked) {
        c->closed = true;
        c->close_stream();
      }
    }
    c->conn_cancel();
    remove_conn(c);
  });
}

void Server::Impl::remove_conn(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  detached.erase(c);
  cv.notify_all();
}

void Server::Impl::detach_conn(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0) detached.insert(c);
  cv.notify_all();
}

// A plain function, not a lambda: a lambda kept in the coroutine frame below
// would give the frame a member type without linkage.
static errs::Error accept_closed_error(const Listener::Impl& li) {
  return errs::errorf("accept {} {}: {}", li.network, li.address, ErrNetClosed);
}

net::awaitable<errs::Error> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc,
                                                      std::shared_ptr<Listener::Impl> li) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(net::any_io_executor(net::make_strand(ioc)), use_tuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !acc->is_open()) co_return accept_closed_error(*li);
      bool temporary = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec == net::error::connection_aborted ||
                       ec.value() == ENFILE || ec.value() == EINTR || ec.value() == EPROTO;
      if (!temporary) {
        co_return errs::errorf("accept {} {}: {}", li->network, li->address, errs::from_errno(ec.value(), "accept"));
      }
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      logging::warn("http: accept error; retrying", {{"error", ec.message()}, {"delay", delay}});
      net::steady_timer t(acc->get_executor());
      t.expires_after(delay);
      co_await t.async_wait(use_tuple);
      if (!acc->is_open()) co_return accept_closed_error(*li);
      continue;
    }
    delay = 0ms;
    start_conn(std::move(sock));
  }
}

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
  struct Done {
    Impl* s;
    ~Done() {
      std::lock_guard lock(s->mu);
      --s->serve_calls;
      s->cv.notify_all();
    }
  } done{this};

  auto strand = net::make_strand(ioc);
  auto acc = std::make_shared<tcp::acceptor>(strand);
  std::weak_ptr<tcp::acceptor> weak = acc;
  int fd = li->take([weak, strand] {
    net::post(strand, [weak] {
      if (auto a = weak.lock()) {
        beast::error_code ec;
        a->close(ec);
      }
    });
  });
  if (fd < 0) return errs::errorf("accept {} {}: {}", li->network, li->address, ErrNetClosed);
  beast::error_code ec;
  acc->assign(li->family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    (void)l.close();
    return errs::errorf("accept {} {}: {}", li->network, li->address, errs::from_errno(ec.value(), "accept"));
  }
  bool stop_now;
  {
    std::lock_guard lock(mu);
    listeners.push_back(li);
    stop_now = shutting_down;
  }
  if (stop_now) (void)l.close();

  auto fut = net::co_spawn(strand, accept_loop(acc, li), net::use_future);
  errs::Error err = wait_future<errs::Error>(std::move(fut), errs::New("http: accept loop failed"));
  {
    std::lock_guard lock(mu);
    std::erase(listeners, li);
  }
  (void)l.close();
  // The acceptor must be gone before its strand's io_context can be stopped.
  net::post(strand, [acc = std::move(acc)]() mutable {
    beast::error_code ignored;
    acc->close(ignored);
    acc.reset();
  });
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
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard lock(mu);
      snapshot.assign(conns.begin(), conns.end());
    }
    for (auto& conn : snapshot) net::post(conn->ex, [conn] { conn->close_if_idle(); });
    snapshot.clear();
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
    cs.assign(conns.begin(), conns.end());
  }
  for (auto& li : ls) (void)Listener(li).close();
  // Connections first: a handler woken by its context must find its
  // connection gone, not write a reply after all.
  for (auto& conn : cs) {
    {
      std::lock_guard lock(conn->io_mu);
      conn->sock_gone = true;
    }
    net::post(conn->ex, [conn] { conn->force_close(); });
  }
  base_cancel();
  return {};
}

void Server::Impl::stop() {
  (void)close();
  // Connections end once their handlers have returned; then no worker thread
  // is left inside the server.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() && detached.empty() && serve_calls == 0; });
  }
  workers.stop();
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  threads.clear();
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

}  // namespace halyx::httpserver
