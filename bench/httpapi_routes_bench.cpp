// Matching a request against the route table (every route of the service,
// the way the API server registers them): a path without wildcards, paths
// with wildcards, an unknown path, and every route of the table in turn; the
// slowest route's time is reported as "slowest_ns".
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/path_mux.h"
#include "internal/httpapi/route_table.h"

namespace {

using namespace halyx;

const httpapi::Mux& table() {
  static const httpapi::Mux mux = [] {
    httpapi::Mux m;
    for (const auto& spec : httpapi::routeSpecs()) {
      (void)m.handle(httpapi::routeKey(spec.Method, spec.Path), [](http::ResponseWriter&, http::Request&) {});
    }
    return m;
  }();
  return mux;
}

// A request for the route: each wildcard filled with a plausible value.
http::Request request_for(const httpapi::RouteSpec& spec) {
  std::string path;
  size_t i = 0;
  while (i < spec.Path.size()) {
    size_t open = spec.Path.find('{', i);
    if (open == std::string::npos) {
      path += spec.Path.substr(i);
      break;
    }
    path += spec.Path.substr(i, open - i);
    size_t close = spec.Path.find('}', open);
    path += spec.Path.compare(close - 3, 3, "...") == 0 ? "org/model-7b.gguf" : "id_0123456789";
    i = close + 1;
  }
  return http::RequestBuilder(spec.Method, path).build();
}

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void run(benchmark::State& state, const http::Request& r) {
  const auto& mux = table();
  for (auto _ : state) {
    auto l = mux.lookup(r);
    benchmark::DoNotOptimize(l);
  }
}

void BM_RoutePlainPath(benchmark::State& state) {
  run(state, http::RequestBuilder("POST", "/v1/chat/completions").build());
}
BENCHMARK(BM_RoutePlainPath);

void BM_RouteOneWildcard(benchmark::State& state) {
  run(state, http::RequestBuilder("GET", "/v1/providers/prov_0123456789").build());
}
BENCHMARK(BM_RouteOneWildcard);

void BM_RouteRestWildcard(benchmark::State& state) {
  run(state, http::RequestBuilder("GET", "/v1/models/org/model-7b.gguf").build());
}
BENCHMARK(BM_RouteRestWildcard);

void BM_RouteUnknownPath(benchmark::State& state) {
  run(state, http::RequestBuilder("GET", "/v1/no/such/route/here").build());
}
BENCHMARK(BM_RouteUnknownPath);

void BM_RouteEveryRoute(benchmark::State& state) {
  const auto& mux = table();
  std::vector<http::Request> requests;
  for (const auto& spec : httpapi::routeSpecs()) requests.push_back(request_for(spec));
  for (auto _ : state) {
    for (const auto& r : requests) {
      auto l = mux.lookup(r);
      benchmark::DoNotOptimize(l);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests.size()));
  // The slowest single route, each timed in this thread's CPU time as the
  // best of a few batches of lookups (so that other processes of a busy
  // machine do not count).
  double slowest = 0;
  for (const auto& r : requests) {
    constexpr int kRounds = 500;
    double best = 0;
    for (int batch = 0; batch < 5; ++batch) {
      double start = thread_cpu_ns();
      for (int k = 0; k < kRounds; ++k) {
        auto l = mux.lookup(r);
        benchmark::DoNotOptimize(l);
      }
      double ns = (thread_cpu_ns() - start) / kRounds;
      if (batch == 0 || ns < best) best = ns;
    }
    slowest = std::max(slowest, best);
  }
  state.counters["routes"] = static_cast<double>(requests.size());
  state.counters["slowest_ns"] = slowest;
}
BENCHMARK(BM_RouteEveryRoute);

}  // namespace
