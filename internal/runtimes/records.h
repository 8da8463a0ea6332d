// Rules the whole of runtime supervision shares: which port a runtime uses,
// where a managed install's executable lies, and the running and stopped
// forms of a runtime's service record. Every form works on copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/catalog.h"
#include "internal/timex/timex.h"

namespace halyx::runtimes {

// A requested port above 0, else the base URL's explicit port, else the
// descriptor's default port (which may be 0).
int64_t managedPort(const domain::Service& service, const Descriptor& descriptor, int64_t requested);
// The explicit port of a base URL, 1 to 65535; nullopt otherwise.
std::optional<int64_t> PortFromBaseURL(std::string_view raw);

// One path segment, trimmed: "must be set" or "must be a single path segment".
errs::Result<std::string> cleanManagedRuntimePathSegment(std::string_view raw);
// runtimeDir/<service id>/<version>/<executable path>.
errs::Result<std::string> managedRuntimeExecutablePath(std::string_view runtime_dir, std::string_view service_id,
                                                       std::string_view runtime_version,
                                                       std::string_view executable_path);

// Running, at baseURL, managed, marked, with "pid".
domain::Service runningService(const domain::Service& service, std::string_view base_url, int64_t pid);
// With "runtimeStartedAt" set to the time.
domain::Service markRuntimeStarted(const domain::Service& service, timex::Time started_at);
// With the previous record's "runtimeStartedAt", when it has one.
domain::Service preserveRuntimeStartedAt(const domain::Service& service, const domain::Service& previous);
// Stopped, without "pid", marked.
domain::Service StoppedService(const domain::Service& service);
// Still "running" (so the next start of the service brings it back), without
// "pid", marked: the record saved for a runtime stopped by a shutdown.
domain::Service ShutdownStoppedRunningService(const domain::Service& service);

// A whole number from a metadata map: a signed integer, or a floating-point
// number with no fractional part (the form numbers take after a JSON round trip).
std::optional<int64_t> metadataInt(const boost::json::object& metadata, std::string_view key);
// A text from a metadata map (or any JSON object); "" when the key is absent
// or holds anything but a string.
std::string metadataText(const boost::json::object& metadata, std::string_view key);

}  // namespace halyx::runtimes
