// The access routes as the service assembles them.
#include "internal/accessapi/access_api.h"
#include "internal/app/root.h"
#include "internal/fileio/fileio.h"
#include "internal/fleetgrant/fleetgrant.h"
#include "internal/modelsapi/models_api.h"
#include "internal/runtimes/catalog.h"

namespace halyx::app {

std::shared_ptr<accessapi::AccessAPI> buildAccessAPI(httpapi::Server& server,
                                                     const std::shared_ptr<controlapi::ControlAPI>& control,
                                                     const std::shared_ptr<modelsapi::ModelsAPI>& models,
                                                     std::shared_ptr<actionjobs::Queue> queue,
                                                     const config::Config& cfg) {
  accessapi::AccessDeps deps;
  // Fleet membership: the connector state the desktop application writes,
  // read anew at every use; spent account grants are kept beside the database.
  deps.Identity = fleetgrant::connectorStateIdentity(
      fleetgrant::connectorStatePath(cfg.ConnectorStatePath, cfg.DatabasePath));
  deps.SpentAccountGrantsPath = fileio::parent_dir(cfg.DatabasePath) + "/app-account-grants.json";
  deps.AccountsRuntimePort = [](std::string_view id) -> std::optional<int64_t> {
    auto d = runtimes::Find(id);
    if (!d || !d->Accounts) return std::nullopt;
    return d->DefaultPort;
  };
  std::weak_ptr<controlapi::ControlAPI> weak_control = control;
  deps.ServiceByID = [weak_control, st = server.store()](const ctx::Context& c, std::string_view id)
      -> errs::Result<std::optional<domain::Service>> {
    if (auto ctl = weak_control.lock()) return ctl->serviceByID(c, id);
    return st->FindService(c, id);
  };
  deps.Status = control->deps().Status;
  deps.ActionQueue = std::move(queue);
  // Account changes are followed by a model sync only where the models API
  // runs model actions.
  if (auto runner = models->deps().Runner) {
    deps.StartModelSync = [runner](const domain::Job& job, const domain::Service& service) {
      modelsapi::ModelActionRequest start;
      start.Job = job;
      start.Service = service;
      start.Action = "sync";
      runner->Start(start);
    };
  }
  return std::make_shared<accessapi::AccessAPI>(server, std::move(deps));
}

}  // namespace halyx::app
