// The gateway end to end (the real HTTP server, token check, resolution,
// usage step and provider call against loopback upstreams):
//
// - BM_ChatBody32MiB: how much a large chat body raises the gateway's peak
//   memory. A 32 MiB chat completion goes to an upstream that reads the body
//   and drops it. The body is built before the count starts and the upstream
//   keeps nothing, so the growth is the gateway's own: the counter
//   "peak_growth_MiB" is the rise of the process's peak resident set over
//   its resident set before the call, and "bodies" that rise in bodies (the
//   goal is at most 2).
// - BM_Stream1000Chunks: a 1,000-chunk event stream read straight from the
//   fake provider and through the gateway, one after the other in each
//   round; "ratio" is the gateway's median time over the direct one (the
//   goal is at most 1.2 in a release build).
//
// Build without sanitizers for the figures of a release, e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALYX_TESTS=OFF -DHALYX_BENCH=ON
//   cmake --build build/bench --target inferenceapi_gateway_bench
// Under AddressSanitizer run it with ASAN_OPTIONS=quarantine_size_mb=0, so
// freed buffers leave the process as they would without it.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/loopback/loopback.h"
#include "testing/sdkclients/harness.h"

namespace {

using namespace halyx;

constexpr size_t kBodyMiB = 32;

// A field of /proc/self/status in KiB.
int64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Starts a new peak: the kernel sets the peak resident set to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// An upstream that reads each request body in small pieces, keeps none of
// it, and answers one short chat completion.
void drop_and_answer(http::ResponseWriter& w, http::Request& r) {
  char buf[64 * 1024];
  while (r.body) {
    auto n = r.body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(R"({"id":"chatcmpl-1","object":"chat.completion","created":1760000000,"model":"gpt-fake",)"
                R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
}

// Sends the whole request on a new connection and returns the status of the
// answer (0 when the exchange failed). The answer is read to its end.
int post(int port, const std::string& head, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  auto send_all = [&](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(head) && send_all(body)) {
    std::string answer;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::atoi(answer.c_str() + 9);
  }
  ::close(fd);
  return status;
}

std::string chat_head(std::string_view token, size_t length) {
  return fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      token, length);
}

int port_of(const std::string& base) {
  auto url = boost::urls::parse_uri(base);
  return url ? static_cast<int>(url->port_number()) : 0;
}

void BM_ChatBody32MiB(benchmark::State& state) {
  testing::LoopbackServer upstream(drop_and_answer);
  harness::Gateway gw;
  if (auto s = gw.start(upstream.base_url(), upstream.base_url()); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  int port = port_of(gw.url());

  std::string body = R"({"model":"gpt-fake","messages":[{"role":"user","content":")";
  body.append(kBodyMiB << 20, 'x');
  body += R"("}]})";
  std::string head = chat_head(harness::kToken, body.size());
  // A small call first, so the first use of every part is not counted.
  std::string small = R"({"model":"gpt-fake","messages":[{"role":"user","content":"hi"}]})";
  post(port, chat_head(harness::kToken, small.size()), small);

  double growth_kib = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    int64_t before = status_kib("VmRSS");
    if (!reset_peak()) {
      state.SkipWithError("cannot reset the peak resident set (/proc/self/clear_refs)");
      return;
    }
    int status = post(port, head, body);
    int64_t peak = status_kib("VmHWM");
    if (status != 200) {
      state.SkipWithError(fmt::format("gateway answered {}", status).c_str());
      return;
    }
    growth_kib = std::max(growth_kib, static_cast<double>(peak - before));
  }
  state.counters["peak_growth_MiB"] = growth_kib / 1024;
  state.counters["bodies"] = growth_kib / 1024 / static_cast<double>(kBodyMiB);
}
BENCHMARK(BM_ChatBody32MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream1000Chunks(benchmark::State& state) {
  testing::FakeProvider fake;
  fake.keep_requests(false);
  harness::script_stream(fake, 1000);
  harness::Gateway gw;
  if (auto s = gw.start(fake.base_url(), fake.base_url(), fake.base_url()); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  std::string body = R"({"model":"gpt-fake-stream","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  std::string direct_head = chat_head("sk-fake-openai", body.size());
  std::string gateway_head = chat_head(harness::kToken, body.size());
  int direct = port_of(fake.base_url()), gateway = port_of(gw.url());
  std::vector<double> direct_ms, gateway_ms;
  auto timed = [&](int port, const std::string& head, std::vector<double>& out) {
    auto start = std::chrono::steady_clock::now();
    int status = post(port, head, body);
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return status == 200;
  };
  for (auto _ : state) {
    if (!timed(direct, direct_head, direct_ms) || !timed(gateway, gateway_head, gateway_ms)) {
      state.SkipWithError("a stream did not answer 200");
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["gateway_ms"] = median(gateway_ms);
  state.counters["ratio"] = median(direct_ms) > 0 ? median(gateway_ms) / median(direct_ms) : 0;
}
BENCHMARK(BM_Stream1000Chunks)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
