#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/communitycatalog/community.h"
#include "testing/loopback/loopback.h"

namespace halyx::communitycatalog {
namespace {

using namespace std::chrono_literals;

std::string cell(std::string_view model, std::string extra = "", int n = 3, double tg = 50) {
  return fmt::format(
      R"({{"key":"k","chip":{{"family":"M3","variant":"Max","gpu_cores":40,"memory_gb":64}},"model":{{"key":"{}","name":" Qwen {} ","featured_id":"f-{}"}},
          "quantization":"Q4","context_length":4096,"n":{},"tg":{{"median":{},"p25":{},"p75":{}}}{}}})",
      model, model, model, n, tg, tg - 1, tg + 1, extra);
}

const std::string kPerformance =
    R"({"schema_version":1,"generated_at":"2026-01-01T00:00:00Z","source":"community","cells":[)" + cell("qwen") +
    "," + cell("qwen", R"(,"runtime":"llamacpp","pp":{"median":0,"p25":0,"p75":0})") + "," + cell("few", "", 2) + "," +
    cell("fast", "", 3, 10000) + R"(],
    "names":[{"key":" A ","model":"qwen","quantization":"Q8"},{"key":"b","model":"fast"}],
    "calibration":[{"family":"M3","variant":"max","gpu_cores":24,"ms_per_gb":0.31,"overhead_ms":0,"points":4,"r2":0.6},
                   {"family":"M3","variant":"Max","gpu_cores":36,"ms_per_gb":1,"overhead_ms":60,"points":4,"r2":0.9},
                   {"family":"M3","variant":"Max","gpu_cores":30,"ms_per_gb":20,"overhead_ms":1,"points":4,"r2":0.9},
                   {"family":"M3","variant":"Max","gpu_cores":30,"ms_per_gb":1,"overhead_ms":1,"points":3,"r2":0.9}]})";

const std::string kIntelligence = R"({"schema_version":1,"source":"community","entries":[
    {"model":{"key":"qwen","featured_id":"fi"},"suite":"mmlu","n":1,"score":{"median":100},"delta_vs_best_quant":0},
    {"model":{"key":"qwen"},"suite":"gsm","n":0,"score":{"median":50}},
    {"model":{"key":"qwen"},"suite":"arc","n":2,"score":{"median":50},"delta_vs_best_quant":0.5}],
    "names":[{"key":"a","model":"other"}]})";

TEST(CommunityTables, ValidateAndIndex) {
  auto perf = parsePerformance(kPerformance, "p1");
  ASSERT_TRUE(perf) << perf.error().message();
  auto intel = parseIntelligence(kIntelligence, "i1");
  ASSERT_TRUE(intel) << intel.error().message();
  Snapshot s{*perf, *intel, {}};
  EXPECT_EQ((*perf)->Cells.size(), 3u);  // n 2 is dropped, tg 10000 kept
  EXPECT_FALSE((*perf)->Cells[1].PP);    // a pp median of 0 is removed, the cell kept
  EXPECT_EQ((*perf)->Calibrations.size(), 2u);
  EXPECT_EQ((*intel)->Entries.size(), 1u);

  EXPECT_EQ(s.Resolve({"A", "b"}, "")->Model, "qwen");   // each name tries every index first
  EXPECT_EQ(s.Resolve({"Qwen fast"}, "")->Model, "fast"); // display names
  EXPECT_EQ(s.Resolve({"zzz"}, " fi ")->Model, "qwen");
  EXPECT_FALSE(s.Resolve({"zzz"}, "nope"));
  EXPECT_EQ(s.Cells("qwen", "q4", "mlx").size(), 1u);
  EXPECT_TRUE(s.Cells("qwen", "", "").empty());
  EXPECT_TRUE(s.HasRuntime("llamacpp"));
  EXPECT_EQ(s.AppleChips().size(), 1u);
  EXPECT_EQ(s.CalibrationFor("m3", "MAX", 30)->GPUCores, 24);  // a tie goes to the earlier one

  struct Case {
    std::string body, error;
  } bad[] = {
      {R"({"schema_version":2,"source":"community","cells":[]})", "communitycatalog: unsupported schema version 2"},
      {R"({"schema_version":1,"source":"vendor","cells":[]})", "communitycatalog: not a community file"},
      {R"({"schema_version":1,"source":"community","cells":null})", "communitycatalog: performance cells: missing list"},
      {R"({"schema_version":"1"})", "communitycatalog: "},
  };
  for (const auto& tc : bad) {
    auto r = parsePerformance(tc.body, "");
    ASSERT_FALSE(r) << tc.body;
    EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
  }
}

struct ControlPlane {
  std::mutex mu;
  std::condition_variable cv;
  int perfStatus = 200;
  bool hold = false, release = false;
  std::atomic<int> requests{0};
  testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    ++requests;
    std::unique_lock lock(mu);
    if (hold) cv.wait(lock, [&] { return release; });
    bool perf = r.path == PerformancePath;
    std::string tag = perf ? "\"p\"" : "\"i\"";
    if (perf && perfStatus != 200) {
      w.write_header(perfStatus);
      return;
    }
    if (r.header.get("If-None-Match") == tag) {
      w.write_header(304);
      return;
    }
    w.header().set("ETag", tag);
    (void)w.write(perf ? kPerformance : kIntelligence);
  }};
};

TEST(CommunityCatalog, PartialSuccessKeepsTheOldTimeAndRetriesLater) {
  ControlPlane cp;
  auto clock = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T00:00:00Z"));
  Catalog cat(Options{.BaseURL = cp.server.base_url() + "/", .Now = clock});
  auto c = ctx::background();
  auto first = cat.snapshot(c);
  ASSERT_TRUE(first && first->Perf && first->Intel);
  EXPECT_EQ(first->FetchedAt, clock->now());

  {
    std::lock_guard lock(cp.mu);
    cp.perfStatus = 500;
  }
  clock->advance(1h);
  auto partial = cat.Refresh(c);
  ASSERT_TRUE(partial);
  EXPECT_EQ((*partial)->Perf, first->Perf);  // the failed document keeps its table
  EXPECT_EQ((*partial)->FetchedAt, first->FetchedAt);

  // Both unchanged: a 304 each, a new time.
  {
    std::lock_guard lock(cp.mu);
    cp.perfStatus = 200;
  }
  auto both = cat.Refresh(c);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->FetchedAt, clock->now());
  EXPECT_EQ((*both)->Intel, first->Intel);
}

TEST(CommunityCatalog, ASlowFirstFetchAnswersNoneThenTheTables) {
  ControlPlane cp;
  {
    std::lock_guard lock(cp.mu);
    cp.hold = true;
  }
  Catalog cat(Options{.BaseURL = cp.server.base_url()});
  auto c = ctx::background();
  EXPECT_FALSE(cat.snapshot(c));  // after 5 s
  {
    std::lock_guard lock(cp.mu);
    cp.release = true;
    cp.cv.notify_all();
  }
  // Joins the background fetch still in flight.
  auto joined = cat.Refresh(c);
  ASSERT_TRUE(joined);
  EXPECT_EQ(cat.snapshot(c), *joined);

  Catalog none(Options{});
  EXPECT_FALSE(none.snapshot(c));
  EXPECT_FALSE(none.Loaded());
  EXPECT_EQ(none.Refresh(c).error().message(), "communitycatalog: no control plane configured");
}

}  // namespace
}  // namespace halyx::communitycatalog
