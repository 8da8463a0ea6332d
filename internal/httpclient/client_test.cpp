#include "internal/httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/httpserver/server.h"
#include "testing/loopback/loopback.h"

namespace halyx::httpclient {
namespace {

using namespace std::chrono_literals;

// Our own server on a loopback port, serving one handler.
class TestServer {
 public:
  explicit TestServer(http::Handler h, std::string host = "127.0.0.1") {
    httpserver::Options o;
    o.handler = std::move(h);
    server_ = std::make_unique<httpserver::Server>(std::move(o));
    auto l = httpserver::listen("tcp", host + ":0");
    EXPECT_TRUE(l);
    port_ = l->port();
    serving_ = std::async(std::launch::async, [this, l = *l] { return server_->serve(l); });
  }
  ~TestServer() {
    (void)server_->close();
    serving_.wait();
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  std::future<errs::Error> serving_;
};

TEST(Client, ExchangesReuseTheConnection) {
  TestServer srv([](http::ResponseWriter& w, http::Request& r) {
    auto body = http::read_all(*r.body);
    w.header().set("X-Remote", r.remote_addr);
    w.header().set("X-Seen-Type", r.header.get("Content-Type"));
    w.header().set("X-Seen-Agent", r.header.get("User-Agent"));
    (void)w.write(fmt::format("{} {} {} [{}]", r.method, r.target, r.content_length, body ? *body : "?"));
  });
  Options o;
  o.user_agent = "halyx-test/1";
  Client client(o);

  Request post;
  post.method = "POST";
  post.url = srv.url("/echo?x=a%20b");
  post.header.set("Content-Type", "application/json");
  post.body = "{\"a\":1}";
  auto r = client.Do(ctx::background(), post);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_text, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(r->header.get("X-Seen-Type"), "application/json");
  EXPECT_EQ(r->header.get("X-Seen-Agent"), "halyx-test/1");
  EXPECT_EQ(*read_body(*r), "POST /echo?x=a%20b 7 [{\"a\":1}]");
  std::string first_remote = r->header.get("X-Remote");

  auto g = get(client, ctx::background(), srv.url("/again"));
  ASSERT_TRUE(g);
  EXPECT_EQ(*read_body(*g), "GET /again 0 []");
  EXPECT_EQ(g->header.get("X-Remote"), first_remote);  // the same connection

  // A streamed request body goes out in chunks.
  Request stream;
  stream.method = "PUT";
  stream.url = srv.url("/s");
  stream.body_stream = http::string_body("streamed");
  auto s = client.Do(ctx::background(), stream);
  ASSERT_TRUE(s);
  EXPECT_EQ(*read_body(*s), "PUT /s -1 [streamed]");

  // HEAD: headers only, and the connection stays usable.
  Request head;
  head.method = "HEAD";
  head.url = srv.url("/h");
  auto h = client.Do(ctx::background(), head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->content_length, 12);
  EXPECT_EQ(*read_body(*h), "");
  auto after = get(client, ctx::background(), srv.url("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*read_body(*after), "GET /after 0 []");
}

// A streamed body of declared length is checked against its length before
// anything is sent, whether it is read ahead (short) or streamed (long).
TEST(Client, StreamedBodiesOfDeclaredLengthMustMatchIt) {
  std::atomic<int> calls{0};
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    ++calls;
    auto body = http::read_all(*r.body);
    (void)w.write(fmt::format("{} {}", r.content_length, body ? body->size() : 0));
  });
  Client client(Options{});
  struct Case {
    size_t size;
    int64_t declared;
    std::string want;  // the echo, or part of the error
  } cases[] = {{8, 8, "8 8"},
               {70000, 70000, "70000 70000"},
               {8, 9, "ContentLength=9 with Body length 8"},
               {9, 8, "ContentLength=8 with Body length 9"},
               {70000, 69999, "ContentLength=69999 with Body length 70000"}};
  for (const auto& c : cases) {
    Request req;
    req.method = "PUT";
    req.url = srv.url("/d");
    req.body_stream = http::string_body(std::string(c.size, 'b'));
    req.content_length = c.declared;
    int before = calls.load();
    auto r = client.Do(ctx::background(), req);
    if (c.want.starts_with("ContentLength")) {
      ASSERT_FALSE(r) << c.declared;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
      if (c.size < 65536) EXPECT_EQ(calls.load(), before) << "a short body that fails its length is never sent";
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*read_body(*r), c.want);
    }
  }
}

TEST(Client, BodiesStreamAsTheServerFlushes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer srv([released](http::ResponseWriter& w, http::Request&) {
    (void)w.write("first");
    (void)w.flush();
    released.wait();
    (void)w.write("second");
  });
  Client client;
  auto r = get(client, ctx::background(), srv.url("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content_length, -1);
  char buf[64];
  auto n = r->body->read(buf, sizeof buf);  // arrives while the handler waits
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  release.set_value();
  EXPECT_EQ(*read_body(*r), "second");
  EXPECT_TRUE(errs::is(r->body->read(buf, 1).error(), http::ErrBodyReadAfterClose));
}

TEST(Client, Redirects) {
  TestServer srv([](http::ResponseWriter& w, http::Request& r) {
    auto body = http::read_all(*r.body);
    if (r.path.starts_with("/loop/")) {
      int n = std::stoi(r.path.substr(6));
      w.header().set("Location", fmt::format("/loop/{}", n + 1));
      w.write_header(302);
      return;
    }
    if (r.path.starts_with("/to/")) {  // "/to/<status>?dest"
      w.header().set("Location", r.raw_query);
      w.write_header(std::stoi(r.path.substr(4)));
      (void)w.write("redirect body");
      return;
    }
    (void)w.write(fmt::format("{} {} [{}] auth={}", r.method, r.target, body ? *body : "?",
                              r.header.get("Authorization")));
  });
  Client client;
  struct Case {
    int status;
    std::string method, want;
  } cases[] = {
      {301, "POST", "GET /end [] auth=k"},
      {302, "POST", "GET /end [] auth=k"},
      {302, "PUT", "PUT /end [] auth=k"},
      {303, "PUT", "GET /end [] auth=k"},
      {307, "POST", "POST /end [payload] auth=k"},
      {308, "PUT", "PUT /end [payload] auth=k"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.url(fmt::format("/to/{}?/end", c.status));
    req.header.set("Authorization", "k");
    req.body = "payload";
    auto r = client.Do(ctx::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*read_body(*r), c.want) << c.status << " " << c.method;
    EXPECT_EQ(r->url, srv.url("/end"));
  }

  // Another host does not get the credentials.
  Request away;
  away.url = srv.url(fmt::format("/to/302?{}", srv.url("/end", "localhost")));
  away.header.set("Authorization", "k");
  auto a = client.Do(ctx::background(), away);
  ASSERT_TRUE(a);
  EXPECT_EQ(*read_body(*a), "GET /end [] auth=");

  auto loop = get(client, ctx::background(), srv.url("/loop/0"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(errs::is(loop.error(), ErrTooManyRedirects));
  EXPECT_EQ(loop.error().message(), fmt::format("Get \"{}\": stopped after 10 redirects", srv.url("/loop/10")));

  Options o;
  o.redirects = Redirects::DontFollow;
  Client manual(o);
  auto m = get(manual, ctx::background(), srv.url("/to/302?/end"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 302);
  EXPECT_EQ(m->header.get("Location"), "/end");
  EXPECT_EQ(*read_body(*m), "redirect body");
}

TEST(Client, TimeoutAndCancellationEndTheExchange) {
  std::promise<void> streaming;
  TestServer srv([&streaming](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/stream") {
      (void)w.write("a");
      (void)w.flush();
      streaming.set_value();
    }
    r.context.wait_for(10s);  // until the client goes away
  });
  {
    Options o;
    o.timeout = 100ms;
    Client client(o);
    auto r = get(client, ctx::background(), srv.url("/hang"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
    EXPECT_EQ(r.error().message(),
              fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                          srv.url("/hang")));
  }
  {
    auto [c, cancel] = ctx::with_timeout(ctx::background(), 100ms);
    Client client;
    auto r = get(client, c, srv.url("/hang"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": context deadline exceeded", srv.url("/hang")));
    cancel();
  }
  {
    auto [c, cancel] = ctx::with_cancel(ctx::background());
    Client client;
    auto r = get(client, c, srv.url("/stream"));
    ASSERT_TRUE(r);
    char buf[8];
    auto n = r->body->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "a");
    streaming.get_future().wait();
    auto reader = std::async(std::launch::async, [&] { return r->body->read(buf, sizeof buf); });
    cancel();
    auto rest = reader.get();
    ASSERT_FALSE(rest);
    EXPECT_TRUE(errs::is(rest.error(), ctx::ErrCanceled));
  }
}

TEST(Client, DialAndUrlErrors) {
  int port = halyx::testing::unused_loopback_port();  // nothing listens there
  Client client;
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto r = get(client, ctx::background(), url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::has_errno(r.error(), ECONNREFUSED));
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));

  struct Case {
    std::string url, message;
  } cases[] = {
      {"ftp://example.test/", "Get \"ftp://example.test/\": unsupported protocol scheme \"ftp\""},
      {"http:///nohost", "Get \"http:///nohost\": http: no Host in request URL"},
      {"http://u:secret@127.0.0.1:1/", "Get \"http://u:xxxxx@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: "
                                       "connection refused"},
  };
  for (const auto& c : cases) {
    auto e = get(client, ctx::background(), c.url);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().message(), c.message);
  }

  Options refusing;
  refusing.dial_check = [](std::string_view network, std::string_view address) -> errs::Status {
    return errs::fail(fmt::format("{} {} is not allowed", network, address));
  };
  Client guarded(refusing);
  auto g = get(guarded, ctx::background(), url);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            fmt::format("Get \"{}\": dial tcp 127.0.0.1:{}: tcp4 127.0.0.1:{} is not allowed", url, port, port));
}

// A provider on a raw socket that answers each connection's first request as
// scripted and counts its connections, so a test sees whether a connection
// was used again.
class ScriptedServer {
 public:
  struct Reply {
    std::string bytes;   // sent after the request head; none: nothing is sent
    bool close = false;  // closed after the bytes, else held open
    // Only the sending side is closed after the bytes; the server then waits
    // (at most 10 s) for the client to close its side (see client_closed).
    bool half_close = false;
  };
  explicit ScriptedServer(std::function<Reply(int)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        Reply reply = reply_(accepted_++);
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string_view out = reply.bytes;
        while (!out.empty()) {
          ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          out.remove_prefix(static_cast<size_t>(n));
        }
        if (reply.half_close) {
          ::shutdown(c, SHUT_WR);
          timeval tv{10, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          auto start = std::chrono::steady_clock::now();
          bool closed = ::recv(c, buf, sizeof buf, 0) == 0;
          client_closed_.set_value(closed ? std::chrono::steady_clock::now() - start : std::chrono::hours(1));
          ::close(c);
        } else if (reply.close) {
          ::close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  int accepted() const { return accepted_; }
  // How long the client took to close a half-closed connection (an hour when
  // it did not).
  std::chrono::steady_clock::duration client_closed() { return client_closed_.get_future().get(); }

 private:
  std::promise<std::chrono::steady_clock::duration> client_closed_;
  std::function<Reply(int)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

TEST(Client, DeadKeptAliveConnectionsAreNotUsed) {
  // Each connection answers as if it would be kept, then closes.
  ScriptedServer srv([](int) { return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true}; });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = get(client, ctx::background(), srv.url() + std::to_string(i));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*read_body(*r), "ok");
  }
  EXPECT_EQ(srv.accepted(), 3);
}

TEST(Client, AParkedConnectionTheServerClosesIsClosedWithoutWaitingForTheNextCall) {
  // The server answers, then closes its side and waits for the client to
  // close the other.
  ScriptedServer srv([](int) {
    return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true};
  });
  Client client;
  auto r = get(client, ctx::background(), srv.url());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*read_body(*r), "ok");  // the connection is parked
  EXPECT_LT(srv.client_closed(), 5s);
}

TEST(Client, AProviderThatMisbehavesIsCutAndItsConnectionNotReused) {
  const ScriptedServer::Reply ok{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
  struct Case {
    std::string name;
    ScriptedServer::Reply first;  // the first connection's reply
    std::string want;             // a part of the error of the exchange or its body
  } cases[] = {
      {"stops mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false}, "deadline exceeded"},
      {"stops mid-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false},
       "deadline exceeded"},
      {"ends mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}, "unexpected EOF"},
      {"ends mid-chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
       "unexpected EOF"},
      {"oversized head", {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", false},
       "server response headers exceeded 1048576 bytes"},
      {"never answers", {"", false}, "deadline exceeded"},
  };
  for (const auto& cs : cases) {
    ScriptedServer srv([&](int i) { return i == 0 ? cs.first : ok; });
    Client client;
    // The caller's deadline is the limit of a provider that stops.
    auto [c, cancel] = ctx::with_timeout(ctx::background(), 300ms);
    errs::Error err;
    auto r = get(client, c, srv.url());
    if (!r) {
      err = r.error();
    } else {
      auto body = read_body(*r);
      if (!body) err = body.error();
    }
    cancel();
    ASSERT_TRUE(err) << cs.name;
    EXPECT_NE(err.message().find(cs.want), std::string::npos) << cs.name << ": " << err.message();
    auto again = get(client, ctx::background(), srv.url());
    ASSERT_TRUE(again) << cs.name << ": " << again.error().message();
    EXPECT_EQ(*read_body(*again), "ok");
    EXPECT_EQ(srv.accepted(), 2) << cs.name;
  }
}

TEST(Client, ChunksThatArriveTogetherAreReadTogether) {
  // The whole reply goes out in one send, so it is all received before the
  // first body read.
  struct Case {
    std::string name;
    std::string body;                // after the chunked head
    std::vector<std::string> reads;  // what each read hands out
    std::string error;               // of the read after them; empty: the end
  } cases[] = {
      {"three events", "6\r\ndata:1\r\n6\r\ndata:2\r\n6\r\ndata:3\r\n0\r\n\r\n", {"data:1data:2data:3"}, ""},
      {"good chunks, then a bad one", "3\r\nabc\r\n2\r\nde\r\nzz\r\n", {"abcde"}, "malformed response body"},
  };
  for (const auto& cs : cases) {
    ScriptedServer srv([&](int) {
      return ScriptedServer::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cs.body, false};
    });
    Client client;
    // A read that waits for more than was sent fails the case instead of hanging.
    auto [c, cancel] = ctx::with_timeout(ctx::background(), 10s);
    auto r = get(client, c, srv.url());
    ASSERT_TRUE(r) << cs.name << ": " << r.error().message();
    char buf[64 * 1024];
    for (const auto& want : cs.reads) {
      auto n = r->body->read(buf, sizeof buf);
      ASSERT_TRUE(n) << cs.name << ": " << n.error().message();
      EXPECT_EQ(std::string_view(buf, *n), want) << cs.name;
    }
    auto last = r->body->read(buf, sizeof buf);
    if (cs.error.empty()) {
      ASSERT_TRUE(last) << cs.name << ": " << last.error().message();
      EXPECT_EQ(*last, 0u) << cs.name;
    } else {
      ASSERT_FALSE(last) << cs.name;
      EXPECT_NE(last.error().message().find(cs.error), std::string::npos) << cs.name << ": " << last.error().message();
    }
    (void)r->body->close();
    cancel();
  }
}

// ---- TLS

struct Cert {
  std::string cert_pem;
  std::string key_pem;
};

std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Cert make_cert(const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halyx test"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  Cert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A minimal TLS server answering every request with "hello tls".
class TlsServer {
 public:
  explicit TlsServer(const Cert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nhello tls";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Client, TlsVerifiesTheCertificateAndTheName) {
  Cert good = make_cert("IP:127.0.0.1,DNS:localhost");
  TlsServer srv(good);
  std::string url = fmt::format("https://127.0.0.1:{}/", srv.port());

  Options trusting;
  trusting.tls.extra_ca_pem = good.cert_pem;
  Client client(trusting);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r = get(client, ctx::background(), fmt::format("https://{}:{}/", host, srv.port()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*read_body(*r), "hello tls");
  }

  Client untrusting;
  auto r = get(untrusting, ctx::background(), url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrCertificateVerify));
  EXPECT_EQ(r.error().message(),
            fmt::format("Get \"{}\": tls: failed to verify certificate: x509: self-signed certificate", url));

  // Trusted, but issued for another name.
  Cert other = make_cert("DNS:other.test");
  TlsServer wrong(other);
  Options trusting_other;
  trusting_other.tls.extra_ca_pem = other.cert_pem;
  Client c2(trusting_other);
  auto w = get(c2, ctx::background(), fmt::format("https://127.0.0.1:{}/", wrong.port()));
  ASSERT_FALSE(w);
  EXPECT_TRUE(errs::is(w.error(), ErrCertificateVerify));
  EXPECT_NE(w.error().message().find("mismatch"), std::string::npos) << w.error().message();

  Options insecure;
  insecure.tls.insecure_skip_verify = true;
  Client c3(insecure);
  auto i = get(c3, ctx::background(), fmt::format("https://127.0.0.1:{}/", wrong.port()));
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(*read_body(*i), "hello tls");
}

}  // namespace
}  // namespace halyx::httpclient
