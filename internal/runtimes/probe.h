// Runtime status probes: a probe takes a runtime's service record and returns
// a copy with its observed state ("running", "stopped" or "unknown") and two
// diagnostic entries in its metadata: whether the executable is present
// ("executableProbe") and what the runtime's health endpoint answered
// ("statusProbe"). A probe never fails, never changes a runtime and never
// stores anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/httpclient/client.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/oneshot.h"
#include "internal/runtimes/process.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::runtimes {

// The deadline of one status request.
inline constexpr std::chrono::milliseconds defaultProbeTimeout{500};
// The largest status body parsed for details.
inline constexpr size_t maxProbeBodyBytes = 262'144;
// The most probes one list probe runs at once.
inline constexpr size_t maxParallelProbes = 8;

class ServiceStatusProber {
 public:
  virtual ~ServiceStatusProber() = default;
  virtual domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) = 0;
  // Same length and order as the input.
  virtual std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                                     const std::vector<domain::Service>& services) = 0;
};

// Probes a list with up to maxParallelProbes probes at once; results keep the input order.
std::vector<domain::Service> probeServices(ServiceStatusProber& prober, const ctx::Context& c,
                                           const std::vector<domain::Service>& services);

struct StatusProberOptions {
  // Root of managed runtime installs; trimmed.
  std::string RuntimeDir;
  // Probe runtimes with no recorded install as if found on the search path.
  bool AllowUninstalledRuntime = false;
};

// The prober that does the work: an executable check and one HTTP request to
// the runtime's health endpoint.
class StatusProber : public ServiceStatusProber {
 public:
  // A null client becomes a plain HTTP client; a null looker the OS starter.
  StatusProber(std::shared_ptr<httpclient::Doer> client, StatusProberOptions options,
               std::shared_ptr<ExecutableLooker> executables = nullptr);

  domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) override;
  std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                             const std::vector<domain::Service>& services) override;

  // The executable check alone, on a copy with the catalogue defaults applied.
  domain::Service probeExecutable(const domain::Service& service, const Descriptor& descriptor) const;

 private:
  std::shared_ptr<httpclient::Doer> client_;
  std::shared_ptr<ExecutableLooker> executables_;
  std::chrono::nanoseconds timeout_ = defaultProbeTimeout;
  std::string runtimeDir_;
  bool allowUninstalledRuntime_ = false;
};

std::shared_ptr<StatusProber> NewStatusProberWithOptions(std::shared_ptr<httpclient::Doer> client,
                                                         StatusProberOptions options,
                                                         std::shared_ptr<ExecutableLooker> executables = nullptr);

// Concurrent probes of identical records share one probe of the delegate; each
// caller gets its own copy of the result. The shared probe is not cancelled by
// any one caller: a caller whose context ends gets its input back.
class CoalescingStatusProber : public ServiceStatusProber {
 public:
  explicit CoalescingStatusProber(std::shared_ptr<ServiceStatusProber> delegate);

  domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) override;
  std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                             const std::vector<domain::Service>& services) override;

 private:
  struct Entry {
    OneShot done;
    domain::Service result;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Entry>> inFlight;
  };
  std::shared_ptr<ServiceStatusProber> delegate_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  taskgroup::Group probes_;
};

// The coalescing key: SHA-256 of the record's JSON with a trimmed base URL.
std::string coalescedStatusProbeKey(const domain::Service& service);

// The status URL of a base URL and a descriptor's status path.
errs::Result<std::string> statusProbeURL(std::string_view base_url, const Descriptor& descriptor);

// Whether a send error means the runtime cannot be reached (deadline,
// cancellation or a network failure).
bool isConnectionUnavailable(const errs::Error& err);

}  // namespace halyx::runtimes
