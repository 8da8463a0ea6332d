// The runtime catalogue: the fixed table of the local runtimes this service
// knows, and the host's operating system and architecture that the platform
// rules read. It holds data only, so the release readers that the desktop
// application shares can look runtimes up without the service around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"

namespace halyx::runtimecatalog {

// Loopback TCP ports of the runtimes and of the cluster slots.
inline constexpr int64_t HalyxOllamaPort = 39434;
inline constexpr int64_t HalyxLlamaCppPort = 39454;
inline constexpr int64_t HalyxMLXPort = 39473;
inline constexpr int64_t HalyxCLIProxyPort = 39490;
inline constexpr int64_t HalyxClusterPort = 39491;
inline constexpr int64_t HalyxClusterRingPort = 39492;
inline constexpr int64_t HalyxFoundationModelsPort = 39493;
inline constexpr int64_t HalyxDiffusionPort = 39494;
inline constexpr int64_t HalyxSearchEnginePort = 39495;
inline constexpr int64_t HalyxClusterSlotBase = 39500;
inline constexpr int64_t HalyxClusterSlots = 8;

// One catalogue entry.
struct Descriptor {
  std::string ID;
  std::string Name;
  domain::ProviderKind Kind;
  // The service supervises a process for this runtime.
  bool Managed = false;
  // File name of the runtime's program; empty: no process.
  std::string Executable;
  int64_t DefaultPort = 0;
  // Path of the health endpoint; empty: none.
  std::string StatusPath;
  // True: the status path replaces the base URL's path; false: it is appended.
  bool StatusPathFromRoot = false;
  // Least time the start-up readiness wait grants; zero: the waiter's default.
  std::chrono::nanoseconds StartupTimeout{0};
  // Operating systems the runtime exists on; empty: every system.
  std::vector<std::string> Platforms;
  // Default metadata merged under a record's own; empty in every row.
  boost::json::object Metadata;
  bool Accounts = false;
  bool Cluster = false;
  bool BackendVariants = false;
  bool Arm64DarwinOnly = false;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// The host's operating system ("linux", "darwin", "windows") and processor
// architecture ("amd64", "arm64"). Every host test reads these; they are set
// once, before any call (tests set them to try other hosts).
extern std::string runtimeHostGOOS;
extern std::string runtimeHostGOARCH;

// A copy of the whole catalogue in table order.
std::vector<Descriptor> Descriptors();
// The entry whose id equals id byte for byte; a copy.
std::optional<Descriptor> Find(std::string_view id);
// The entry lists no platforms, or lists os exactly.
bool DescriptorSupportsGOOS(const Descriptor& descriptor, std::string_view os);

}  // namespace halyx::runtimecatalog
