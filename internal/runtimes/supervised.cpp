#include "internal/runtimes/supervised.h"

#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

domain::Service supervisedMarkState(const domain::Service& service, std::string_view state,
                                    boost::json::object details) {
  domain::Service s = service;
  if (auto descriptor = Find(service.ID)) s = ApplyDescriptorDefaults(s, *descriptor);
  s.State = std::string(state);
  s.Metadata["statusProbe"] = std::move(details);
  return s;
}

}  // namespace

domain::Service markManagedProcessExited(const domain::Service& service) {
  domain::Service s = service;
  s.State = std::string(domain::ServiceStateStopped);
  s.Metadata.erase("pid");
  s.Metadata["managedBy"] = "quav-halyx";
  return supervisedMarkState(s, domain::ServiceStateStopped,
                             {{"kind", "managed_process_exited"}, {"runtimeStatus", "exited"}});
}

domain::Service markManagedRuntimeOwnershipConflict(const domain::Service& probed) {
  domain::Service s = probed;
  s.Metadata.erase("pid");
  return supervisedMarkState(s, domain::ServiceStateUnknown,
                             {{"kind", "managed_runtime_ownership_conflict"}, {"runtimeStatus", "ownership_conflict"}});
}

SupervisedStatusProber::SupervisedStatusProber(std::shared_ptr<ServiceStatusProber> delegate,
                                               std::shared_ptr<RuntimeProcessSnapshotter> processes)
    : delegate_(std::move(delegate)), processes_(std::move(processes)) {}

std::shared_ptr<SupervisedStatusProber> NewSupervisedStatusProber(
    std::shared_ptr<ServiceStatusProber> delegate, std::shared_ptr<RuntimeProcessSnapshotter> processes) {
  return std::make_shared<SupervisedStatusProber>(std::move(delegate), std::move(processes));
}

RuntimeProcessOwnership SupervisedStatusProber::processOwnership(std::string_view service_id) const {
  if (!processes_) return std::string(RuntimeProcessOwnershipUnknown);
  std::string_view wanted = textfmt::trim_space(service_id);
  auto [snapshot, ok] = processes_->RuntimeProcessSnapshot(service_id);
  if (ok && textfmt::trim_space(snapshot.ServiceID) == wanted) {
    if (snapshot.State == RuntimeProcessExited) return std::string(RuntimeProcessExited);
    if (snapshot.State == "running") return std::string(RuntimeProcessOwned);
  }
  if (auto* owner = dynamic_cast<RuntimeProcessOwnershipSnapshotter*>(processes_.get())) {
    auto answer = owner->RuntimeProcessOwnership(service_id);
    if (answer == RuntimeProcessOwned || answer == RuntimeProcessExited || answer == RuntimeProcessUnowned ||
        answer == RuntimeProcessOwnershipUnknown) {
      return answer;
    }
  }
  return std::string(RuntimeProcessOwnershipUnknown);
}

domain::Service SupervisedStatusProber::ProbeService(const ctx::Context& c, const domain::Service& service) {
  auto ownership = processOwnership(service.ID);
  if (ownership == RuntimeProcessExited) return markManagedProcessExited(service);
  if (!delegate_) return service;
  domain::Service probed = delegate_->ProbeService(c, service);
  if (ownership == RuntimeProcessUnowned && probed.State == domain::ServiceStateRunning) {
    auto install = RuntimeInstallStateFromMetadata(probed.Metadata);
    if (install && install->Strategy == InstallStrategyManaged) return markManagedRuntimeOwnershipConflict(probed);
  }
  return probed;
}

std::vector<domain::Service> SupervisedStatusProber::ProbeServices(const ctx::Context& c,
                                                                   const std::vector<domain::Service>& services) {
  return probeServices(*this, c, services);
}

}  // namespace halyx::runtimes
