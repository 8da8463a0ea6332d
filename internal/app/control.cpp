// The control routes as the service assembles them: the runtime catalogue,
// status probes and action starts of runtime supervision and the provider
// checker, each behind the narrow view the control API asks for.
#include "internal/app/root.h"
#include "internal/providerchecks/checker.h"
#include "internal/runtimes/catalog.h"
#include "internal/version/version.h"

namespace halyx::app {

namespace {

controlapi::RuntimeDescriptor controlDescriptorOf(const runtimes::Descriptor& d) {
  controlapi::RuntimeDescriptor out;
  out.ID = d.ID;
  out.Name = d.Name;
  out.Kind = d.Kind;
  out.Managed = d.Managed;
  out.Executable = d.Executable;
  out.DefaultPort = d.DefaultPort;
  out.Metadata = d.Metadata;
  out.Cluster = d.Cluster;
  return out;
}

class runtimeCatalogue : public controlapi::RuntimeCatalogue {
 public:
  std::vector<controlapi::RuntimeDescriptor> Descriptors() const override {
    std::vector<controlapi::RuntimeDescriptor> out;
    for (const auto& d : runtimes::Descriptors()) out.push_back(controlDescriptorOf(d));
    return out;
  }
  std::optional<controlapi::RuntimeDescriptor> Find(std::string_view id) const override {
    auto d = runtimes::Find(id);
    if (!d) return std::nullopt;
    return controlDescriptorOf(*d);
  }
};

class runtimeStatusProber : public controlapi::ServiceStatusProber {
 public:
  explicit runtimeStatusProber(std::shared_ptr<runtimes::ServiceStatusProber> probe) : probe_(std::move(probe)) {}
  domain::Service ProbeService(const ctx::Context& c, const domain::Service& service) override {
    return probe_->ProbeService(c, service);
  }
  std::vector<domain::Service> ProbeServices(const ctx::Context& c,
                                             const std::vector<domain::Service>& services) override {
    return probe_->ProbeServices(c, services);
  }

 private:
  std::shared_ptr<runtimes::ServiceStatusProber> probe_;
};

class providerChecker : public controlapi::ProviderChecker {
 public:
  explicit providerChecker(std::shared_ptr<providerchecks::Checker> checker) : checker_(std::move(checker)) {}
  controlapi::ProviderCheckReply Check(const ctx::Context& c, const domain::Provider& provider, bool credential_present,
                                    const credentials::Secret& secret) override {
    return checker_->Check(c, provider, credential_present, secret);
  }

 private:
  std::shared_ptr<providerchecks::Checker> checker_;
};

// The control API's view of the runtime update checker.
class runtimeUpdates : public controlapi::RuntimeUpdateChecker {
 public:
  explicit runtimeUpdates(std::shared_ptr<runtimeinstall::DefaultRuntimeUpdateChecker> checker)
      : checker_(std::move(checker)) {}
  errs::Result<boost::json::object> Check(const ctx::Context& c, const domain::Service& service) override {
    return checker_->Check(c, service).to_json();
  }
  bool OffersClearCache() const override { return true; }
  void ClearCache() override { checker_->ClearCache(); }

 private:
  std::shared_ptr<runtimeinstall::DefaultRuntimeUpdateChecker> checker_;
};

}  // namespace

controlapi::ControlDeps controlDeps(const ControlWiring& w) {
  controlapi::ControlDeps deps;
  deps.Store = w.State;
  deps.Vault = w.Vault;
  deps.Jobs = w.Jobs;
  deps.ActionQueue = w.ActionQueue;
  deps.Catalogue = std::make_shared<runtimeCatalogue>();
  if (w.Runtimes.Status) deps.Status = std::make_shared<runtimeStatusProber>(w.Runtimes.Status);
  deps.Runtime = w.Runtimes.Starter;
  // The checker sends through its own client, which never follows a redirect:
  // a redirect is itself the answer.
  deps.Checker = std::make_shared<providerChecker>(providerchecks::New());
  deps.MemberHTTP = controlapi::NewHTTPMemberClient();
  deps.Inventory = managedRuntimeInventory();
  if (w.RuntimeUpdates) deps.RuntimeUpdates = std::make_shared<runtimeUpdates>(w.RuntimeUpdates);
  deps.Views = serviceDiagnosticsViews();
  deps.ProviderState = w.ProviderState;
  deps.RuntimeDir = w.RuntimeDir;
  deps.Version = std::string(version::Version());
  return deps;
}

}  // namespace halyx::app
