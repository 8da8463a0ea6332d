// One connection's work, done by the thread that owns it: reading a request
// (as far as it has arrived), running the handler, writing the reply, and
// what follows the reply (the next request, an unread body, a closing).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/http/field_lists.h"
#include "internal/http/sniff.h"
#include "internal/httpserver/server_impl.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::httpserver {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using namespace server_detail;
using namespace std::chrono_literals;

namespace server_detail {

// Responses shorter than this, written without a flush, go out in one piece
// with a Content-Length; longer ones are streamed.
constexpr size_t kWriteBuffer = 4096;
// The least room a read from a socket asks for; it takes what the buffer has.
constexpr size_t kReadSize = 2048;

errs::Error Conn::io_error(std::string_view op, int err) {
  return errs::errorf("{} tcp {}->{}: {}", op, local_addr, remote_addr, errs::from_errno(err, op));
}

errs::Error Conn::closed_error(std::string_view op) {
  return errs::errorf("{} tcp {}->{}: {}", op, local_addr, remote_addr, ErrNetClosed);
}

namespace {

bool valid_host_header(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '<' ||
        c == '>' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`') {
      return false;
    }
  }
  return true;
}

bool wants_continue(const httpwire::RequestParser& p) {
  return p.version >= 11 && !p.is_done() && http::has_token(p.header.get("Expect"), "100-continue");
}

// An expectation this server cannot meet: anything but "100-continue".
bool unmet_expectation(const http::Header& h) {
  if (!h.has("Expect")) return false;
  for (const std::string& item : http::list_elements(h, "Expect")) {
    if (!textfmt::equal_fold(item, "100-continue")) return true;
  }
  return false;
}

errs::Error body_error(Conn& c, const httpwire::error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) return http::ErrUnexpectedEOF;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return errs::New(fmt::format("malformed request body: {}", ec.message()));
  }
  return c.io_error("read", ec.value());
}

// Sends every byte of the pieces, waiting for the client to take them for at
// most `timeout` at a time (zero: as long as it takes). A connection the
// server closes meanwhile fails at once.
errs::Status send_all(Conn& c, iovec* iov, int count, std::chrono::nanoseconds timeout) {
  int err = httpwire::send_all(c.fd, iov, count, timeout);
  if (err == 0) return {};
  if (c.is_closing()) return errs::fail(c.closed_error("write"));
  if (err == ETIMEDOUT) {
    return errs::fail(errs::New(fmt::format("write tcp {}->{}: i/o timeout", c.local_addr, c.remote_addr)));
  }
  return errs::fail(c.io_error("write", err));
}

iovec piece(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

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

 private:
  std::string head(bool final);
  // Sends the buffered bytes and then `more`, with the head first when it has
  // not gone out yet.
  errs::Status send(bool final, std::string_view more = {});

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

// What a request body reads through; it ends with its exchange.
struct BodyState {
  std::mutex mu;
  Exchange* ex = nullptr;
};

struct Exchange {
  Exchange(Server::Impl& s, std::shared_ptr<Conn> c) : srv(s), conn(std::move(c)), writer(*this) {}

  errs::Result<size_t> read_body(char* buf, size_t n);
  // Body bytes still to come when the length was declared, else -1.
  int64_t remaining() const {
    const Conn& c = *conn;
    const auto& p = *c.parser;
    int64_t ahead = static_cast<int64_t>(c.ahead.size() - std::min(c.ahead_pos, c.ahead.size()));
    if (p.is_done()) return ahead;
    if (p.chunked()) return -1;
    auto left = p.content_length_remaining();
    return left ? ahead + static_cast<int64_t>(*left) : -1;
  }

  Server::Impl& srv;
  std::shared_ptr<Conn> conn;
  http::Request req;
  bool head = false;
  bool http11 = true;
  bool req_close = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool write_failed = false;
  bool hijacked = false;
  ctx::CancelFunc cancel;
  std::shared_ptr<BodyState> body;
  errs::Error body_err;
  // Body bytes taken from the server's budget, and read so far.
  size_t budget_taken = 0;
  size_t body_read = 0;
  ServerWriter writer;
};

class ConnBody final : public http::Body {
 public:
  explicit ConnBody(std::shared_ptr<BodyState> st) : st_(std::move(st)) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    std::lock_guard lock(st_->mu);
    if (closed_ || !st_->ex) return errs::fail(http::ErrBodyReadAfterClose);
    Exchange& ex = *st_->ex;
    if (ex.srv.opts.body_budget > 0 && ex.req.content_length < 0 && ex.body_read + n > ex.budget_taken &&
        ex.budget_taken < ex.srv.opts.held_body_cap) {
      // A body of unknown length takes from the budget as it comes, a
      // megabyte at a time, up to what one handler holds.
      size_t more = std::min<size_t>(1 << 20, ex.srv.opts.held_body_cap - ex.budget_taken);
      if (!ex.srv.take_body_budget(more)) {
        ex.body_err = errs::New("http: request bodies in flight exceed the server's memory budget");
        return errs::fail(ex.body_err);
      }
      ex.budget_taken += more;
    }
    auto got = ex.read_body(buf, n);
    if (got) ex.body_read += *got;
    return got;
  }
  errs::Status close() override {
    std::lock_guard lock(st_->mu);
    closed_ = true;
    return {};
  }
  int64_t remaining() const override {
    std::lock_guard lock(st_->mu);
    if (closed_ || !st_->ex) return -1;
    return st_->ex->remaining();
  }

 private:
  std::shared_ptr<BodyState> st_;
  bool closed_ = false;
};

// ---- request bodies

errs::Result<size_t> Exchange::read_body(char* buf, size_t n) {
  Conn& c = *conn;
  if (n == 0) return size_t{0};
  if (body_err) return errs::fail(body_err);
  auto& p = *c.parser;
  if (c.ahead_pos < c.ahead.size()) {
    size_t k = std::min(n, c.ahead.size() - c.ahead_pos);
    std::memcpy(buf, c.ahead.data() + c.ahead_pos, k);
    c.ahead_pos += k;
    return k;
  }
  if (p.is_done()) return size_t{0};
  if (c.ahead_err) {
    body_err = c.ahead_err;
    return errs::fail(body_err);
  }
  if (expect_continue && !continue_sent) {
    continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov[] = {piece(kContinue)};
    if (auto st = send_all(c, iov, 1, srv.opts.write_timeout); !st) {
      write_failed = true;
      body_err = st.error();
      return errs::fail(body_err);
    }
  }
  // Parses what is buffered into buf; true when that answers the read.
  auto parse = [&](const char* data, size_t size, size_t& used, size_t& got) {
    httpwire::error_code ec;
    p.sink_to(buf, n);
    used = p.put(net::const_buffer(data, size), ec);
    got = p.sunk();
    p.sink_none();
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) {
      body_err = body_error(c, ec);
      return true;
    }
    if (p.is_done()) srv.watch(c, cancel);
    return got > 0 || p.is_done();
  };
  for (;;) {
    if (!c.buf.empty()) {
      size_t used = 0, got = 0;
      bool answered = parse(c.buf.data(), c.buf.size(), used, got);
      c.buf.consume(used);
      if (answered) {
        if (got > 0 || !body_err) return got;
        return errs::fail(body_err);
      }
      if (used > 0) continue;  // a chunk line: the data may follow in the buffer
    }
    // With nothing pending the bytes are read straight into the reader's
    // buffer and parsed there.
    bool in_place = c.buf.empty() && n >= 4096;
    char* dst = in_place ? buf : c.buf.prepare(kReadSize);
    size_t room = in_place ? n : c.buf.room();
    ssize_t k = ::recv(c.fd, dst, room, 0);
    if (k > 0) {
      if (!in_place) {
        c.buf.commit(static_cast<size_t>(k));
        continue;
      }
      size_t used = 0, got = 0;
      bool answered = parse(buf, static_cast<size_t>(k), used, got);
      // The rest of a chunk line or the next request waits in the buffer.
      if (used < static_cast<size_t>(k)) c.buf.append(buf + used, static_cast<size_t>(k) - used);
      if (answered) {
        if (got > 0 || !body_err) return got;
        return errs::fail(body_err);
      }
      continue;
    }
    int err = k == 0 ? 0 : errno;
    if (err == EINTR) continue;
    if (c.is_closing()) {
      body_err = c.closed_error("read");
    } else if (k == 0) {
      body_err = http::ErrUnexpectedEOF;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      if (srv.wait_body(c)) continue;
      body_err = c.is_closing() ? c.closed_error("read")
                                : errs::New(fmt::format("read tcp {}->{}: i/o timeout", c.local_addr, c.remote_addr));
    } else {
      body_err = c.io_error("read", err);
    }
    return errs::fail(body_err);
  }
}

// ---- responses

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
  // Small writes gather; once the head is out a large one goes out as it is.
  if (!committed_ || buf_.size() + data.size() < kWriteBuffer) {
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return send(false);
    return {};
  }
  return send(false, data);
}

errs::Status ServerWriter::flush() {
  if (hijacked_) return errs::fail(http::ErrHijacked);
  if (status_ == 0) write_header(200);
  return send(false);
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

  if (ex_.req_close || ex_.srv.shutting_down || ex_.body_err) close_after_ = true;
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

errs::Status ServerWriter::send(bool final, std::string_view more) {
  if (err_) return errs::fail(err_);
  std::string head_text;
  if (!committed_) {
    head_text = head(final);
    committed_ = true;
  }
  bool body_ok = http::body_allowed_for_status(status_) && !ex_.head;
  std::string_view body = body_ok ? std::string_view(buf_) : std::string_view();
  if (!body_ok) more = {};
  size_t body_size = body.size() + more.size();
  char chunk_line[24];
  std::string_view chunk_head;
  if (chunked_ && body_size > 0) {
    auto r = fmt::format_to_n(chunk_line, sizeof chunk_line, "{:x}\r\n", body_size);
    chunk_head = std::string_view(chunk_line, r.size);
  }
  std::string_view chunk_tail = chunked_ && body_size > 0 ? "\r\n" : "";
  std::string_view last = final && chunked_ ? "0\r\n\r\n" : "";
  iovec iov[] = {piece(head_text), piece(chunk_head), piece(body), piece(more), piece(chunk_tail), piece(last)};
  auto st = send_all(*ex_.conn, iov, 6, ex_.srv.opts.write_timeout);
  buf_.clear();
  if (!st) {
    err_ = st.error();
    ex_.write_failed = true;
  }
  return st;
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

errs::Result<http::HijackedConn> ServerWriter::hijack() {
  if (hijacked_) return errs::fail(http::ErrHijacked);
  if (status_ != 0 || committed_) return errs::fail(errs::New("http: Hijack after the response was started"));
  Conn& c = *ex_.conn;
  int fd = -1;
  {
    std::lock_guard lock(c.mu);
    if (c.closing || c.fd < 0) return errs::fail(c.closed_error("hijack"));
    c.watching = false;
    c.watch_cancel = nullptr;
    c.state = ConnState::Closed;
    ::epoll_ctl(ex_.srv.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    fd = c.fd;
    c.fd = -1;
  }
  // From now on the connection is the handler's: it no longer holds up
  // shutdown, and the server never touches the socket again.
  ex_.srv.forget(c);
  std::string buffered = c.ahead.substr(std::min(c.ahead_pos, c.ahead.size()));
  buffered.append(c.buf.view());
  c.buf.consume(c.buf.size());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  hijacked_ = true;
  ex_.hijacked = true;
  return http::HijackedConn(fd, std::move(buffered), c.remote_addr);
}

}  // namespace

}  // namespace server_detail

// ---- the owner's work

void Server::Impl::drive(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  if (c.phase == Phase::Linger) {
    linger(c);
    return;
  }
  if (c.phase == Phase::Discard && !discard_body(c)) return;
  for (;;) {
    if (read_request(c) != Read::Ready) return;
    if (!serve_request(cp)) return;
    if (!c.buf.empty()) continue;  // pipelined
    // An idle connection holds no buffer.
    c.buf.shrink(0);
    c.set_deadline(httpwire::deadline_after(idle_timeout_now()));
    rearm(c, EPOLLIN);
    return;
  }
}

Server::Impl::Read Server::Impl::read_request(Conn& c) {
  for (;;) {
    if (!c.buf.empty()) {
      if (!c.parser) {
        // The first bytes of a request start its header deadline (the first
        // request's runs from the accept).
        if (c.served) c.set_deadline(httpwire::deadline_after(opts.read_header_timeout));
        auto& p = c.parser.emplace();
        p.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes + 4096, UINT32_MAX)));
        p.body_limit(boost::none);
        p.eager(true);
        c.ahead.clear();
        c.ahead_pos = 0;
        c.ahead_err = {};
        p.sink_to(&c.ahead, kReadAhead);
      }
      auto& p = *c.parser;
      bool header_was_done = p.is_header_done();
      if (!p.is_done() && c.ahead.size() < kReadAhead) {
        httpwire::error_code ec;
        size_t used = p.put(net::const_buffer(c.buf.data(), c.buf.size()), ec);
        c.buf.consume(used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            reply_error(c, "431 Request Header Fields Too Large", {});
            return Read::Done;
          }
          // A body whose end cannot be known for sure is never read: what
          // follows it could be taken for another request.
          if (p.framing() == httpwire::Framing::Unsupported) {
            reply_error(c, "501 Not Implemented", "unsupported transfer encoding");
            return Read::Done;
          }
          if (p.framing() == httpwire::Framing::Bad) {
            reply_error(c, "400 Bad Request", "invalid transfer encoding");
            return Read::Done;
          }
          if (!p.is_header_done()) {
            reply_error(c, "400 Bad Request", {});
            return Read::Done;
          }
          // A malformed body before its handler ran: the framing of what
          // follows is lost, so the request is refused and the connection
          // not reused.
          reply_error(c, "400 Bad Request", "malformed chunked encoding");
          return Read::Done;
        }
      }
      if (p.is_header_done()) {
        // From the header on, the body must keep coming.
        if (!header_was_done && !p.is_done()) c.set_deadline(body_deadline());
        if (p.is_done() || c.ahead.size() >= kReadAhead || wants_continue(p)) return Read::Ready;
      }
    }
    char* dst = c.buf.prepare(kReadSize);
    ssize_t k = ::recv(c.fd, dst, c.buf.room(), 0);
    if (k > 0) {
      c.buf.commit(static_cast<size_t>(k));
      if (c.parser && c.parser->is_header_done()) c.set_deadline(body_deadline());
      continue;
    }
    int err = k == 0 ? 0 : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      rearm(c, EPOLLIN);
      return Read::Done;
    }
    if (k == 0 && c.parser && c.parser->is_header_done() && !c.is_closing()) {
      // The body ended early; its handler learns of it when reading.
      c.ahead_err = http::ErrUnexpectedEOF;
      return Read::Ready;
    }
    close_conn(c);
    return Read::Done;
  }
}

bool Server::Impl::serve_request(const std::shared_ptr<Conn>& cp) {
  Conn& c = *cp;
  auto& p = *c.parser;
  c.set_deadline(kNoDeadline);
  Exchange ex(*this, cp);
  http::Request& req = ex.req;
  req.method = std::move(p.method);
  req.target = std::move(p.target);
  ex.http11 = p.version >= 11;
  req.proto_major = p.version / 10;
  req.proto_minor = p.version % 10;
  req.proto = ex.http11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", req.proto_major, req.proto_minor);
  ex.head = req.method == "HEAD";

  auto target = http::parse_target(req.target);
  if (!target) {
    reply_error(c, "400 Bad Request", {});
    return false;
  }
  const char* bad_host = nullptr;
  if (ex.http11 && p.hosts.empty()) bad_host = "missing required Host header";
  if (p.hosts.size() > 1) bad_host = "too many Host headers";
  if (!p.hosts.empty() && !valid_host_header(p.hosts.front())) bad_host = "malformed Host header";
  if (bad_host) {
    reply_error(c, "400 Bad Request", bad_host);
    return false;
  }
  if (unmet_expectation(p.header)) {
    reply_error(c, "417 Expectation Failed", {});
    return false;
  }
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  req.host = !target->host.empty() ? std::move(target->host) : (p.hosts.empty() ? std::string() : p.hosts.front());
  ex.expect_continue = wants_continue(p);
  req.header = std::move(p.header);
  req.remote_addr = c.remote_addr;
  if (p.chunked()) {
    req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  std::string connection;
  for (const auto& [name, value] : req.header) {
    if (name != "Connection") continue;
    if (!connection.empty()) connection += ", ";
    connection += value;
  }
  ex.req_close = ex.http11 ? http::has_token(connection, "close") : !http::has_token(connection, "keep-alive");

  // Every handler slot taken: the client is told to come back instead of
  // waiting for a thread.
  if (handlers.fetch_add(1, std::memory_order_seq_cst) >= opts.max_handlers) {
    handlers.fetch_sub(1, std::memory_order_seq_cst);
    reply_error(c, "503 Service Unavailable", {}, "Retry-After: 1\r\n");
    return false;
  }
  stats_changed();
  struct Slot {
    Server::Impl& s;
    Exchange& ex;
    ~Slot() {
      s.give_body_budget(ex.budget_taken);
      s.handlers.fetch_sub(1, std::memory_order_seq_cst);
      s.stats_changed();
    }
  } slot{*this, ex};
  // A declared body takes its room in the budget before a byte of it is
  // read; without room the client is told to come back.
  if (opts.body_budget > 0 && req.content_length > 0) {
    size_t want = std::min(static_cast<size_t>(req.content_length), opts.held_body_cap);
    if (!take_body_budget(want)) {
      reply_error(c, "503 Service Unavailable", "request bodies in flight exceed the memory budget",
                  "Retry-After: 1\r\n");
      return false;
    }
    ex.budget_taken = want;
  }

  auto [rc, cancel] = ctx::with_cancel(c.conn_ctx);
  req.context = rc;
  ex.cancel = cancel;
  bool body_left = !p.is_done() || c.ahead_pos < c.ahead.size() || c.ahead_err;
  if (body_left) {
    ex.body = std::make_shared<BodyState>();
    ex.body->ex = &ex;
    req.body = std::make_shared<ConnBody>(ex.body);
  }
  if (p.is_done()) watch(c, cancel);

  ServerWriter& w = ex.writer;
  std::string failure;
  try {
    if (opts.handler) {
      opts.handler(w, req);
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
    logging::error("http: panic serving", {{"remote", c.remote_addr}, {"error", failure}});
    w.recover();
  }
  w.finish();
  if (ex.body) {
    std::lock_guard lock(ex.body->mu);
    ex.body->ex = nullptr;
  }
  (void)req.body->close();
  cancel();
  if (ex.hijacked) {
    c.conn_cancel();
    return false;
  }
  c.served = true;
  bool gone;
  {
    std::lock_guard lock(c.mu);
    c.watching = false;
    c.watch_cancel = nullptr;
    gone = c.client_gone || c.closing;
  }
  // A body that failed (stalled, cut short, malformed) leaves the
  // connection's framing unknown.
  bool keep = !w.close_after() && !gone && !ex.write_failed && !shutting_down && !ex.body_err;
  bool unread = !p.is_done();
  if (keep && unread && ex.expect_continue && !ex.continue_sent) keep = false;
  if (!keep) {
    close_gracefully(c, unread && !ex.write_failed && !gone);
    return false;
  }
  std::string().swap(c.ahead);
  c.ahead_pos = 0;
  if (unread) {
    c.discarded = 0;
    return discard_body(c);
  }
  c.parser.reset();
  return true;
}

// Reads and drops the body its handler left unread, to keep the connection.
// True when the body has ended and the connection waits for its next request
// in this thread's hands.
bool Server::Impl::discard_body(Conn& c) {
  auto& p = *c.parser;
  char scratch[8192];
  for (;;) {
    while (!c.buf.empty() && !p.is_done()) {
      httpwire::error_code ec;
      p.sink_to(scratch, sizeof scratch);
      size_t used = p.put(net::const_buffer(c.buf.data(), c.buf.size()), ec);
      c.buf.consume(used);
      c.discarded += p.sunk();
      p.sink_none();
      if (ec == bhttp::error::need_more) break;
      if (ec && ec != bhttp::error::need_buffer) {
        close_gracefully(c, false);
        return false;
      }
      if (c.discarded > kMaxPostHandlerRead) {
        close_gracefully(c, true);
        return false;
      }
    }
    if (p.is_done()) {
      c.parser.reset();
      c.phase = Phase::Request;
      return true;
    }
    char* dst = c.buf.prepare(kReadSize);
    ssize_t k = ::recv(c.fd, dst, c.buf.room(), 0);
    if (k > 0) {
      c.buf.commit(static_cast<size_t>(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.phase = Phase::Discard;
      c.set_deadline(httpwire::deadline_after(idle_timeout_now()));
      rearm(c, EPOLLIN);
      return false;
    }
    close_conn(c);
    return false;
  }
}

bool Server::Impl::wait_body(Conn& c) {
  // Waits in slices, so a shutdown that starts meanwhile shortens the wait.
  constexpr auto kSlice = std::chrono::seconds(1);
  auto until = body_deadline();
  for (;;) {
    auto now = Clock::now();
    if (shutting_down.load(std::memory_order_relaxed)) until = std::min(until, now + kShutdownBodyStall);
    if (now >= until) return false;
    if (httpwire::wait_fd(c.fd, POLLIN, std::min(until, now + kSlice)) != 0) return true;
  }
}

void Server::Impl::linger(Conn& c) {
  char scratch[4096];
  for (;;) {
    ssize_t k = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (k > 0) continue;
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      rearm(c, EPOLLIN);
      return;
    }
    close_conn(c);
    return;
  }
}

// Half-closes and, when the client may still be sending, reads what comes
// for a moment so the reply is not lost to a reset.
void Server::Impl::close_gracefully(Conn& c, bool linger_for_client) {
  ::shutdown(c.fd, SHUT_WR);
  if (!linger_for_client || c.is_closing()) {
    close_conn(c);
    return;
  }
  c.phase = Phase::Linger;
  c.set_deadline(Clock::now() + kCloseLinger);
  rearm(c, EPOLLIN);
}

// Replies to a request that never reached a handler and closes. The body is
// the status, with a detail when there is one.
void Server::Impl::reply_error(Conn& c, std::string_view status, std::string_view detail, std::string_view extra) {
  std::string msg = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
                                status, extra, status);
  if (!detail.empty()) {
    msg += ": ";
    msg += detail;
  }
  iovec iov[] = {piece(msg)};
  auto st = send_all(c, iov, 1, kCloseLinger);
  close_gracefully(c, static_cast<bool>(st));
}

}  // namespace halyx::httpserver
