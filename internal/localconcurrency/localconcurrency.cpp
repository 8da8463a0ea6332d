#include "internal/localconcurrency/localconcurrency.h"

#include <algorithm>

namespace halyx::localconcurrency {

namespace {
constexpr uint64_t gib = 1073741824;
}

Host DetectHost(const ctx::Context& c, const SnapshotFunc& collect) {
  hostinfo::Snapshot snapshot = collect ? collect(c) : hostinfo::Snapshot{};
  if (snapshot.Host.OS == "darwin" && snapshot.Host.Arch == "arm64") {
    uint64_t total = snapshot.Host.TotalMemoryBytes > 0 ? static_cast<uint64_t>(snapshot.Host.TotalMemoryBytes) : 0;
    auto [ceiling, source] = hostinfo::WiredGPUCeilingBytes(total);
    if (ceiling == 0) return Host{0, std::string(SourceUnknown), total};
    if (source == hostinfo::CeilingWiredLimit || source == hostinfo::CeilingMacOSGPULimit) {
      return Host{ceiling, std::string(SourceWiredLimit), total};
    }
    return Host{ceiling, std::string(SourceUnifiedMemory), total};
  }
  uint64_t largest = 0;
  for (const auto& d : snapshot.Devices) {
    if (d.Integrated || d.MemoryKind == "unified" || d.MemoryTotalBytes <= 0) continue;
    largest = std::max(largest, static_cast<uint64_t>(d.MemoryTotalBytes));
  }
  if (largest == 0) return Host{0, std::string(SourceUnknown), 0};
  return Host{largest, std::string(SourceDiscreteGPU), 0};
}

int64_t MLXSlots(const Host& host) {
  if (host.GPUMemoryBytes >= 96 * gib) return 32;
  if (host.GPUMemoryBytes >= 48 * gib) return 16;
  if (host.GPUMemoryBytes >= 20 * gib) return 8;
  return 4;
}

int64_t OllamaSlots(const Host& host) {
  if (host.Source == SourceUnknown) return 1;
  if (host.GPUMemoryBytes >= 64 * gib) return 4;
  if (host.GPUMemoryBytes >= 24 * gib) return 2;
  return 1;
}

int64_t LlamaCppSlots(const Host& host) {
  if (host.Source == SourceUnknown) return 1;
  if (host.GPUMemoryBytes >= 24 * gib) return 4;
  if (host.GPUMemoryBytes >= 8 * gib) return 2;
  return 1;
}

Auto Resolve(const Host& host) { return Auto{host, MLXSlots(host), OllamaSlots(host), LlamaCppSlots(host)}; }

int64_t Effective(std::string_view kind, const Auto& automatic, const domain::RuntimeTuningSettings& tuning) {
  auto pick = [](int64_t tuned, int64_t chosen) -> int64_t {
    if (tuned > 0) return tuned;
    if (chosen > 0) return chosen;
    return 1;
  };
  if (kind == "mlx") return pick(tuning.MLX.ParallelRequests, automatic.MLX);
  if (kind == "ollama") return pick(tuning.Ollama.ParallelRequests, automatic.Ollama);
  if (kind == "llamacpp") return pick(tuning.LlamaCpp.ParallelRequests, automatic.LlamaCpp);
  if (kind == "cluster") return tuning.MLX.ParallelRequests > 0 ? tuning.MLX.ParallelRequests : ClusterSlots;
  return 1;
}

Detector::Detector(SnapshotFunc collect, std::shared_ptr<timex::Clock> clock)
    : collect_(std::move(collect)), now_(clock ? std::move(clock) : timex::system_clock()) {}

Auto Detector::Auto(const ctx::Context& c) {
  std::lock_guard lock(mu_);
  if (at_.is_zero() || now_->now() - at_ >= hostCacheTTL) {
    host_ = DetectHost(c, collect_);
    at_ = now_->now();
  }
  return Resolve(host_);
}

std::shared_ptr<Detector> NewDetector(SnapshotFunc collect, std::shared_ptr<timex::Clock> clock) {
  return std::make_shared<Detector>(std::move(collect), std::move(clock));
}

Detector& Default() {
  static Detector* detector = new Detector(hostinfo::Collect, timex::system_clock());  // lives for the process
  return *detector;
}

}  // namespace halyx::localconcurrency
