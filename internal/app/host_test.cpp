// The host series of the metric history and the host components of the
// assembled service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/app/app.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {
namespace {

using namespace std::chrono_literals;

// Counters that rise by one second of busy CPU per read and report each read.
struct RisingCounters : hostmetrics::HostReader {
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  errs::Result<hostmetrics::HostCounters> Read(const ctx::Context&) override {
    std::lock_guard lock(mu);
    ++reads;
    cv.notify_all();
    return hostmetrics::HostCounters{.CPUBusySeconds = double(reads), .CPUTotalSeconds = 4.0 * reads,
                                     .MemoryTotalBytes = 100, .MemoryAvailableBytes = 40};
  }
  bool waitReads(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return reads >= n; });
  }
};

struct Watts : hostmetrics::PowerReader {
  std::pair<double, bool> ReadWatts(const ctx::Context&) override { return {12.5, true}; }
};

TEST(HostHistory, SeriesOfOneReading) {
  auto host = std::make_shared<RisingCounters>();
  hostmetrics::Sampler sampler(hostmetrics::Options{.Host = host});
  metrichistory::Recorder history;
  auto t0 = timex::Time::from_unix(1'767'225'600);
  recordHostMetrics(sampler, history, ctx::background(), t0);
  EXPECT_TRUE(history.Names().empty());  // the first reading only primes
  recordHostMetrics(sampler, history, ctx::background(), t0 + 1s);
  auto [samples, resolution] = history.Range("host", t0, t0 + 1s);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Values, (std::vector<double>{25, 60, 0, 0, 0, 0}));
  // No power reading, no insights reader, no GPU: only "host".
  EXPECT_EQ(history.Names(), std::vector<std::string>{"host"});

  hostmetrics::Sampler powered(hostmetrics::Options{.Host = host, .Power = std::make_shared<Watts>()});
  recordHostMetrics(powered, history, ctx::background(), t0 + 2s);
  recordHostMetrics(powered, history, ctx::background(), t0 + 3s);
  EXPECT_EQ(history.Range("host-power", t0, t0 + 3s).first.at(0).Values, std::vector<double>{12.5});
}

TEST(HostHistory, LoopRecordsUntilStopped) {
  auto host = std::make_shared<RisingCounters>();
  auto sampler = hostmetrics::New(hostmetrics::Options{.Host = host});
  auto history = std::make_shared<metrichistory::Recorder>();
  hostHistorySampler loop(ctx::background(), sampler, history, 5ms);
  ASSERT_TRUE(host->waitReads(3));
  loop.Stop();
  int reads = host->reads;
  auto now = timex::now();
  EXPECT_FALSE(history->Range("host", now - 1h, now).first.empty());
  EXPECT_EQ(host->reads, reads);  // nothing runs after Stop
}

TEST(HostHistory, TheServiceHoldsItsHostComponents) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.AuthToken = "service-secret";
  cfg.DatabasePath = dir.file("halyx.db");
  cfg.RuntimeDir = dir.file("runtimes");
  cfg.ModelCacheDir = dir.file("models");
  cfg.RuntimeInstallPolicy = "path";
  auto a = App::New(ctx::background(), cfg);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE((*a)->hardware());
  ASSERT_TRUE((*a)->hostMetrics());
  ASSERT_TRUE((*a)->metricHistory());
  ASSERT_TRUE((*a)->runtimeInsights());
  auto snapshot = (*a)->hardware()->Collect(ctx::background());
  EXPECT_EQ(snapshot.Object, "quav.halyx.hardware_telemetry");
  EXPECT_GT(snapshot.Host.LogicalCPUCount, 0);
  // No runtime runs: no process figures.
  auto figures = (*a)->runtimeInsights()->Observe(ctx::background(), domain::Service{.ID = "ollama", .Kind = "ollama"},
                                                  cfg.ModelCacheDir, timex::now());
  EXPECT_FALSE(figures.Process);
  EXPECT_TRUE((*a)->Close().has_value());
}

TEST(HostHistory, PlatformFromTheHostsBackends) {
  // Whatever the machine, "cpu" closes the preferences.
  auto p = runtimePlatformForHost(ctx::background());
  EXPECT_EQ(p.OS, "linux");
  ASSERT_FALSE(p.BackendPreferences.empty());
  EXPECT_EQ(p.BackendPreferences.back(), "cpu");
}

}  // namespace
}  // namespace halyx::app
