#include "internal/runtimes/reconcile.h"

#include "internal/actionjobs/audit.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

std::optional<ReconcileCandidate> serviceStartReconcileCandidate(const domain::Service& service) {
  if (service.State != domain::ServiceStateRunning || !service.Enabled) return std::nullopt;
  auto descriptor = Find(service.ID);
  if (!descriptor || !descriptor->Managed || descriptor->Executable.empty()) return std::nullopt;
  if (!DescriptorSupportsGOOS(*descriptor, runtimeHostGOOS)) return std::nullopt;
  if (!RuntimeInstallStateFromMetadata(service.Metadata)) return std::nullopt;
  ReconcileCandidate out;
  out.Service = ApplyDescriptorDefaults(service, *descriptor);
  out.Port = PortFromBaseURL(out.Service.BaseURL).value_or(descriptor->DefaultPort);
  return out;
}

domain::Job serviceStartReconcileJob(int64_t port, const domain::Service& service) {
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = "runtime.start";
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = {{"serviceId", service.ID}, {"action", "start"}, {"restored", true}};
  if (port > 0) job.Metadata["port"] = port;
  return job;
}

errs::Result<domain::RuntimeTuningSettings> storedRuntimeTuning(const ctx::Context& c, RuntimeTuningReader& store) {
  auto row = store.GetSettingsOverride(c);
  if (!row) return errs::fail(row.error());
  if (!*row) return domain::RuntimeTuningSettings{};
  return (*row)->RuntimeTuning;
}

errs::Result<int> ReconcileRunningServices(const ctx::Context& c, std::shared_ptr<RecoveryStore> store,
                                           std::shared_ptr<ActionStarter> starter,
                                           std::vector<std::shared_ptr<ServiceStatusProber>> probers) {
  if (!store) return errs::fail("service store is nil");
  if (!starter) return errs::fail("runtime action starter is nil");
  auto services = store->ListServices(c);
  if (!services) return errs::fail(services.error());
  auto tuning = storedRuntimeTuning(c, *store);
  if (!tuning) return errs::fail(tuning.error());
  std::shared_ptr<ServiceStatusProber> prober = probers.empty() ? nullptr : probers.front();
  auto* adopter = dynamic_cast<ManagedRuntimeAdopter*>(starter.get());

  int count = 0;
  for (const auto& service : *services) {
    auto candidate = serviceStartReconcileCandidate(service);
    if (!candidate) continue;
    if (prober && adopter) {
      auto probed = prober->ProbeService(c, candidate->Service);
      if (probed.State == domain::ServiceStateRunning && adopter->CanAdoptManagedRuntime(candidate->Service)) {
        continue;
      }
    }
    auto job = serviceStartReconcileJob(candidate->Port, candidate->Service);
    if (auto st = store->PutJob(c, job); !st) {
      return errs::fail(errs::errorf("queue runtime service restore for {}: {}", textfmt::quote(service.ID),
                                     st.error()));
    }
    ActionRequest request;
    request.Job = job;
    request.Service = candidate->Service;
    request.Action = "start";
    request.Port = candidate->Port;
    request.RuntimeTuning = *tuning;
    starter->Start(std::move(request));
    logging::info("queued managed runtime restore", {{"serviceId", service.ID}, {"port", candidate->Port}});
    ++count;
  }
  return count;
}

}  // namespace halyx::runtimes
