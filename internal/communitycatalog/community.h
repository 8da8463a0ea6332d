// Community performance and intelligence tables: what the vendor's control
// plane aggregates from benchmark results users shared (speed, memory and
// time to first token per model, quantisation, runtime and machine; load-time
// calibrations per Apple chip; benchmark scores per model and suite). Fetched,
// validated and indexed into immutable snapshots kept in memory, refreshed
// every 6 hours; empty without a control plane.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::communitycatalog {

inline constexpr int SchemaVersion = 1;
inline constexpr std::chrono::hours DefaultFreshness{6};
inline constexpr size_t maxFileBytes = 33554432;
inline constexpr std::string_view PerformancePath = "/api/catalog/model-performance.json";
inline constexpr std::string_view IntelligencePath = "/api/catalog/model-intelligence.json";

struct Chip {
  std::string Family, Variant;
  int64_t GPUCores = 0, MemoryGB = 0;
  friend bool operator==(const Chip&, const Chip&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("family", &Chip::Family), field("variant", &Chip::Variant),
                           field("gpu_cores", &Chip::GPUCores), field("memory_gb", &Chip::MemoryGB));
  }
};

struct ModelRef {
  std::string Name, Key, Family;
  std::optional<double> ParametersB, ActiveParametersB;
  std::string FeaturedID;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = ModelRef;
    return std::make_tuple(field("name", &M::Name), field("key", &M::Key), field("family", &M::Family),
                           field("parameters_b", &M::ParametersB), field("active_parameters_b", &M::ActiveParametersB),
                           field("featured_id", &M::FeaturedID));
  }
};

struct Stat {
  double Median = 0, P25 = 0, P75 = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("median", &Stat::Median), field("p25", &Stat::P25), field("p75", &Stat::P75));
  }
};

struct Cell {
  std::string Key, Source, Runtime, HardwareKind;
  communitycatalog::Chip Chip;
  ModelRef Model;
  std::string Quantization;
  int64_t ContextLength = 0;
  bool Accelerated = false;
  std::vector<std::string> Accelerations;
  int64_t N = 0;
  Stat TG;
  std::optional<Stat> PP;
  std::optional<double> PeakMemoryGB, TTFTMs;
  std::string LastSeen;

  std::string RuntimeName() const { return Runtime.empty() ? "mlx" : Runtime; }
  std::string Hardware() const { return HardwareKind.empty() ? "apple" : HardwareKind; }
  std::string Origin() const { return Source.empty() ? "community" : Source; }

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using C = Cell;
    return std::make_tuple(field("key", &C::Key), field("source", &C::Source), field("runtime", &C::Runtime),
                           field("hardware_kind", &C::HardwareKind), field("chip", &C::Chip),
                           field("model", &C::Model), field("quantization", &C::Quantization),
                           field("context_length", &C::ContextLength), field("accelerated", &C::Accelerated),
                           field("accelerations", &C::Accelerations), field("n", &C::N), field("tg", &C::TG),
                           field("pp", &C::PP), field("peak_memory_gb", &C::PeakMemoryGB),
                           field("ttft_ms", &C::TTFTMs), field("last_seen", &C::LastSeen));
  }
};

struct Score {
  double Median = 0, Min = 0, Max = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("median", &Score::Median), field("min", &Score::Min), field("max", &Score::Max));
  }
};

struct Entry {
  std::string Key;
  ModelRef Model;
  std::string Quantization, Suite;
  int64_t N = 0;
  communitycatalog::Score Score;
  int64_t SamplesTotal = 0;
  std::optional<int64_t> DatasetSize;
  double DeltaVsBestQuant = 0;
  std::string LastSeen;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using E = Entry;
    return std::make_tuple(field("key", &E::Key), field("model", &E::Model), field("quantization", &E::Quantization),
                           field("suite", &E::Suite), field("n", &E::N), field("score", &E::Score),
                           field("samples_total", &E::SamplesTotal), field("dataset_size", &E::DatasetSize),
                           field("delta_vs_best_quant", &E::DeltaVsBestQuant), field("last_seen", &E::LastSeen));
  }
};

struct Calibration {
  std::string Family, Variant;
  int64_t GPUCores = 0;
  double MsPerGB = 0, OverheadMs = 0;
  int64_t Points = 0;
  double R2 = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using C = Calibration;
    return std::make_tuple(field("family", &C::Family), field("variant", &C::Variant),
                           field("gpu_cores", &C::GPUCores), field("ms_per_gb", &C::MsPerGB),
                           field("overhead_ms", &C::OverheadMs), field("points", &C::Points), field("r2", &C::R2));
  }
};

// A catalogue model key and quantisation.
struct Identity {
  std::string Model;
  std::string Quantization;
};

struct Performance {
  timex::Time GeneratedAt;
  std::vector<Cell> Cells;
  std::vector<Calibration> Calibrations;
  std::map<std::string, Identity, std::less<>> names;
  std::string etag;
  std::map<std::string, std::vector<size_t>, std::less<>> byModel;
  std::map<std::string, Identity, std::less<>> cellNames;
  std::map<std::string, std::string, std::less<>> featured;
  std::set<std::string, std::less<>> runtimes;
  std::vector<Chip> chips;
};

struct Intelligence {
  timex::Time GeneratedAt;
  std::vector<Entry> Entries;
  std::map<std::string, Identity, std::less<>> names;
  std::string etag;
  std::map<std::string, std::vector<size_t>, std::less<>> byModel;
  std::map<std::string, std::string, std::less<>> featured;
};

// One pair of tables, never changed once published.
struct Snapshot {
  std::shared_ptr<const Performance> Perf;
  std::shared_ptr<const Intelligence> Intel;
  timex::Time FetchedAt;

  // The first name (then the featured id) any index knows.
  std::optional<Identity> Resolve(const std::vector<std::string>& names, std::string_view featuredID) const;
  std::vector<Cell> Cells(std::string_view model, std::string_view quantization, std::string_view runtime) const;
  std::optional<Calibration> CalibrationFor(std::string_view family, std::string_view variant,
                                            int64_t gpuCores) const;
  bool HasRuntime(std::string_view runtime) const;
  std::vector<Chip> AppleChips() const;
  std::vector<Entry> Entries(std::string_view model) const;
};

// The documents read and indexed (previous: the table kept on a 304).
errs::Result<std::shared_ptr<const Performance>> parsePerformance(std::string_view body, std::string etag);
errs::Result<std::shared_ptr<const Intelligence>> parseIntelligence(std::string_view body, std::string etag);

struct Options {
  std::string BaseURL;
  std::shared_ptr<httpclient::Doer> Client;
  std::chrono::nanoseconds Freshness{0};
  std::shared_ptr<timex::Clock> Now;
};

class Catalog {
 public:
  explicit Catalog(Options options);
  // Stops a background refresh under way.
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The current tables, fetched on first use with a wait of at most 5 s.
  std::shared_ptr<const Snapshot> snapshot(const ctx::Context& c);
  std::shared_ptr<const Snapshot> Loaded() const;
  // A refresh now in the caller's context, or the one in flight joined.
  errs::Result<std::shared_ptr<const Snapshot>> Refresh(const ctx::Context& c);
  void Close();

 private:
  struct refreshCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<const Snapshot> current;
    std::shared_ptr<const Snapshot> result;
    errs::Error err;
  };
  std::shared_ptr<refreshCall> start();
  void finish(const ctx::Context& c, const std::shared_ptr<refreshCall>& call);
  bool coolingLocked(timex::Time now) const;
  errs::Result<std::pair<std::string, std::string>> get(const ctx::Context& c, std::string_view path,
                                                        const std::string& etag, bool& unchanged);

  std::shared_ptr<httpclient::Doer> client_;
  std::string base_;
  std::chrono::nanoseconds freshness_;
  std::shared_ptr<timex::Clock> clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  timex::Time attemptedAt_;
  std::shared_ptr<refreshCall> inflight_;

  taskgroup::Group background_;
};

}  // namespace halyx::communitycatalog
