#include "internal/runtimeinsights/runtimeinsights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "internal/hostinfo/fixture_test.h"
#include "internal/hostmetrics/facility.h"

namespace halyx::runtimeinsights {
namespace {

using namespace std::chrono_literals;
using hostinfo::fixture::writeUnder;

const timex::Time t0 = timex::Time::from_unix(1'700'000'000);

struct Pids : runtimes::RuntimeProcessIDResolver {
  std::map<std::string, int> ids;
  std::pair<int, bool> RuntimeProcessID(std::string_view id) override {
    auto it = ids.find(std::string(id));
    if (it == ids.end()) return {0, false};
    return {it->second, true};
  }
};

std::optional<uint64_t> sizeOf(std::string_view json) {
  auto v = boost::json::parse(json);
  return cacheSize(&v);
}

TEST(CacheSize, SettingValues) {
  EXPECT_EQ(sizeOf(R"("64GB")"), 68719476736u);
  EXPECT_EQ(sizeOf(R"("64 GiB")"), 68719476736u);
  EXPECT_EQ(sizeOf(R"(" 1tb ")"), 1099511627776u);
  EXPECT_EQ(sizeOf(R"("1.5 KB")"), 1536u);
  EXPECT_EQ(sizeOf(R"("512")"), 512u);
  EXPECT_EQ(sizeOf(R"("0.3 KB")"), std::nullopt);
  EXPECT_EQ(sizeOf(R"("auto")"), std::nullopt);
  EXPECT_EQ(sizeOf(R"("")"), std::nullopt);
  EXPECT_EQ(sizeOf(R"("-1 GB")"), std::nullopt);
  EXPECT_EQ(sizeOf(R"("lots")"), std::nullopt);
  EXPECT_EQ(sizeOf(R"("17179869184 GB")"), std::nullopt);  // 2^64 bytes
  EXPECT_EQ(sizeOf("1024"), 1024u);
  EXPECT_EQ(sizeOf("1.5"), std::nullopt);
  EXPECT_EQ(sizeOf("-3"), std::nullopt);
  EXPECT_EQ(sizeOf("true"), std::nullopt);
  EXPECT_EQ(sizeOf("null"), std::nullopt);
  EXPECT_EQ(cacheSize(nullptr), std::nullopt);
}

TEST(CacheSize, SettingsFile) {
  EXPECT_EQ(mlxCacheLimits(R"({"cache":{"ssd_cache_max_size":"64GB","hot_cache_max_size":1024}})"),
            (std::pair<std::optional<uint64_t>, std::optional<uint64_t>>{68719476736u, 1024u}));
  EXPECT_EQ(mlxCacheLimits("[1]"), (std::pair<std::optional<uint64_t>, std::optional<uint64_t>>{}));
  EXPECT_EQ(mlxCacheLimits("{broken"), (std::pair<std::optional<uint64_t>, std::optional<uint64_t>>{}));
}

TEST(Process, CPUShareFromTwoReadings) {
  auto pids = std::make_shared<Pids>();
  pids->ids["ollama"] = 4242;
  Collector collector(Options{.Processes = pids});
  double cpu = 10;
  bool fail = false;
  collector.readProcess = [&](const ctx::Context&, int pid) -> errs::Result<std::pair<double, uint64_t>> {
    EXPECT_EQ(pid, 4242);
    if (fail) return errs::fail("gone");
    return std::pair<double, uint64_t>{cpu, 123456};
  };
  domain::Service ollama{.ID = "ollama", .Kind = "ollama"};
  auto c = ctx::background();
  auto first = collector.Observe(c, ollama, "/models", t0);
  EXPECT_EQ(first.Process, (domain::RuntimeProcessMetrics{0, 123456}));
  EXPECT_FALSE(first.Cache);

  // 4 CPU seconds in 2 s on the machine's logical CPUs, clamped to 100.
  cpu = 14;
  int64_t cores = hostmetrics::Facility::LogicalCores();
  auto second = collector.Observe(c, ollama, "/models", t0 + 2s);
  EXPECT_NEAR(second.Process->CPUUtilizationPercent, std::min(200.0 / double(cores), 100.0), 1e-9);

  // A reused process id whose CPU time went down reads 0.
  cpu = 1;
  EXPECT_EQ(collector.Observe(c, ollama, "", t0 + 3s).Process->CPUUtilizationPercent, 0);
  fail = true;
  EXPECT_FALSE(collector.Observe(c, ollama, "", t0 + 4s).Process);
  fail = false;
  EXPECT_EQ(collector.Observe(c, ollama, "", t0 + 5s).Process->CPUUtilizationPercent, 0);

  EXPECT_FALSE(collector.Observe(c, domain::Service{.ID = "llamacpp"}, "", t0).Process);
  EXPECT_FALSE(Collector(Options{}).Observe(c, ollama, "", t0).Process);
}

TEST(Process, OwnProcessSmoke) {
  auto pids = std::make_shared<Pids>();
  pids->ids["self"] = static_cast<int>(::getpid());
  auto collector = New(Options{.Processes = pids});
  auto first = collector->Observe(ctx::background(), domain::Service{.ID = "self"}, "", timex::now());
  ASSERT_TRUE(first.Process);
  EXPECT_EQ(first.Process->CPUUtilizationPercent, 0);
  EXPECT_GT(first.Process->MemoryResidentBytes, 0u);
  auto second = collector->Observe(ctx::background(), domain::Service{.ID = "self"}, "", timex::now() + 1s);
  ASSERT_TRUE(second.Process);
  EXPECT_GE(second.Process->CPUUtilizationPercent, 0);
  EXPECT_EQ(readProcessCounters(ctx::background(), 0).error().message(), "runtime process ID is invalid");
}

TEST(Cache, ScanReusedForFifteenSeconds) {
  testing::TempDir models;
  domain::Service mlx{.ID = "mlx", .Kind = "mlx"};
  Collector collector(Options{});
  auto c = ctx::background();
  // No cache folder yet: an empty cache, no limits.
  auto empty = collector.Observe(c, mlx, " " + models.path() + " ", t0).Cache;
  EXPECT_EQ(empty, (domain::RuntimeCacheMetrics{.Kind = "mlx-kv"}));

  writeUnder(models, "mlx/ssd-cache/a/block-1", std::string(100, 'x'));
  writeUnder(models, "mlx/ssd-cache/block-2", std::string(50, 'x'));
  std::filesystem::create_symlink(models.file("mlx/ssd-cache/block-2"), models.file("mlx/ssd-cache/link"));
  writeUnder(models, "mlx/settings.json", R"({"cache":{"ssd_cache_max_size":"64 GiB","hot_cache_max_size":"auto"}})");
  EXPECT_EQ(collector.Observe(c, mlx, models.path(), t0 + 14s).Cache, empty);
  auto fresh = collector.Observe(c, mlx, models.path(), t0 + 15s).Cache;
  EXPECT_EQ(fresh, (domain::RuntimeCacheMetrics{.Kind = "mlx-kv", .DiskUsedBytes = 150,
                                                .DiskLimitBytes = 68719476736u, .EntryCount = 2}));
  // A clock that went backwards scans again.
  writeUnder(models, "mlx/ssd-cache/block-3", "y");
  EXPECT_EQ(collector.Observe(c, mlx, models.path(), t0 + 1s).Cache->EntryCount, 3);

  // An oversized settings file is ignored.
  writeUnder(models, "mlx/settings.json", std::string(maxRuntimeSettingsBytes + 1, ' '));
  auto big = scanMLXCache(models.file("mlx"), models.file("mlx/ssd-cache"));
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->DiskLimitBytes);
  EXPECT_EQ(jsonx::encode(*big), R"({"kind":"mlx-kv","diskUsedBytes":151,"entryCount":3})");
}

}  // namespace
}  // namespace halyx::runtimeinsights
