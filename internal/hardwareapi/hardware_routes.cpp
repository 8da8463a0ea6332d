// GET /v1/hardware/telemetry, POST /v1/hardware/refresh, GET
// /v1/hardware/metrics and the live metrics stream GET
// /v1/hardware/metrics/events.
#include <charconv>

#include "internal/hardwareapi/hardware_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::hardwareapi {

HardwareAPI::HardwareAPI(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
  if (deps_.KeepAlive.count() <= 0) deps_.KeepAlive = hardwareMetricsKeepalive;
}

hostinfo::Snapshot HardwareAPI::collectHardwareTelemetry(const ctx::Context& c, bool fresh) {
  std::lock_guard lock(hardwareTelemetryMu_);
  const timex::Time now = deps_.Clock->now();
  if (!fresh && valid_ && now - collectedAt_ < hardwareTelemetryTTL) return snapshot_;
  hostinfo::Snapshot snapshot = deps_.Hardware->Collect(c);
  // A caller that went away during the collection does not decide what the
  // next callers see: its snapshot may be cut short.
  if (c.done()) return snapshot;
  snapshot_ = snapshot;
  collectedAt_ = now;
  valid_ = true;
  return snapshot;
}

void HardwareAPI::getHardwareTelemetry(http::ResponseWriter& w, http::Request& r) {
  httpapi::writeJSON(w, 200, collectHardwareTelemetry(r.context, false));
}

void HardwareAPI::postHardwareRefresh(http::ResponseWriter& w, http::Request& r) {
  httpapi::writeJSON(w, 200, collectHardwareTelemetry(r.context, true));
}

void HardwareAPI::getHardwareMetrics(http::ResponseWriter& w, http::Request& r) {
  std::optional<hostmetrics::Sample> sample;
  if (deps_.HostMetrics) sample = deps_.HostMetrics->Latest();
  if (!sample) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", "Host metrics are not available yet.");
    return;
  }
  httpapi::writeJSON(w, 200, *sample);
}

std::optional<std::chrono::milliseconds> telemetryIntervalFromRequest(const http::Request& r,
                                                                      std::chrono::milliseconds defaultInterval) {
  const std::string text = r.query().get("intervalMs");
  if (text.empty()) return defaultInterval;
  int64_t ms = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, ms);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (ms < defaultInterval.count() || ms > maxHardwareMetricsInterval.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

errs::Status HardwareAPI::writeHardwareMetricsEvent(http::ResponseWriter& w) {
  if (!deps_.HostMetrics) return {};
  auto sample = deps_.HostMetrics->Latest();
  if (!sample) return {};
  if (auto st = w.write("event: metrics\ndata: " + jsonx::encode(*sample) + "\n\n"); !st) return st;
  return w.flush();
}

void HardwareAPI::streamHardwareMetrics(http::ResponseWriter& w, http::Request& r) {
  auto interval = telemetryIntervalFromRequest(r, hardwareMetricsInterval);
  if (!interval) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "intervalMs must be between the default cadence and one minute.");
    return;
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  w.write_header(200);
  // Headers go out at once, so a client sees the stream open even before the
  // sampler has its first sample.
  if (!w.flush()) return;
  if (!writeHardwareMetricsEvent(w)) return;
  const auto sampleEvery = std::chrono::duration_cast<ctx::Clock::duration>(*interval);
  const auto keepAliveEvery = std::chrono::duration_cast<ctx::Clock::duration>(deps_.KeepAlive);
  auto nextSample = ctx::Clock::now() + sampleEvery;
  auto nextKeepAlive = ctx::Clock::now() + keepAliveEvery;
  for (;;) {
    const auto next = std::min(nextSample, nextKeepAlive);
    if (r.context.wait_until(next)) return;
    const auto now = ctx::Clock::now();
    if (now >= nextSample) {
      if (!writeHardwareMetricsEvent(w)) return;
      // Ticks missed while a write was slow are dropped, as a ticker drops them.
      while (nextSample <= now) nextSample += sampleEvery;
    }
    if (now >= nextKeepAlive) {
      if (!w.write(": keep-alive\n\n") || !w.flush()) return;
      while (nextKeepAlive <= now) nextKeepAlive += keepAliveEvery;
    }
  }
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<HardwareAPI> api) {
  auto h = [&api](void (HardwareAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/hardware/telemetry", "", h(&HardwareAPI::getHardwareTelemetry)},
      {"POST", "/v1/hardware/refresh", "", h(&HardwareAPI::postHardwareRefresh)},
      {"GET", "/v1/hardware/metrics", "", h(&HardwareAPI::getHardwareMetrics)},
      {"GET", "/v1/hardware/metrics/events", "", h(&HardwareAPI::streamHardwareMetrics)},
  };
}

}  // namespace halyx::hardwareapi
