// The service under a long run of proxied requests: 100,000 chat
// completions through the service as its composition root builds it (the
// real HTTP server, route table, token check, resolution, admission, data
// protection, provider call, usage metering, traces and live views), half of
// them streamed, sent by eight kept-alive connections to loopback fake
// providers. After a warm-up round the process's anonymous memory may grow
// by less than 5 MB over the whole run; a per-request leak of even 50 bytes
// would show. The growth is reported as the counters "anon_growth_MB" and
// "heap_growth_MB"; the run fails when the anonymous memory grew by 5 MB or
// more.
//
// Build without sanitizers for meaningful figures (the sanitizers keep freed
// memory in quarantine, so only the live heap counts there), e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_TESTS=OFF -DHALYX_BENCH=ON
//   cmake --build build/bench --target app_soak_bench
// HALYX_SOAK_REQUESTS sets another number of requests (for a quick look).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/httpwire/buffer.h"
#include "internal/httpwire/parser.h"
#include "internal/app/app.h"
#include "internal/app/app_config_test.h"
#include "internal/store/sqlite.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/loopback/loopback.h"
#include "testing/sdkclients/harness.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace halyx;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

constexpr int kConnections = 8;
constexpr int kWarmUp = 10000;
constexpr double kMaxGrowthMB = 5.0;
const std::string kToken = "service-secret";  // the test configuration's

// A provider of the fake's kind and one model of it, straight in the store.
errs::Status add_target(store::Store& st, const std::string& id, const std::string& base, const std::string& model) {
  domain::Provider p;
  p.ID = id;
  p.Name = id;
  p.Kind = "openai";
  p.BaseURL = base + "/v1";
  p.Enabled = true;
  if (auto s = st.PutProvider(ctx::background(), p); !s) return s;
  domain::Model m;
  m.ID = model;
  m.Name = model;
  m.ProviderID = id;
  m.EndpointFamilies = {"openai.chat_completions"};
  return st.PutModel(ctx::background(), m);
}

int requests_wanted() {
  if (const char* v = std::getenv("HALYX_SOAK_REQUESTS")) return std::max(kConnections, std::atoi(v));
  return 100000;
}

// Resident anonymous memory of the process, in bytes.
double anon_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) * 1024;
  }
  return 0;
}

// Bytes allocated and not yet freed.
double live_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
#endif
}

// One kept-alive client connection sending requests one after another.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;

  // Sends one chat completion and reads its whole answer; an empty string
  // when it was a 200, else what went wrong.
  std::string exchange(bool stream) {
    static const std::string json = R"({"model":"gpt-fake","messages":[{"role":"user","content":"Say hello"}]})";
    static const std::string streamed =
        R"({"model":"gpt-fake-stream","stream":true,"messages":[{"role":"user","content":"Say hello"}]})";
    return call("POST", "/v1/chat/completions", stream ? streamed : json);
  }

  // Sends one request and reads its whole answer; an empty string when it
  // was a 2xx, else what went wrong.
  std::string call(std::string_view method, std::string_view path, const std::string& body) {
    std::string out = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (fd_ < 0) return "not connected";
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "send failed";
      sent += static_cast<size_t>(n);
    }
    httpwire::ResponseParser p;
    p.header_limit(1 << 20);
    p.body_limit(boost::none);
    p.eager(true);
    char scratch[16 << 10];
    std::string failed;  // the start of an answer that is not a 200
    for (;;) {
      while (!in_.empty()) {
        httpwire::error_code ec;
        p.sink_to(scratch, sizeof scratch);
        size_t used = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
        in_.consume(used);
        if (p.is_header_done() && p.status / 100 != 2 && failed.size() < 512) failed.append(scratch, p.sunk());
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::need_more) break;
        if (ec) return "malformed answer: " + ec.message();
        if (p.is_done()) return p.status / 100 == 2 ? "" : "status " + std::to_string(p.status) + ": " + failed;
        if (used == 0 && p.sunk() == 0) break;
      }
      char* dst = in_.prepare(16 << 10);
      ssize_t n = ::recv(fd_, dst, in_.room(), 0);
      if (n <= 0) return "connection closed by the gateway";
      in_.commit(static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  httpwire::RecvBuffer in_;
};

// Sends n requests over the connections, alternating plain and streamed;
// the first failure, if any.
std::string run(int port, int n) {
  std::atomic<int> next{0};
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      Client c(port);
      for (int k = next.fetch_add(1); k < n; k = next.fetch_add(1)) {
        if (auto f = c.exchange(k % 2 == 1); !f.empty()) {
          failures[static_cast<size_t>(i)] = f;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& f : failures) {
    if (!f.empty()) return f;
  }
  return "";
}

// Under this load the usage and trace recorders fall behind and hold a
// backlog of up to their queue capacity, which they write out after the
// run. Memory is compared once that backlog is gone: the live heap is
// sampled until it stops falling (at most 30 s), so a full queue is not
// mistaken for a leak.
void settle() {
  ::malloc_trim(0);
  double last = live_heap();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ::malloc_trim(0);
    double now = live_heap();
    if (last - now < 64 * 1024) return;
    last = now;
  }
}

void BM_ProxiedRequestsKeepMemoryFlat(benchmark::State& state) {
  httpserver::Options o;
  testing::FakeProvider json(o);
  testing::FakeProvider stream(o);
  json.keep_requests(false);
  stream.keep_requests(false);
  // A chat completion, and a stream of eight chunks with the usage chunk
  // the gateway asks for.
  harness::script_openai(json, true);
  harness::script_stream(stream, 8);
  testing::TempDir dir("halyx-soak");
  auto cfg = app::test_config(dir);
  {
    // The providers are in the database before the service starts, as if
    // configured in an earlier run.
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), cfg.DatabasePath);
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    for (const auto& st : {add_target(*opened, "fake-openai", json.base_url(), "gpt-fake"),
                           add_target(*opened, "fake-stream", stream.base_url(), "gpt-fake-stream")}) {
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
  }
  auto built = app::App::New(ctx::background(), cfg);
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  std::unique_ptr<app::App> service = std::move(*built);
  std::optional<testing::LoopbackServer> http(std::in_place, service->Handler(), o);
  int port = std::stoi(http->base_url().substr(http->base_url().rfind(':') + 1));
  {
    // Each provider gets its key through the providers route, as a user
    // would give it.
    Client admin(port);
    for (const auto& [id, fake] : {std::pair{"fake-openai", &json}, std::pair{"fake-stream", &stream}}) {
      std::string put = fmt::format(R"({{"name":"{}","kind":"openai","baseUrl":"{}/v1","credential":"sk-fake"}})",
                                    id, fake->base_url());
      if (auto f = admin.call("PUT", fmt::format("/v1/providers/{}", id), put); !f.empty()) {
        state.SkipWithError(("configure the providers: " + f).c_str());
        return;
      }
    }
  }
  const int total = requests_wanted();
  for (auto _ : state) {
    if (auto f = run(port, std::min(kWarmUp, total)); !f.empty()) {
      state.SkipWithError(("warm-up: " + f).c_str());
      break;
    }
    settle();
    double anon_before = anon_bytes();
    double heap_before = live_heap();
    auto started = std::chrono::steady_clock::now();
    if (auto f = run(port, total); !f.empty()) {
      state.SkipWithError(f.c_str());
      break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    settle();
    double anon_growth = (anon_bytes() - anon_before) / (1 << 20);
    double heap_growth = (live_heap() - heap_before) / (1 << 20);
    state.counters["requests"] = total;
    state.counters["requests_per_second"] = total / seconds;
    state.counters["anon_growth_MB"] = anon_growth;
    state.counters["heap_growth_MB"] = heap_growth;
    state.counters["heap_growth_bytes_per_request"] = heap_growth * (1 << 20) / total;
    std::fprintf(stderr, "%d requests in %.1f s: anonymous memory %+.2f MB, live heap %+.2f MB (%+.0f bytes a request)\n",
                 total, seconds, anon_growth, heap_growth, heap_growth * (1 << 20) / total);
    if (anon_growth >= kMaxGrowthMB) {
      state.SkipWithError("anonymous memory grew by 5 MB or more over the run");
      break;
    }
  }
  http.reset();
  (void)service->Close();
}
BENCHMARK(BM_ProxiedRequestsKeepMemoryFlat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
