// The service's own update, restart and removal over HTTP. The handlers decide,
// guard and report; the work is handed to the self-updater, the restarter and
// the decommissioner, which start the setup program detached, so a 202 means
// the work was handed over and the service may stop shortly after.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/selfupdate/updater.h"
#include "internal/store/feature_interfaces.h"
#include "internal/store/interfaces.h"
#include "internal/telemetrystore/telemetry_views.h"
#include "internal/timex/timex.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::runtimeadminapi {

class RuntimeUpdater {
 public:
  virtual ~RuntimeUpdater() = default;
  // selfupdate::ErrNotConfigured without a feed.
  virtual std::pair<selfupdate::Status, errs::Error> Check(const ctx::Context& c) = 0;
  // The version being installed; selfupdate::ErrNoUpdate when it runs already.
  virtual errs::Result<std::string> Apply(const ctx::Context& c) = 0;
};

class RuntimeRestarter {
 public:
  virtual ~RuntimeRestarter() = default;
  // selfupdate::ErrRestartNotConfigured without the setup program.
  virtual errs::Status Restart() = 0;
};

class RuntimeDecommissioner {
 public:
  virtual ~RuntimeDecommissioner() = default;
  // selfupdate::ErrDecommissionNotConfigured without the setup program; a
  // refusal of its preflight carries a selfupdate::DecommissionRefusedError.
  virtual errs::Status Decommission(const ctx::Context& c, bool remove_models,
                                    const std::vector<std::string>& credential_refs) = 0;
};

struct RuntimeAdminDeps {
  std::shared_ptr<store::Store> Store;
  // Absent: no gauge source holds a credential.
  std::shared_ptr<telemetrystore::GaugeStore> Gauges;
  // Absent: no tool integration or sign-in holds a credential.
  std::shared_ptr<toolstore::ToolGatewayStore> Tools;
  std::shared_ptr<credentials::Vault> Vault;
  std::shared_ptr<RuntimeUpdater> Updater;
  std::shared_ptr<RuntimeRestarter> Restarter;
  std::shared_ptr<RuntimeDecommissioner> Decommissioner;
  // The safe stop of this machine's model workers before engine files change;
  // absent: nothing runs that would need stopping.
  std::function<errs::Status(const http::Request&)> StopModelsForUpdate;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

class RuntimeAdminAPI {
 public:
  RuntimeAdminAPI(httpapi::Server& server, RuntimeAdminDeps deps);

  void getRuntimeUpdate(http::ResponseWriter& w, http::Request& r);
  void postRuntimeUpdate(http::ResponseWriter& w, http::Request& r);
  void postRuntimeRestart(http::ResponseWriter& w, http::Request& r);
  void postRuntimeDecommission(http::ResponseWriter& w, http::Request& r);

  // Every credential reference the removal erases: the fixed ones and those
  // of providers, gauge sources and the tool gateway, each once, sorted.
  errs::Result<std::vector<std::string>> decommissionCredentialRefs(const ctx::Context& c);

 private:
  // Records the start of a removal; false while another started less than
  // 30 s ago.
  bool beginDecommission();
  void clearDecommission();

  httpapi::Server& server_;
  RuntimeAdminDeps deps_;
  std::shared_ptr<timex::Clock> clock_;
  std::mutex decommissionMu_;
  timex::Time decommissionStartedAt_;
};

// The message shown for a refusal code of the setup program's preflight.
std::string decommissionRefusalMessage(std::string_view code);

// The selfupdate components behind the three seams.
std::shared_ptr<RuntimeUpdater> NewUpdater(std::shared_ptr<selfupdate::Updater> updater);
std::shared_ptr<RuntimeRestarter> NewRestarter(selfupdate::Restarter restarter);
std::shared_ptr<RuntimeDecommissioner> NewDecommissioner(selfupdate::Decommissioner decommissioner);

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RuntimeAdminAPI> api);

}  // namespace halyx::runtimeadminapi
