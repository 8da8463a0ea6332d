// The runtime catalogue: the fixed table of the local runtimes this service
// knows, the operations that combine a stored service record with its entry,
// the platform tests, and the environment handed to every child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"

namespace halyx::runtimes {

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

// The metadata mark of a runtime this service started, adopted, installed or stopped.
inline constexpr std::string_view ManagedByHalyx = "quav-halyx";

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

// A fresh record for an entry that has no stored record.
domain::Service ServiceForDescriptor(const Descriptor& descriptor);
// The record with its gaps filled from the entry.
domain::Service ApplyDescriptorDefaults(const domain::Service& service, const Descriptor& descriptor);
// The public service list: the catalogue runtimes in table order, then the
// other stored records sorted by id.
std::vector<domain::Service> MergeServices(const std::vector<domain::Service>& stored);
// Every stored record belongs to the public list.
bool IsPublicService(const domain::Service& service);

bool DescriptorSupportsGOOS(const Descriptor& descriptor, std::string_view os);
std::vector<std::string> PlatformsForKind(std::string_view kind);
bool ServiceSupportsGOOS(const domain::Service& service, std::string_view os);
bool ServiceSupportsHost(const domain::Service& service);
std::vector<std::string> ServicePlatformRequirement(const domain::Service& service);

// "http://127.0.0.1:<port>", no path.
std::string BaseURLForPort(int64_t port);

// The service's own environment without its credential variables: the base
// environment of every child process.
std::vector<std::string> childEnviron();
std::vector<std::string> withoutHalyxCredentials(const std::vector<std::string>& environ);
bool halyxCredentialName(std::string_view name);

}  // namespace halyx::runtimes
