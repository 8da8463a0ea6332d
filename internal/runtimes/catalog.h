// The runtime catalogue as runtime supervision uses it: the operations that
// combine a stored service record with its entry, the platform tests, and the
// environment handed to every child process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"
#include "internal/runtimecatalog/runtimecatalog.h"

namespace halyx::runtimes {

// The catalogue table itself lives in its own package (the release readers
// share it); runtime supervision names its parts as its own.
using runtimecatalog::Descriptor;
using runtimecatalog::Descriptors;
using runtimecatalog::DescriptorSupportsGOOS;
using runtimecatalog::Find;
using runtimecatalog::HalyxCLIProxyPort;
using runtimecatalog::HalyxClusterPort;
using runtimecatalog::HalyxClusterRingPort;
using runtimecatalog::HalyxClusterSlotBase;
using runtimecatalog::HalyxClusterSlots;
using runtimecatalog::HalyxDiffusionPort;
using runtimecatalog::HalyxFoundationModelsPort;
using runtimecatalog::HalyxLlamaCppPort;
using runtimecatalog::HalyxMLXPort;
using runtimecatalog::HalyxOllamaPort;
using runtimecatalog::HalyxSearchEnginePort;
using runtimecatalog::runtimeHostGOARCH;
using runtimecatalog::runtimeHostGOOS;

// The metadata mark of a runtime this service started, adopted, installed or stopped.
inline constexpr std::string_view ManagedByHalyx = "quav-halyx";

// A fresh record for an entry that has no stored record.
domain::Service ServiceForDescriptor(const Descriptor& descriptor);
// The record with its gaps filled from the entry.
domain::Service ApplyDescriptorDefaults(const domain::Service& service, const Descriptor& descriptor);
// The public service list: the catalogue runtimes in table order, then the
// other stored records sorted by id.
std::vector<domain::Service> MergeServices(const std::vector<domain::Service>& stored);
// Every stored record belongs to the public list.
bool IsPublicService(const domain::Service& service);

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
