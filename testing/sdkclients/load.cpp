// The load test: 256 connections at once against the gateway, of five kinds —
// chat completions, streamed completions read to their end, streams the
// client leaves after their first bytes, request bodies that stall after a
// tenth, and reads of the version (a token-checked read beside the gateway). A warm-up round brings the caches to their
// working size; then every answer of the measured round must be 200, and
// afterwards the process's threads and live heap must come back to their
// level before it.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/httpwire/buffer.h"
#include "internal/httpwire/parser.h"
#include "testing/sdkclients/harness.h"

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace halyx::harness {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

enum class Kind { Json, Stream, Leave, Stall, Control };
constexpr std::array<std::pair<Kind, int>, 5> kMix = {{
    {Kind::Json, 96}, {Kind::Stream, 48}, {Kind::Leave, 32}, {Kind::Stall, 48}, {Kind::Control, 32}}};
constexpr std::array<const char*, 5> kNames = {"chat completions", "streams read to the end", "streams left early",
                                               "stalled bodies", "control reads"};

int threads_now() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Bytes allocated and not yet freed.
size_t live_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

struct Conn {
  Kind kind = Kind::Json;
  int fd = -1;
  std::string out;
  size_t sent = 0;
  std::optional<httpwire::ResponseParser> parser;
  httpwire::RecvBuffer in;
  std::string tail;  // the last bytes of a streamed body
};

class Driver {
 public:
  explicit Driver(int port) : port_(port) {}
  ~Driver() { close_all(); }

  // Runs the mix for the time given; false when a connection could not be
  // made.
  bool run(std::chrono::milliseconds length) {
    for (auto [kind, n] : kMix) {
      for (int i = 0; i < n; ++i) conns_.emplace_back().kind = kind;
    }
    for (auto& c : conns_) {
      if (!open(c)) return false;
    }
    auto until = Clock::now() + length;
    std::vector<pollfd> polls(conns_.size());
    char scratch[64 << 10];
    while (Clock::now() < until) {
      for (size_t i = 0; i < conns_.size(); ++i) {
        polls[i] = {conns_[i].fd, static_cast<short>(POLLIN | (conns_[i].sent < conns_[i].out.size() ? POLLOUT : 0)), 0};
      }
      int n = ::poll(polls.data(), polls.size(), 50);
      peak_threads_ = std::max(peak_threads_, threads_now());
      if (n <= 0) continue;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (polls[i].revents & POLLOUT) send_some(c);
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) receive(c, scratch, sizeof scratch);
      }
    }
    close_all();
    return true;
  }

  const std::map<Kind, int>& completed() const { return completed_; }
  const std::vector<std::string>& unexpected() const { return unexpected_; }
  int peak_threads() const { return peak_threads_; }

 private:
  bool open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request(c);
    return true;
  }

  void reopen(Conn& c) {
    ::close(c.fd);
    c.parser.reset();
    c.in.consume(c.in.size());
    c.tail.clear();
    if (!open(c)) unexpected_.push_back("reconnect failed");
  }

  void request(Conn& c) {
    static const std::string json = R"({"model":"gpt-fake","messages":[{"role":"user","content":"Say hello"}]})";
    static const std::string stream =
        R"({"model":"gpt-fake-stream","stream":true,"messages":[{"role":"user","content":"Say hello"}]})";
    std::string auth = "Authorization: Bearer " + kToken + "\r\n";
    auto post = [&](const std::string& body) {
      return "POST /v1/chat/completions HTTP/1.1\r\nHost: gateway\r\n" + auth +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    switch (c.kind) {
      case Kind::Json:
        c.out = post(json);
        break;
      case Kind::Stream:
      case Kind::Leave:
        c.out = post(stream);
        break;
      case Kind::Stall:
        // A tenth of the body, and then nothing.
        c.out = "POST /v1/chat/completions HTTP/1.1\r\nHost: gateway\r\n" + auth +
                "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n" + json.substr(0, 60) +
                std::string(40, ' ');
        break;
      case Kind::Control:
        c.out = "GET /version HTTP/1.1\r\nHost: gateway\r\n" + auth + "\r\n";
        break;
    }
    c.sent = 0;
    send_some(c);
  }

  void send_some(Conn& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return;
      c.sent += static_cast<size_t>(n);
    }
  }

  void receive(Conn& c, char* scratch, size_t size) {
    char* dst = c.in.prepare(16 << 10);
    ssize_t n = ::recv(c.fd, dst, c.in.room(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      unexpected_.push_back(std::string(kNames[static_cast<int>(c.kind)]) + ": connection closed by the gateway");
      reopen(c);
      return;
    }
    c.in.commit(static_cast<size_t>(n));
    if (c.kind == Kind::Stall) {
      unexpected_.push_back("a stalled body was answered: " + std::string(c.in.view().substr(0, 40)));
      reopen(c);
      return;
    }
    while (!c.in.empty()) {
      if (!c.parser) {
        c.parser.emplace();
        c.parser->header_limit(1 << 20);
        c.parser->body_limit(boost::none);
        c.parser->eager(true);
      }
      auto& p = *c.parser;
      bool header_before = p.is_header_done();
      httpwire::error_code ec;
      p.sink_to(scratch, size);
      size_t used = p.put(boost::asio::const_buffer(c.in.data(), c.in.size()), ec);
      c.in.consume(used);
      size_t got = p.sunk();
      if (got > 0) {
        c.tail.append(scratch, got);
        if (c.tail.size() > 64) c.tail.erase(0, c.tail.size() - 64);
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        unexpected_.push_back("malformed answer: " + ec.message());
        reopen(c);
        return;
      }
      if (!header_before && p.is_header_done() && p.status != 200) {
        unexpected_.push_back(std::string(kNames[static_cast<int>(c.kind)]) + ": status " +
                              std::to_string(p.status));
      }
      if (c.kind == Kind::Leave && got > 0 && !p.is_done()) {
        // Gone mid-stream; the gateway must let the stream go.
        ++completed_[c.kind];
        reopen(c);
        return;
      }
      if (p.is_done()) {
        if (c.kind == Kind::Stream && !c.tail.ends_with("data: [DONE]\n\n")) {
          unexpected_.push_back("a stream ended without its last event: ..." + c.tail);
        }
        ++completed_[c.kind];
        c.parser.reset();
        c.tail.clear();
        request(c);
        return;
      }
      if (used == 0 && got == 0) break;
    }
  }

  void close_all() {
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    conns_.clear();
  }

  int port_;
  std::deque<Conn> conns_;
  std::map<Kind, int> completed_;
  std::vector<std::string> unexpected_;
  int peak_threads_ = 0;
};

// Waits until the value stops falling (unchanged for half a second, at most
// the time given); the value at the end.
template <class F>
auto steady(F now, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  auto v = now();
  auto since = Clock::now();
  while (Clock::now() < until && Clock::now() - since < 500ms) {
    std::this_thread::sleep_for(50ms);
    auto w = now();
    if (w < v) since = Clock::now();
    v = std::min(v, w);
  }
  return now();
}

// Waits until the level is reached (or the time is up); the value at the end.
template <class F>
auto settle(F now, decltype(now()) level, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  auto v = now();
  while (v > level && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    v = now();
  }
  return v;
}

}  // namespace

int run_load() {
  httpserver::Options o;
  o.idle_thread_exit = 200ms;
  testing::FakeProvider json(o);
  testing::FakeProvider stream(o);
  testing::FakeProvider anthropic(o);
  json.keep_requests(false);
  stream.keep_requests(false);
  script_openai(json, true);
  script_stream(stream, 40, 2ms);
  Gateway gw;
  if (auto s = gw.start(json.base_url(), anthropic.base_url(), stream.base_url(), o); !s) {
    std::cerr << "FAIL " << s.error().message() << "\n";
    return 1;
  }
  int port = std::stoi(gw.url().substr(gw.url().rfind(':') + 1));

  // The warm-up round; then what the process holds at rest, once the
  // threads that round needed have ended and its writes are done.
  {
    Driver warm(port);
    if (!warm.run(3s)) std::cerr << "could not connect\n";
  }
  int idle_threads = steady(threads_now, 3s);
  size_t idle_heap = steady(live_heap, 3s);

  auto started = Clock::now();
  Driver d(port);
  if (!d.run(8s)) std::cerr << "could not connect\n";
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  size_t peak_heap = live_heap();
  // Buffer pools kept at the peak's size may hold a few MiB more.
  const size_t heap_slack = 8 << 20;
  int threads_after = settle(threads_now, idle_threads, 8s);
  size_t heap_after = steady(live_heap, 5s);

  bool ok = d.unexpected().empty();
  int total = 0;
  std::cout << "load of 256 connections for " << seconds << " s:\n";
  for (auto [kind, n] : kMix) {
    int done = d.completed().count(kind) ? d.completed().at(kind) : 0;
    total += done;
    std::cout << "  " << n << " connections, " << kNames[static_cast<int>(kind)] << ": " << done << " done\n";
    if (kind != Kind::Stall && done == 0) {
      ok = false;
      std::cout << "FAIL no " << kNames[static_cast<int>(kind)] << " completed\n";
    }
  }
  std::cout << "  " << total << " exchanges, " << d.unexpected().size() << " unexpected answers\n";
  std::map<std::string, int> kinds;
  for (const auto& u : d.unexpected()) ++kinds[u.substr(0, 40)];
  for (const auto& [k, n] : kinds) std::cout << "FAIL " << n << " x " << k << "\n";
  std::cout << "threads: " << idle_threads << " at rest, " << d.peak_threads() << " at the peak, " << threads_after
            << " afterwards\n";
  std::cout << "live heap: " << idle_heap / 1024 << " KiB at rest, " << peak_heap / 1024 << " KiB at the end, "
            << heap_after / 1024 << " KiB afterwards\n";
  if (threads_after > idle_threads) {
    ok = false;
    std::cout << "FAIL the threads did not come back to their level at rest\n";
  }
  if (heap_after > idle_heap + heap_slack) {
    ok = false;
    std::cout << "FAIL the live heap did not come back to its level at rest\n";
  }
  return ok ? 0 : 1;
}

}  // namespace halyx::harness
