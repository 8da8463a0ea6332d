// The installed-version inventory and the service views of the control
// routes: runtime installation's inventory of version directories and the
// diagnostics and public metadata of a service record, behind the narrow
// views the control API asks for.
#include "internal/app/root.h"
#include "internal/runtimes/managed_inventory.h"
#include "internal/servicediagnostics/servicediagnostics.h"

namespace halyx::app {

namespace control_views_detail {

class managedRuntimeInventory : public controlapi::RuntimeInventory {
 public:
  errs::Result<std::vector<controlapi::ManagedRuntimeVersion>> ListManagedRuntimeVersionsForRuntime(
      const std::string& runtime_dir, std::string_view id) override {
    return runtimes::ListManagedRuntimeVersionsForRuntime(runtime_dir, id);
  }
};

class serviceViews : public controlapi::ServiceViews {
 public:
  boost::json::object Build(const std::vector<controlapi::ManagedRuntimeVersion>& versions,
                            const domain::Service& service) override {
    return servicediagnostics::ToJSON(servicediagnostics::Build(service, versions));
  }
  std::optional<boost::json::object> PublicServiceMetadata(const domain::Service& service) override {
    return servicediagnostics::PublicServiceMetadata(service);
  }
};

}  // namespace control_views_detail

std::shared_ptr<controlapi::RuntimeInventory> managedRuntimeInventory() {
  return std::make_shared<control_views_detail::managedRuntimeInventory>();
}

std::shared_ptr<controlapi::ServiceViews> serviceDiagnosticsViews() {
  return std::make_shared<control_views_detail::serviceViews>();
}

}  // namespace halyx::app
