// This machine's hardware over HTTP: the hardware snapshot of the host prober,
// kept for 30 s because collecting it runs system probes, and the live host
// metrics that the history sampler takes once a second, answered once or as a
// stream of server-sent events. The metrics routes never probe the machine
// themselves, so any number of streams costs no extra probing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/cluster/chip_speed.h"
#include "internal/communitycatalog/community.h"
#include "internal/ctx/ctx.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/timex/timex.h"

namespace halyx::hardwareapi {

// Age below which the cached snapshot is answered.
inline constexpr std::chrono::seconds hardwareTelemetryTTL{30};
// Default cadence of the metrics stream, and the shortest one allowed.
inline constexpr std::chrono::milliseconds hardwareMetricsInterval{1000};
inline constexpr std::chrono::milliseconds maxHardwareMetricsInterval{60000};
// Period of the stream's keep-alive comment.
inline constexpr std::chrono::seconds hardwareMetricsKeepalive{15};

struct Deps {
  // Always present.
  std::shared_ptr<hostinfo::Collector> Hardware;
  // Absent: the metrics routes have nothing to answer.
  std::shared_ptr<hostmetrics::Sampler> HostMetrics;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Default: hardwareMetricsKeepalive.
  std::chrono::nanoseconds KeepAlive{0};
  // Calibrated chip speeds; absent or not loaded yet, the fixed table.
  std::shared_ptr<communitycatalog::Catalog> CommunityCatalog;
};

// An Apple M-series chip name: (family "M<n>", variant "Pro"/"Max"/"Ultra"
// or ""), when the name holds "Apple" and names such a chip.
struct AppleChipName {
  std::string Family;
  std::string Variant;
};
std::optional<AppleChipName> AppleChip(std::string_view chip);

class HardwareAPI {
 public:
  explicit HardwareAPI(Deps deps);

  // The cached snapshot while younger than the TTL (unless fresh), else a new
  // collection. One collection runs at a time: the lock is held through it, so
  // a caller arriving meanwhile gets the snapshot just cached. A collection
  // whose context ended is answered but not cached.
  hostinfo::Snapshot collectHardwareTelemetry(const ctx::Context& c, bool fresh);

  void getHardwareTelemetry(http::ResponseWriter& w, http::Request& r);
  void postHardwareRefresh(http::ResponseWriter& w, http::Request& r);
  void getHardwareMetrics(http::ResponseWriter& w, http::Request& r);
  void streamHardwareMetrics(http::ResponseWriter& w, http::Request& r);

  // Decode speed of a chip: a calibrated Apple chip's measured cost per
  // gigabyte of weights as a bandwidth, else the fixed table's.
  cluster::ChipSpeed chipSpeed(std::string_view chip, uint64_t memoryBytes, int64_t gpuCores) const;

 private:
  // Writes the sampler's latest sample as one event; nothing (and no error)
  // without a sample.
  errs::Status writeHardwareMetricsEvent(http::ResponseWriter& w);

  Deps deps_;
  std::mutex hardwareTelemetryMu_;
  hostinfo::Snapshot snapshot_;
  timex::Time collectedAt_;
  bool valid_ = false;
};

// The first "intervalMs" query value as a cadence: absent or empty gives the
// default; otherwise a decimal count of milliseconds from the default to one
// minute, both included. None when it is anything else.
std::optional<std::chrono::milliseconds> telemetryIntervalFromRequest(const http::Request& r,
                                                                      std::chrono::milliseconds defaultInterval);

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<HardwareAPI> api);

}  // namespace halyx::hardwareapi
