// Supervised status: the executor knows which runtime processes it started or
// adopted, which an HTTP status probe cannot tell. Read-only views of the
// executor's process table, and the outermost status prober that combines the
// table's answer with the HTTP probe: an exited managed process is "stopped"
// without a request, and a runtime installed by this service that answers on
// its port while the executor owns no process for it is an ownership conflict.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtimes/probe.h"

namespace halyx::runtimes {

struct RuntimeProcessSnapshot {
  std::string ServiceID;
  // "running" or "exited".
  std::string State;
};

// "owned", "exited", "unowned" or "unknown" (no answer: no executor, a blank
// id, or the table was busy).
using RuntimeProcessOwnership = std::string;
inline constexpr std::string_view RuntimeProcessOwned = "owned";
inline constexpr std::string_view RuntimeProcessExited = "exited";
inline constexpr std::string_view RuntimeProcessUnowned = "unowned";
inline constexpr std::string_view RuntimeProcessOwnershipUnknown = "unknown";

class RuntimeProcessSnapshotter {
 public:
  virtual ~RuntimeProcessSnapshotter() = default;
  // Never waits for the table: false when it is busy or lacks the service.
  virtual std::pair<runtimes::RuntimeProcessSnapshot, bool> RuntimeProcessSnapshot(std::string_view service_id) = 0;
};

class RuntimeProcessOwnershipSnapshotter {
 public:
  virtual ~RuntimeProcessOwnershipSnapshotter() = default;
  virtual runtimes::RuntimeProcessOwnership RuntimeProcessOwnership(std::string_view service_id) = 0;
};

class RuntimeProcessIDResolver {
 public:
  virtual ~RuntimeProcessIDResolver() = default;
  // The id of a live process; 0, false otherwise or when the table is busy.
  virtual std::pair<int, bool> RuntimeProcessID(std::string_view service_id) = 0;
};

// A runtime's recent output, for views of a starting or failing engine.
class RuntimeOutputReader {
 public:
  virtual ~RuntimeOutputReader() = default;
  virtual std::pair<uint64_t, bool> RuntimeOutputCursor(std::string_view service_id) = 0;
  virtual std::pair<std::string, bool> RuntimeOutputSince(std::string_view service_id, uint64_t cursor) = 0;
};

class SupervisedStatusProber : public ServiceStatusProber {
 public:
  SupervisedStatusProber(std::shared_ptr<ServiceStatusProber> delegate,
                         std::shared_ptr<RuntimeProcessSnapshotter> processes);

  domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) override;
  std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                             const std::vector<domain::Service>& services) override;

  RuntimeProcessOwnership processOwnership(std::string_view service_id) const;

 private:
  std::shared_ptr<ServiceStatusProber> delegate_;
  std::shared_ptr<RuntimeProcessSnapshotter> processes_;
};

std::shared_ptr<SupervisedStatusProber> NewSupervisedStatusProber(
    std::shared_ptr<ServiceStatusProber> delegate, std::shared_ptr<RuntimeProcessSnapshotter> processes);

// The record of a runtime whose managed process has exited: "stopped", no pid.
domain::Service markManagedProcessExited(const domain::Service& service);
// The record of a runtime whose port answers for a process the executor does
// not own: "unknown", no pid.
domain::Service markManagedRuntimeOwnershipConflict(const domain::Service& probed);

}  // namespace halyx::runtimes
