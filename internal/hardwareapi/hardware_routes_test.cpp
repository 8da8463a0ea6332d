// The hardware routes on a loopback server: the snapshot cache and its
// refresh, the latest metrics, and the live stream read from a socket.
#include <atomic>

#include <gtest/gtest.h>

#include "internal/hardwareapi/hardware_api.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::hardwareapi {
namespace {

using namespace httpapi::testing;
using namespace std::chrono_literals;

const std::string kToken = "hardware-secret";

// Counts collections; each snapshot is stamped with the clock's time, so two
// collections are told apart by generatedAt.
class countingCollector : public hostinfo::Collector {
 public:
  explicit countingCollector(std::shared_ptr<timex::FakeClock> clock) : clock_(std::move(clock)) {}
  hostinfo::Snapshot Collect(const ctx::Context&) override {
    calls++;
    hostinfo::Snapshot s;
    s.Object = "quav.halyx.hardware_telemetry";
    s.GeneratedAt = timex::format_rfc3339(clock_->now());
    return s;
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<timex::FakeClock> clock_;
};

// Host counters that rise by one busy second of four per read.
class risingCounters : public hostmetrics::HostReader {
 public:
  errs::Result<hostmetrics::HostCounters> Read(const ctx::Context&) override {
    ++reads;
    return hostmetrics::HostCounters{.CPUBusySeconds = double(reads),
                                     .CPUTotalSeconds = 4.0 * reads,
                                     .MemoryTotalBytes = 100,
                                     .MemoryAvailableBytes = 40};
  }
  int reads = 0;
};

// The live metrics stream with the test's token.
class StreamClient : public EventStreamClient {
 public:
  StreamClient(int port, const std::string& target)
      : EventStreamClient(port, target, {{"Authorization", "Bearer " + kToken}}) {}
};

class Hardware : public ::testing::Test {
 protected:
  void start(bool withSampler, std::chrono::nanoseconds keepAlive = 0ns) {
    raw = open_store(dir);
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kToken;
    server = httpapi::Server::NewServer(cfg, raw);
    if (withSampler) sampler = hostmetrics::New(hostmetrics::Options{.Host = counters});
    api = std::make_shared<HardwareAPI>(
        Deps{.Hardware = collector, .HostMetrics = sampler, .Clock = clock, .KeepAlive = keepAlive});
    auto registered = server->registerRoutes("hardware", routes(api));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
  }
  Reply send(const std::string& method, const std::string& target) {
    return live->send(method, target, {{"Authorization", "Bearer " + kToken}});
  }
  std::string generatedAt(const Reply& r) { return std::string(r.json().at("generatedAt").as_string()); }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> raw;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'767'225'600));
  std::shared_ptr<countingCollector> collector = std::make_shared<countingCollector>(clock);
  std::shared_ptr<risingCounters> counters = std::make_shared<risingCounters>();
  std::shared_ptr<hostmetrics::Sampler> sampler;
  std::shared_ptr<HardwareAPI> api;
};

TEST_F(Hardware, SnapshotIsCachedForThirtySecondsAndRefreshedOnDemand) {
  start(false);
  Reply first = send("GET", "/v1/hardware/telemetry");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("object"), "quav.halyx.hardware_telemetry");
  clock->advance(10s);
  Reply cached = send("GET", "/v1/hardware/telemetry");
  EXPECT_EQ(generatedAt(cached), generatedAt(first));
  EXPECT_EQ(collector->calls, 1);

  Reply refreshed = send("POST", "/v1/hardware/refresh");
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_NE(generatedAt(refreshed), generatedAt(first));
  clock->advance(10s);
  EXPECT_EQ(generatedAt(send("GET", "/v1/hardware/telemetry")), generatedAt(refreshed));
  EXPECT_EQ(collector->calls, 2);

  // 30 s after the last collection the cache is too old (the age must be
  // strictly below the TTL).
  clock->advance(20s);
  EXPECT_NE(generatedAt(send("GET", "/v1/hardware/telemetry")), generatedAt(refreshed));
  EXPECT_EQ(collector->calls, 3);
}

TEST_F(Hardware, CollectionOfAGoneCallerIsNotCached) {
  start(false);
  auto [gone, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto snapshot = api->collectHardwareTelemetry(gone, false);
  EXPECT_EQ(snapshot.Object, "quav.halyx.hardware_telemetry");
  clock->advance(1s);
  auto next = api->collectHardwareTelemetry(ctx::background(), false);
  EXPECT_NE(next.GeneratedAt, snapshot.GeneratedAt);
  EXPECT_EQ(collector->calls, 2);
}

TEST_F(Hardware, LatestMetricsOnlyOnceTheSamplerHasOne) {
  start(true);
  Reply none = send("GET", "/v1/hardware/metrics");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json().at("error").at("code"), "INTERNAL_ERROR");
  EXPECT_EQ(none.json().at("error").at("message"), "Host metrics are not available yet.");

  auto t0 = timex::Time::from_unix(1'767'225'600);
  ASSERT_FALSE(sampler->Sample(ctx::background(), t0));  // primes only
  ASSERT_TRUE(sampler->Sample(ctx::background(), t0 + 1s));
  Reply latest = send("GET", "/v1/hardware/metrics");
  ASSERT_EQ(latest.status, 200) << latest.body;
  EXPECT_EQ(latest.json().at("object"), "quav.halyx.host_metrics");
  EXPECT_EQ(latest.json().at("cpu").at("utilizationPercent").to_number<double>(), 25.0);
  // Reading the metrics never takes a sample.
  EXPECT_EQ(counters->reads, 2);
}

TEST_F(Hardware, MetricsWithoutASamplerAreUnavailable) {
  start(false);
  EXPECT_EQ(send("GET", "/v1/hardware/metrics").status, 503);
}

TEST(HardwareInterval, QueryValues) {
  struct Case {
    std::string query;
    std::optional<int64_t> want;
  } cases[] = {
      {"", 1000},
      {"intervalMs=", 1000},
      {"intervalMs=1000", 1000},
      {"intervalMs=60000", 60000},
      {"intervalMs=2500&intervalMs=5", 2500},
      {"intervalMs=999", std::nullopt},
      {"intervalMs=60001", std::nullopt},
      {"intervalMs=1e3", std::nullopt},
      {"intervalMs=%201000", std::nullopt},
      {"intervalMs=1000.0", std::nullopt},
      {"intervalMs=-1000", std::nullopt},
      {"intervalMs=abc", std::nullopt},
  };
  for (const auto& tc : cases) {
    http::Request r;
    r.raw_query = tc.query;
    auto got = telemetryIntervalFromRequest(r, hardwareMetricsInterval);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.query;
      EXPECT_EQ(got->count(), *tc.want) << tc.query;
    } else {
      EXPECT_FALSE(got) << tc.query;
    }
  }
}

TEST_F(Hardware, StreamSendsTheLatestSampleThenKeepAlives) {
  start(true, 20ms);
  auto t0 = timex::Time::from_unix(1'767'225'600);
  (void)sampler->Sample(ctx::background(), t0);
  ASSERT_TRUE(sampler->Sample(ctx::background(), t0 + 1s));

  Reply bad = send("GET", "/v1/hardware/metrics/events?intervalMs=999");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().at("error").at("message"), "intervalMs must be between the default cadence and one minute.");

  StreamClient stream(live->port(), "/v1/hardware/metrics/events?intervalMs=60000");
  ASSERT_TRUE(stream.read_until(": keep-alive\n\n", 2)) << stream.text;
  EXPECT_NE(stream.text.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.text.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(stream.occurrences("event: metrics\ndata: {"), 1);
  EXPECT_NE(stream.text.find("\"object\":\"quav.halyx.host_metrics\""), std::string::npos);
  // The stream reads what the history sampler took; it takes no sample.
  EXPECT_EQ(counters->reads, 2);
}

TEST_F(Hardware, StreamWithoutSamplesSendsOnlyKeepAlives) {
  start(false, 20ms);
  StreamClient stream(live->port(), "/v1/hardware/metrics/events");
  ASSERT_TRUE(stream.read_until(": keep-alive\n\n", 2)) << stream.text;
  EXPECT_NE(stream.text.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(stream.occurrences("event: metrics"), 0);
}

}  // namespace
}  // namespace halyx::hardwareapi
