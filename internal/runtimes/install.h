// The two simplest runtime installers: one that installs a runtime by finding
// its executable on the search path, and one that refuses every install.
#pragma once

#include <memory>

#include "internal/runtimes/install_state.h"
#include "internal/runtimes/process.h"

namespace halyx::runtimes {

class PathRuntimeInstaller : public RuntimeInstaller {
 public:
  explicit PathRuntimeInstaller(std::shared_ptr<ExecutableLooker> commands) : commands_(std::move(commands)) {}
  ActionResult Install(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                       const InstallOptions& options) override;

 private:
  std::shared_ptr<ExecutableLooker> commands_;
};

std::shared_ptr<PathRuntimeInstaller> NewPathRuntimeInstaller(std::shared_ptr<ExecutableLooker> commands);

// The installer of the "disabled" install policy.
class DisabledRuntimeInstaller : public RuntimeInstaller {
 public:
  ActionResult Install(const ctx::Context& c, const domain::Service& service, const ServiceAction& action,
                       const InstallOptions& options) override;
};

// The record of a path install: defaults applied, "stopped" for an empty or
// unknown state, a base URL for the given (or default) port, managed, marked,
// with the path install state.
domain::Service installedService(const domain::Service& service, const Descriptor& descriptor,
                                 const ServiceAction& action, const InstallOptions& options, timex::Time now);
boost::json::object installActionDetails(const domain::Service& service, const Descriptor& descriptor,
                                         const ServiceAction& action);

}  // namespace halyx::runtimes
