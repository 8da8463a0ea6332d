#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/logging/logging.h"

namespace halyx::httpserver {
namespace {

using namespace std::chrono_literals;

// A blocking client socket speaking raw bytes, so the tests see exactly what
// the server puts on the wire.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    bool v6 = addr.front() == '[';
    size_t colon = addr.rfind(':');
    std::string host = v6 ? addr.substr(1, colon - 2) : addr.substr(0, colon);
    int port = std::stoi(addr.substr(colon + 1));
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    EXPECT_EQ(rc, 0) << "connect " << addr;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until marker is in the pending bytes; returns everything up to and
  // including it. "" on end of stream.
  std::string read_until(std::string_view marker) {
    for (;;) {
      size_t pos = pending_.find(marker);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + marker.size());
        pending_.erase(0, pos + marker.size());
        return out;
      }
      if (!fill()) return {};
    }
  }
  std::string read_exact(size_t n) {
    while (pending_.size() < n) {
      if (!fill()) break;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }
  std::string read_to_eof() {
    while (fill()) {
    }
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }
  // True when the server closed the connection (end of stream or reset).
  bool at_eof() { return pending_.empty() && !fill(); }
  // Takes in at most this many bytes of what the server sends until read.
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  struct Response {
    int status = 0;
    std::string status_line;
    http::Header header;
    std::string body;
    std::string raw_head;
  };

  Response read_response(bool head_request = false) {
    Response r;
    r.raw_head = read_until("\r\n\r\n");
    if (r.raw_head.empty()) return r;
    std::string_view h = r.raw_head;
    size_t eol = h.find("\r\n");
    r.status_line = std::string(h.substr(0, eol));
    r.status = std::stoi(r.status_line.substr(9, 3));
    h.remove_prefix(eol + 2);
    while (h.size() > 2) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.header.add(line.substr(0, colon), value);
      h.remove_prefix(eol + 2);
    }
    if (head_request || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.header.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::string size_line = read_until("\r\n");
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          read_until("\r\n");
          break;
        }
        r.body += read_exact(n);
        read_exact(2);
      }
    } else if (r.header.has("Content-Length")) {
      r.body = read_exact(std::stoul(r.header.get("Content-Length")));
    } else {
      r.body = read_to_eof();
    }
    return r;
  }

 private:
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

// One server with its handler, serving one listener on a thread.
class Fixture {
 public:
  explicit Fixture(http::Handler h, Options o = {}, std::string network = "tcp",
                   std::string address = "127.0.0.1:0") {
    o.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(o));
    auto l = listen(network, address);
    EXPECT_TRUE(l) << l.error().message();
    addr_ = l->address();
    serving_ = std::async(std::launch::async, [this, l = *l] { return server_->serve(l); });
  }
  ~Fixture() {
    (void)server_->close();
    if (serving_.valid()) serving_.wait();
  }
  const std::string& addr() const { return addr_; }
  Server& server() { return *server_; }
  errs::Error serve_result() { return serving_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::future<errs::Error> serving_;
};

std::string get(std::string_view path, std::string_view extra = {}) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

TEST(Server, SmallRepliesHaveLengthTypeAndDateAndKeepTheConnection) {
  Fixture f([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/html") {
      (void)w.write("<!doctype html><p>hi</p>");
    } else if (r.path == "/bin") {
      (void)w.write(std::string("\x00\x01\x02", 3));
    } else if (r.path == "/json") {
      w.header().set("Content-Type", "application/json");
      (void)w.write("{\"ok\":true}");
    } else if (r.path == "/empty") {
      w.write_header(204);
    } else {
      w.header().set("X-Path", r.path);
      w.header().set("X-Query", r.query_value("q"));
      w.header().set("X-Remote-Is-Loopback", r.remote_addr.starts_with("127.0.0.1:") ? "yes" : "no");
      (void)w.write("hello ");
      (void)w.write("world");
    }
  });
  RawConn c(f.addr());
  c.send(get("/a%20b?q=x+y"));
  auto r = c.read_response();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.header.get("Content-Length"), "11");
  EXPECT_FALSE(r.header.has("Transfer-Encoding"));
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(http::parse_http_date(r.header.get("Date"))) << r.header.get("Date");
  EXPECT_EQ(r.header.get("X-Path"), "/a b");
  EXPECT_EQ(r.header.get("X-Query"), "x y");
  EXPECT_EQ(r.header.get("X-Remote-Is-Loopback"), "yes");

  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/html", 200, "text/html; charset=utf-8"},
      {"/bin", 200, "application/octet-stream"},
      {"/json", 200, "application/json"},
      {"/empty", 204, ""},
  };
  for (const auto& cs : cases) {  // all on the same kept-alive connection
    c.send(get(cs.path));
    auto rr = c.read_response();
    EXPECT_EQ(rr.status, cs.status) << cs.path;
    EXPECT_EQ(rr.header.get("Content-Type"), cs.type) << cs.path;
    if (cs.status == 204) {
      EXPECT_FALSE(rr.header.has("Content-Length"));
    }
  }

  // HEAD: the length of what the handler wrote, no body.
  c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.read_response(true);
  EXPECT_EQ(h.header.get("Content-Length"), "11");
  c.send(get("/after-head", "Connection: close\r\n"));
  auto last = c.read_response();
  EXPECT_EQ(last.body, "hello world");  // HEAD left no stray body bytes behind
  EXPECT_EQ(last.header.get("Connection"), "close");
  EXPECT_TRUE(c.at_eof());
}

TEST(Server, FlushStreamsChunksToTheClientAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Fixture f([released](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write("data: first\n\n");
    (void)w.flush();
    released.wait();
    (void)w.write("data: second\n\n");
  });
  RawConn c(f.addr());
  c.send(get("/stream"));
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // The first event arrives while the handler is still blocked.
  EXPECT_EQ(c.read_until("data: first\n\n\r\n"), "d\r\ndata: first\n\n\r\n");
  release.set_value();
  EXPECT_EQ(c.read_until("0\r\n\r\n"), "e\r\ndata: second\n\n\r\n0\r\n\r\n");
}

TEST(Server, LargeRepliesAreChunkedForHttp11AndCloseDelimitedFor10) {
  std::string big(100000, 'x');
  Fixture f([&big](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/declared") w.header().set("Content-Length", std::to_string(big.size()));
    for (size_t i = 0; i < big.size(); i += 1000) (void)w.write(std::string_view(big).substr(i, 1000));
  });
  {
    RawConn c(f.addr());
    c.send(get("/big"));
    auto r = c.read_response();
    EXPECT_EQ(r.header.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, big);
    c.send(get("/declared"));
    r = c.read_response();
    EXPECT_EQ(r.header.get("Content-Length"), std::to_string(big.size()));
    EXPECT_FALSE(r.header.has("Transfer-Encoding"));
    EXPECT_EQ(r.body, big);
  }
  {
    RawConn c(f.addr());
    c.send("GET /big HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r.header.has("Transfer-Encoding"));
    EXPECT_FALSE(r.header.has("Content-Length"));
    EXPECT_EQ(r.body, big);  // read to the end of the connection
  }
  {
    RawConn c(f.addr());
    c.send("GET /declared HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.header.get("Connection"), "keep-alive");
    EXPECT_EQ(r.body, big);
    c.send("GET /declared HTTP/1.0\r\n\r\n");
    r = c.read_response();
    EXPECT_EQ(r.body, big);
    EXPECT_TRUE(c.at_eof());
  }
}

TEST(Server, RequestBodiesAreReadAsTheHandlerAsks) {
  Fixture f([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/ignore") {
      (void)w.write("ignored");
      return;
    }
    auto body = http::read_all(*r.body, 1 << 20);
    if (!body) {
      http::write_error(w, body.error().message(), 413);
      return;
    }
    (void)w.write(fmt::format("{} {} {}", r.method, r.content_length, *body));
  });
  RawConn c(f.addr());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.read_response().body, "POST 5 hello");
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "POST -1 abcde");
  // A body the handler never reads is skipped so the connection stays usable.
  c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nskip");
  EXPECT_EQ(c.read_response().body, "ignored");
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.read_response().body, "POST 2 ok");

  // Expect: 100-continue gets its interim reply when the handler reads.
  c.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(c.read_response().body, "PUT 3 abc");

  // A client that stops mid-body: the handler's read fails.
  RawConn d(f.addr());
  d.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  d.shutdown_write();
  auto r = d.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "unexpected EOF\n");
}

TEST(Server, MalformedAndOversizedRequests) {
  Options o;
  o.max_header_bytes = 1024;
  Fixture f([](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); }, o);
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request: missing required Host header"},
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
  };
  for (const auto& cs : cases) {
    RawConn c(f.addr());
    c.send(cs.request);
    EXPECT_EQ(c.read_to_eof(), cs.reply) << cs.request.substr(0, 40);
  }
  // Within the limit is fine.
  RawConn c(f.addr());
  c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "ok");
}

TEST(Server, UnsoundFramingIsRefusedAndTheConnectionClosed) {
  std::atomic<int> smuggled{0};
  Fixture f([&smuggled](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/smuggled") smuggled.fetch_add(1);
    if (r.body) (void)http::read_all(*r.body, 1 << 20);
    (void)w.write("ok");
  });
  // Each request is followed by a second one hidden where a lenient reader
  // would take the first one's body to end.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  auto post = [&](std::string_view fields, std::string_view body, std::string_view version = "1.1") {
    return fmt::format("POST /x HTTP/{}\r\nHost: t\r\n{}\r\n{}{}", version, fields, body, hidden);
  };
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"unknown coding", post("Transfer-Encoding: xchunked\r\n", ""), "400 Bad Request"},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n", ""), "400 Bad Request"},
      {"identity", post("Transfer-Encoding: identity\r\n", ""), "400 Bad Request"},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), "400 Bad Request"},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "400 Bad Request"},
      {"coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
       "501 Not Implemented"},
      {"coding across fields", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       "501 Not Implemented"},
      {"length and unknown coding", post("Transfer-Encoding: foo\r\nContent-Length: 3\r\n", "abc"),
       "400 Bad Request"},
      {"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc"), "400 Bad Request"},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "1.0"), "400 Bad Request"},
      {"bare LF chunk lines", post("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n"), "400 Bad Request"},
      {"bare LF after CRLF data", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\n\n"), "400 Bad Request"},
      {"bare LF trailer", post("Transfer-Encoding: chunked\r\n", "0\r\nX-T: 1\n\r\n"), "400 Bad Request"},
      {"endless chunk extension",
       post("Transfer-Encoding: chunked\r\n", "5;" + std::string(70000, 'a')), "400 Bad Request"},
      {"unknown expectation", post("Content-Length: 5\r\nExpect: 999-weird\r\n", "hello"),
       "417 Expectation Failed"},
      {"expectation beside continue", post("Content-Length: 5\r\nExpect: 100-continue, x-more\r\n", "hello"),
       "417 Expectation Failed"},
  };
  for (const auto& cs : cases) {
    RawConn c(f.addr());
    c.send(cs.request);
    auto r = c.read_response();
    EXPECT_EQ(r.status_line, "HTTP/1.1 " + cs.status) << cs.name;
    EXPECT_EQ(r.header.get("Connection"), "close") << cs.name;
    EXPECT_TRUE(c.at_eof()) << cs.name;  // never answered, never hangs
  }
  EXPECT_EQ(smuggled.load(), 0);

  // Sound framing on the same server still keeps the connection.
  RawConn c(f.addr());
  c.send(post("Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"));
  EXPECT_EQ(c.read_response().body, "ok");
  EXPECT_EQ(c.read_response().body, "ok");
  EXPECT_EQ(smuggled.load(), 1);
}

TEST(Server, SlowHeadersAndIdleConnectionsAreClosed) {
  Options o;
  o.read_header_timeout = 100ms;
  o.idle_timeout = 100ms;
  Fixture f([](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); }, o);
  {
    RawConn c(f.addr());
    c.send("GET / HTTP/1.1\r\nHost:");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_to_eof(), "");  // closed without a reply
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    RawConn c(f.addr());
    c.send(get("/"));
    EXPECT_EQ(c.read_response().body, "ok");
    EXPECT_TRUE(c.at_eof());  // idle timeout
  }
}

TEST(Server, ClientGoingAwayEndsTheRequestContext) {
  std::promise<errs::Error> seen;
  Fixture f([&seen](http::ResponseWriter&, http::Request& r) {
    bool done = r.context.wait_for(10s);
    seen.set_value(done ? r.context.err() : errs::New("not cancelled"));
  });
  RawConn c(f.addr());
  c.send(get("/wait"));
  c.close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(errs::is(fut.get(), ctx::ErrCanceled));
}

TEST(Server, HandlerExceptionsBecome500AndTheServerGoesOn) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto old = logging::set_default(capture);
  {
    Fixture f([](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/late") {
        (void)w.write("partial");
        (void)w.flush();
      }
      if (r.path != "/fine") throw std::runtime_error("boom");
      (void)w.write("fine");
    });
    RawConn c(f.addr());
    c.send(get("/boom"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_TRUE(c.at_eof());

    RawConn late(f.addr());
    late.send(get("/late"));
    std::string got = late.read_to_eof();  // cut off: no final chunk
    EXPECT_NE(got.find("7\r\npartial\r\n"), std::string::npos);
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);

    RawConn d(f.addr());
    d.send(get("/fine"));
    EXPECT_EQ(d.read_response().body, "fine");
  }
  logging::set_default(old);
  EXPECT_TRUE(capture->contains("http: panic serving"));
}

TEST(Server, GracefulShutdownLetsActiveRequestsFinish) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Fixture f([&entered, released](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.write("finished");
  });
  RawConn idle(f.addr());  // kept alive with nothing in flight
  idle.send(get("/quick"));
  EXPECT_EQ(idle.read_response().body, "finished");
  RawConn active(f.addr());
  active.send(get("/slow"));
  entered.get_future().wait();

  auto [c, cancel] = ctx::with_timeout(ctx::background(), 10s);
  auto shut = std::async(std::launch::async, [&, c = c] { return f.server().shutdown(c); });
  EXPECT_TRUE(errs::is(f.serve_result(), ErrServerClosed));  // stops accepting at once
  EXPECT_TRUE(idle.at_eof());                                 // idle connections go at once
  EXPECT_EQ(shut.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  auto r = active.read_response();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.header.get("Connection"), "close");
  auto st = shut.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(active.at_eof());
  cancel();
}

TEST(Server, ShutdownGivesUpWhenItsContextEndsAndCloseCancelsRequests) {
  std::promise<void> entered;
  std::promise<errs::Error> seen;
  Fixture f([&](http::ResponseWriter&, http::Request& r) {
    entered.set_value();
    bool done = r.context.wait_for(10s);
    seen.set_value(done ? r.context.err() : errs::New("not cancelled"));
  });
  RawConn c(f.addr());
  c.send(get("/hang"));
  entered.get_future().wait();
  auto [sc, cancel] = ctx::with_timeout(ctx::background(), 50ms);
  auto st = f.server().shutdown(sc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ctx::ErrDeadlineExceeded));
  cancel();

  ASSERT_TRUE(f.server().close());
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(errs::is(fut.get(), ctx::ErrCanceled));
  EXPECT_TRUE(c.at_eof());
  EXPECT_TRUE(errs::is(f.serve_result(), ErrServerClosed));
}

TEST(Server, ServesSeveralListenersAndReportsClosedListeners) {
  auto l6 = listen("tcp6", "[::1]:0");
  if (!l6 && (errs::has_errno(l6.error(), EAFNOSUPPORT) || errs::has_errno(l6.error(), EADDRNOTAVAIL))) {
    GTEST_SKIP() << "no IPv6 loopback: " << l6.error().message();
  }
  ASSERT_TRUE(l6) << l6.error().message();
  auto l4 = listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l4);
  EXPECT_EQ(l6->network(), "tcp6");
  EXPECT_TRUE(l6->address().starts_with("[::1]:"));

  Options o;
  o.handler = [](http::ResponseWriter& w, http::Request& r) { (void)w.write(r.remote_addr.substr(0, 5)); };
  Server s(o);
  auto serve4 = std::async(std::launch::async, [&, l = *l4] { return s.serve(l); });
  auto serve6 = std::async(std::launch::async, [&, l = *l6] { return s.serve(l); });
  {
    RawConn c4(l4->address());
    c4.send(get("/"));
    EXPECT_EQ(c4.read_response().body, "127.0");
    RawConn c6(l6->address());
    c6.send(get("/"));
    EXPECT_EQ(c6.read_response().body, "[::1]");
  }
  // Closing one listener ends only its serve call.
  ASSERT_TRUE(l4->close());
  auto e4 = serve4.get();
  EXPECT_TRUE(errs::is(e4, ErrNetClosed));
  EXPECT_EQ(e4.message(), fmt::format("accept tcp4 {}: use of closed network connection", l4->address()));
  EXPECT_FALSE(l4->close());
  RawConn again(l6->address());
  again.send(get("/", "Connection: close\r\n"));
  EXPECT_EQ(again.read_response().status, 200);

  auto [c, cancel] = ctx::with_timeout(ctx::background(), 10s);
  EXPECT_TRUE(s.shutdown(c));
  cancel();
  EXPECT_TRUE(errs::is(serve6.get(), ErrServerClosed));
  EXPECT_TRUE(errs::is(s.serve(*l4), ErrServerClosed));
}

TEST(Listen, ErrorsNameTheAddressAndKeepTheSystemError) {
  auto first = listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(first);
  auto second = listen("tcp", first->address());
  ASSERT_FALSE(second);
  EXPECT_TRUE(errs::has_errno(second.error(), EADDRINUSE));
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp {}: bind: address already in use", first->address()));

  struct Case {
    std::string network, address, message;
  } cases[] = {
      {"udp", ":0", "listen udp: unknown network udp"},
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: non-IPv4 address"},
  };
  for (const auto& c : cases) {
    auto r = listen(c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
  }

  auto any = listen("tcp4", ":0");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->address().starts_with("0.0.0.0:"));
  EXPECT_GT(any->port(), 0);
}

TEST(Server, HijackHandsOverTheConnection) {
  Fixture f([](http::ResponseWriter& w, http::Request&) {
    auto conn = w.hijack();
    if (!conn) {
      http::write_error(w, conn.error().message(), 500);
      return;
    }
    std::string_view hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    (void)::write(conn->fd(), hello.data(), hello.size());
    std::string got = conn->buffered();
    char buf[16];
    while (got.size() < 4) {
      ssize_t n = ::read(conn->fd(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "pong:" + got;
    (void)::write(conn->fd(), reply.data(), reply.size());
    EXPECT_TRUE(errs::is(w.write("x").error(), http::ErrHijacked));
  });
  RawConn c(f.addr());
  c.send(get("/upgrade"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  c.send("ping");
  EXPECT_EQ(c.read_exact(9), "pong:ping");
  // The server no longer owns the socket; it closed when the handler dropped it.
  EXPECT_TRUE(c.at_eof());

  // A hijacked connection does not hold up shutdown.
  auto [sc, cancel] = ctx::with_timeout(ctx::background(), 10s);
  EXPECT_TRUE(f.server().shutdown(sc));
  cancel();
}


// Handlers that have reached a point, for a test to wait on.
class Arrivals {
 public:
  void arrive() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool wait_for(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Server, SlowClientsAndIdleConnectionsHoldNoThread) {
  Options o;
  o.read_header_timeout = 2s;
  o.max_handlers = 4;
  std::atomic<int> calls{0};
  Fixture f(
      [&calls](http::ResponseWriter& w, http::Request& r) {
        ++calls;
        auto body = http::read_all(*r.body);
        (void)w.write(body ? "read " + std::to_string(body->size()) : body.error().message());
      },
      o);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    // Half send a header a byte at a time and stop; half a header and part
    // of the body.
    slow.push_back(std::make_unique<RawConn>(f.addr()));
    if (i % 2 == 0) {
      slow.back()->send("GET / HT");
    } else {
      slow.back()->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    }
  }
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConn>(f.addr()));
    idle.back()->send(get("/"));
    EXPECT_EQ(idle.back()->read_response().body, "read 0");
  }
  // None of them holds a handler or a thread of its own, and a new client is
  // answered at once.
  EXPECT_TRUE(f.server().wait_stats([](const Stats& s) { return s.handlers == 0; }, 10s));
  EXPECT_LE(f.server().stats().threads, o.max_handlers + 2);
  EXPECT_EQ(f.server().stats().connections, 80);
  RawConn fresh(f.addr());
  fresh.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(fresh.read_response().body, "read 3");
  EXPECT_EQ(calls.load(), 41);

  // The stalled bodies reach their handlers once they are complete.
  for (int i = 1; i < 40; i += 2) {
    slow[i]->send(std::string(90, 'x'));
    EXPECT_EQ(slow[i]->read_response().body, "read 100");
  }
  // The slow headers are cut at their deadline without a reply.
  for (int i = 0; i < 40; i += 2) EXPECT_EQ(slow[i]->read_to_eof(), "");
}

TEST(Server, EveryHandlerSlotTakenAnswersBusy) {
  Options o;
  o.max_handlers = 2;
  o.idle_thread_exit = 50ms;
  std::promise<void> release;
  auto released = release.get_future().share();
  Arrivals waiting;
  Fixture f(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/hold") {
          waiting.arrive();
          released.wait();
        }
        (void)w.write("done");
      },
      o);
  RawConn a(f.addr()), b(f.addr());
  a.send(get("/hold"));
  b.send(get("/hold"));
  ASSERT_TRUE(waiting.wait_for(2, 10s));

  RawConn c(f.addr());
  c.send(get("/quick"));
  auto busy = c.read_response();
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy.header.get("Retry-After"), "1");
  EXPECT_EQ(busy.header.get("Connection"), "close");
  EXPECT_TRUE(c.at_eof());
  EXPECT_LE(f.server().stats().threads, o.max_handlers + 2);

  release.set_value();
  EXPECT_EQ(a.read_response().body, "done");
  EXPECT_EQ(b.read_response().body, "done");
  RawConn d(f.addr());
  d.send(get("/quick"));
  EXPECT_EQ(d.read_response().body, "done");
  // The threads the load needed end once idle.
  EXPECT_TRUE(f.server().wait_stats([](const Stats& s) { return s.threads == 2; }, 10s));
}

TEST(Server, AClientThatStopsReadingIsCutAtTheWriteTimeout) {
  Options o;
  o.write_timeout = 200ms;
  std::promise<errs::Error> failed;
  Fixture f(
      [&failed](http::ResponseWriter& w, http::Request&) {
        std::string piece(64 << 10, 'x');
        for (int i = 0; i < 4096; ++i) {
          if (auto st = w.write(piece); !st) {
            failed.set_value(st.error());
            return;
          }
        }
        failed.set_value(errs::New("the whole reply was taken"));
      },
      o);
  RawConn c(f.addr());
  c.set_receive_buffer(4096);
  c.send(get("/big"));
  auto fut = failed.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get().message().find("i/o timeout"), std::string::npos);
  EXPECT_TRUE(f.server().wait_stats([](const Stats& s) { return s.handlers == 0 && s.connections == 0; }, 10s));
}

TEST(Server, StalledBodiesEndAtTheBodyReadTimeoutAndProgressRenewsIt) {
  Options o;
  o.body_read_timeout = 1s;
  std::atomic<int> calls{0};
  Fixture f(
      [&calls](http::ResponseWriter& w, http::Request& r) {
        calls.fetch_add(1);
        auto body = http::read_all(*r.body, 1 << 20);
        if (!body) {
          http::write_error(w, body.error().message(), 408);
          return;
        }
        (void)w.write(fmt::format("got {}", body->size()));
      },
      o);
  auto head = [](size_t length) {
    return fmt::format("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", length);
  };
  auto started = std::chrono::steady_clock::now();
  // A small body that stops before its end never reaches a handler: the
  // connection is closed.
  RawConn small(f.addr());
  small.send(head(100) + std::string(10, 'a'));
  // A large one stops while its handler reads: the read fails.
  RawConn large(f.addr());
  large.send(head(1 << 20) + std::string(200 << 10, 'b'));
  EXPECT_EQ(small.read_to_eof(), "");
  auto r = large.read_response();
  EXPECT_EQ(r.status, 408);
  EXPECT_NE(r.body.find("i/o timeout"), std::string::npos) << r.body;
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(calls.load(), 1);

  // A body that keeps coming, each piece well within the timeout, is read
  // to its end however long it takes in all.
  RawConn slow(f.addr());
  slow.send(head(8));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(250ms);  // a slow client, not thread ordering
    slow.send("x");
  }
  EXPECT_EQ(slow.read_response().body, "got 8");
  EXPECT_TRUE(f.server().wait_stats([](const Stats& s) { return s.handlers == 0; }, 10s));
}

TEST(Server, ShutdownGivesStalledUploadsOnlyAMoment) {
  Options o;  // no body read timeout of its own
  Arrivals reading;
  std::promise<errs::Error> failed;
  Fixture f(
      [&](http::ResponseWriter& w, http::Request& r) {
        reading.arrive();
        auto body = http::read_all(*r.body, 4 << 20);
        if (!body) failed.set_value(body.error());
        (void)w.write("done");
      },
      o);
  RawConn small(f.addr());
  small.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  RawConn large(f.addr());
  large.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n" + std::string(100 << 10, 'b'));
  ASSERT_TRUE(reading.wait_for(1, 10s));
  // The small one is armed mid-body once its bytes are in.
  EXPECT_TRUE(f.server().wait_stats([](const Stats& s) { return s.connections == 2; }, 10s));

  auto [c, cancel] = ctx::with_timeout(ctx::background(), 8s);
  auto started = std::chrono::steady_clock::now();
  auto st = f.server().shutdown(c);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto fut = failed.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get().message().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(reading.wait_for(2, 0ms), false);  // the small body never reached its handler
  cancel();
}

TEST(Server, PastTheConnectionLimitIdleConnectionsGoOldestFirstThenNewOnesAreRefused) {
  Options o;
  o.max_connections = 20;
  o.max_handlers = 32;
  o.idle_timeout = 60s;
  o.read_header_timeout = 60s;
  std::promise<void> release;
  auto released = release.get_future().share();
  Arrivals holding;
  Fixture f(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/hold") {
          holding.arrive();
          released.wait();
        }
        (void)w.write("ok");
      },
      o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConn>(f.addr()));
    idle.back()->send(get("/"));
    ASSERT_EQ(idle.back()->read_response().body, "ok");
  }
  // New clients are answered; each one closes the connection idle longest.
  std::vector<std::unique_ptr<RawConn>> fresh;
  for (int i = 0; i < 5; ++i) {
    fresh.push_back(std::make_unique<RawConn>(f.addr()));
    fresh.back()->send(get("/"));
    EXPECT_EQ(fresh.back()->read_response().body, "ok");
  }
  EXPECT_EQ(f.server().stats().evicted, 5);
  EXPECT_LE(f.server().stats().connections, 20);
  EXPECT_TRUE(idle.front()->at_eof());
  idle.back()->send(get("/"));
  EXPECT_EQ(idle.back()->read_response().body, "ok");  // the newest stayed
  idle.clear();
  fresh.clear();
  ASSERT_TRUE(f.server().wait_stats([](const Stats& s) { return s.connections == 0; }, 10s));

  // With every connection busy there is nothing to close: the new client
  // is told to come back, and answered once there is room.
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 20; ++i) {
    busy.push_back(std::make_unique<RawConn>(f.addr()));
    busy.back()->send(get("/hold"));
  }
  ASSERT_TRUE(holding.wait_for(20, 10s));
  RawConn refused(f.addr());
  auto r = refused.read_response();
  EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.header.get("Retry-After"), "1");
  EXPECT_TRUE(refused.at_eof());
  EXPECT_EQ(f.server().stats().refused, 1);
  release.set_value();
  for (auto& b : busy) EXPECT_EQ(b->read_response().body, "ok");
  RawConn later(f.addr());
  later.send(get("/"));
  EXPECT_EQ(later.read_response().body, "ok");
}

TEST(Server, ConnectionsPastHalfTheLimitWaitLessForTheirNextRequest) {
  Options o;
  o.max_connections = 8;
  o.idle_timeout = 60s;
  Fixture f([](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); }, o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<RawConn>(f.addr()));
    conns.back()->send(get("/"));
    ASSERT_EQ(conns.back()->read_response().body, "ok");
  }
  // Six of eight: the idle ones are closed within seconds, not a minute.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(conns.back()->at_eof());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

TEST(Server, BodiesInFlightStayWithinTheMemoryBudget) {
  constexpr size_t kBody = 60u << 20;
  Options o;
  o.body_budget = 128u << 20;
  o.held_body_cap = 64u << 20;
  std::atomic<size_t> held{0}, peak{0};
  Arrivals read_whole;
  std::promise<void> release;
  auto released = release.get_future().share();
  Fixture f(
      [&](http::ResponseWriter& w, http::Request& r) {
        auto body = http::read_all(*r.body, o.held_body_cap);
        if (!body) {
          http::write_error(w, body.error().message(), 400);
          return;
        }
        size_t now = held.fetch_add(body->size()) + body->size();
        size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        read_whole.arrive();
        released.wait();
        held.fetch_sub(body->size());
        (void)w.write(fmt::format("held {}", body->size()));
      },
      o);
  const std::string body(kBody, 'x');
  Arrivals refused;
  std::vector<std::future<RawConn::Response>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      RawConn c(f.addr());
      c.send(fmt::format("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kBody));
      c.send(body);
      auto r = c.read_response();
      if (r.status == 503) refused.arrive();
      return r;
    }));
  }
  // Two bodies fit the budget; the other two are told to come back while
  // the first two are still held.
  ASSERT_TRUE(read_whole.wait_for(2, 60s));
  ASSERT_TRUE(refused.wait_for(2, 60s));
  int busy = 0;
  for (auto& fut : replies) {
    if (fut.wait_for(0s) != std::future_status::ready) continue;
    auto r = fut.get();
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.header.get("Retry-After"), "1");
    ++busy;
  }
  EXPECT_EQ(busy, 2);
  EXPECT_LE(peak.load(), o.body_budget);
  release.set_value();
  int served = 0;
  for (auto& fut : replies) {
    if (!fut.valid()) continue;
    EXPECT_EQ(fut.get().body, fmt::format("held {}", kBody));
    ++served;
  }
  EXPECT_EQ(served, 2);

  // Once given back, the budget serves new bodies; a chunked one takes from
  // it as it is read.
  RawConn c(f.addr());
  c.send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "held 5");
}

}  // namespace
}  // namespace halyx::httpserver
