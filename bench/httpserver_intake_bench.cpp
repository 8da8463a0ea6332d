// Taking in a request body: a 1 MiB POST (or a small JSON one) sent over a
// kept-alive loopback connection, read by its handler to the end and answered
// with its length. Run with the gateway's read (http::read_all) and a read
// into one buffer of the declared length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/http/http.h"
#include "internal/httpserver/server.h"

namespace {

using namespace halyx;

class Loopback {
 public:
  explicit Loopback(http::Handler h) {
    httpserver::Options o;
    o.handler = std::move(h);
    server_ = std::make_unique<httpserver::Server>(std::move(o));
    auto l = httpserver::listen("tcp4", "127.0.0.1:0");
    port_ = l->port();
    serving_ = std::async(std::launch::async, [this, l = *l] { return server_->serve(l); });
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Loopback() {
    ::close(fd_);
    (void)server_->close();
    serving_.wait();
  }

  // Sends the request and reads the reply; false on a failure.
  bool exchange(const std::string& request) {
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    // The reply is short: a head with a Content-Length and a few digits.
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos) {
          size_t len = std::stoul(got.substr(cl + 16));
          if (got.size() >= end + 4 + len) return got.starts_with("HTTP/1.1 200");
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::future<errs::Error> serving_;
  int port_ = 0;
  int fd_ = -1;
};

std::string post(size_t size) {
  std::string body(size, 'x');
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(size) + "\r\n\r\n" + body;
}

void run(benchmark::State& state, http::Handler handler) {
  Loopback lb(std::move(handler));
  std::string request = post(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!lb.exchange(request)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_IntakeReadAll(benchmark::State& state) {
  run(state, [](http::ResponseWriter& w, http::Request& r) {
    auto body = http::read_all(*r.body, 64 << 20);
    (void)w.write(std::to_string(body ? body->size() : 0));
  });
}
BENCHMARK(BM_IntakeReadAll)->Arg(200)->Arg(1 << 20)->UseRealTime();

void BM_IntakeDeclaredLength(benchmark::State& state) {
  run(state, [](http::ResponseWriter& w, http::Request& r) {
    std::string body(static_cast<size_t>(r.content_length), '\0');
    size_t off = 0;
    while (off < body.size()) {
      auto n = r.body->read(body.data() + off, body.size() - off);
      if (!n || *n == 0) break;
      off += *n;
    }
    (void)w.write(std::to_string(off));
  });
}
BENCHMARK(BM_IntakeDeclaredLength)->Arg(200)->Arg(1 << 20)->UseRealTime();

}  // namespace
