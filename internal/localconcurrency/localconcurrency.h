// Default parallel-request counts ("slots") of the local runtimes, from the
// GPU memory of the machine: more memory, more slots. The runtime tuning
// settings win where they set a number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/timex/timex.h"

namespace halyx::localconcurrency {

// Where the GPU memory figure came from.
using Source = std::string;
inline constexpr std::string_view SourceWiredLimit = "wired_limit";
inline constexpr std::string_view SourceUnifiedMemory = "unified_memory";
inline constexpr std::string_view SourceDiscreteGPU = "discrete_gpu";
inline constexpr std::string_view SourceUnknown = "unknown";

struct Host {
  uint64_t GPUMemoryBytes = 0;
  localconcurrency::Source Source = std::string(SourceUnknown);
  // Known only on macOS on Apple silicon; 0 elsewhere.
  uint64_t TotalMemoryBytes = 0;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Auto {
  localconcurrency::Host Host;
  int64_t MLX = 0;
  int64_t Ollama = 0;
  int64_t LlamaCpp = 0;
  friend bool operator==(const Auto&, const Auto&) = default;
};

inline constexpr int64_t ClusterSlots = 8;
inline constexpr std::chrono::minutes hostCacheTTL{10};

using SnapshotFunc = std::function<hostinfo::Snapshot(const ctx::Context&)>;

// One detection from a snapshot.
Host DetectHost(const ctx::Context& c, const SnapshotFunc& collect);
int64_t MLXSlots(const Host& host);
int64_t OllamaSlots(const Host& host);
int64_t LlamaCppSlots(const Host& host);
Auto Resolve(const Host& host);
// The slot count of a runtime kind ("mlx", "ollama", "llamacpp", "cluster").
int64_t Effective(std::string_view kind, const Auto& automatic, const domain::RuntimeTuningSettings& tuning);

// Keeps the detected host for 10 minutes; detections are serialised, so
// callers that arrive during one wait for it and reuse its result.
class Detector {
 public:
  Detector(SnapshotFunc collect, std::shared_ptr<timex::Clock> clock);
  localconcurrency::Auto Auto(const ctx::Context& c);

 private:
  std::mutex mu_;
  SnapshotFunc collect_;
  std::shared_ptr<timex::Clock> now_;
  localconcurrency::Host host_;
  timex::Time at_;
};

std::shared_ptr<Detector> NewDetector(SnapshotFunc collect, std::shared_ptr<timex::Clock> clock = nullptr);

// The process's shared detector over a full hardware collection with
// positional ids and the wall clock.
Detector& Default();

}  // namespace halyx::localconcurrency
