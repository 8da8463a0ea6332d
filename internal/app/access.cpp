// The access routes as the service assembles them.
#include "internal/accessapi/access_api.h"
#include "internal/app/root.h"
#include "internal/fileio/fileio.h"
#include "internal/fleetgrant/fleetgrant.h"
#include "internal/modelsapi/models_api.h"
#include "internal/runtimes/catalog.h"
#include "internal/managedsettings/managedsettings.h"
#include "internal/mcpapi/subscriptions.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolsigninapi/broker.h"

namespace halyx::app {

namespace {

// The tool gateway as the token routes see it: sign-ins in the tool records
// and their secrets in the vault, the manager's caches and local sessions.
// Changed keys wake the clients' tool-list streams and a rotated or deleted
// key ends its own streams and its sign-in flows.
class gatewayTools final : public accessapi::ToolGateway {
 public:
  gatewayTools(std::shared_ptr<toolstore::ToolGatewayStore> store, std::shared_ptr<credentials::Vault> vault,
               std::shared_ptr<toolgateway::Manager> manager,
               std::shared_ptr<mcpapi::ToolListSubscribers> subscribers,
               std::function<std::vector<domain::ToolProfile>()> managed_profiles,
               std::shared_ptr<toolsigninapi::Broker> sign_ins)
      : store_(std::move(store)),
        vault_(std::move(vault)),
        manager_(std::move(manager)),
        subscribers_(std::move(subscribers)),
        managed_profiles_(std::move(managed_profiles)),
        sign_ins_(std::move(sign_ins)) {}

  bool HasSignInStore() const override { return true; }
  errs::Result<std::vector<std::string>> ListTokenSignIns(const ctx::Context& c, std::string_view token_id) override {
    auto list = store_->ListToolTokenSignIns(c, token_id);
    if (!list) return errs::fail(list.error());
    std::vector<std::string> out;
    for (const auto& s : *list) out.push_back(s.IntegrationID);
    return out;
  }
  errs::Status DeleteTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                 std::string_view token_id) override {
    return manager_->DeleteTokenSignIn(c, integration_id, token_id);
  }
  void CancelSignInFlows(std::string_view token_id) override {
    if (sign_ins_ && !token_id.empty()) sign_ins_->cancel(token_id, "");
  }
  void ForgetIntegration(std::string_view integration_id) override { manager_->ForgetIntegration(integration_id); }
  void ForgetToken(std::string_view token_id) override { manager_->ForgetToken(token_id); }
  void NotifyToolListChanged() override {
    if (subscribers_) subscribers_->notifyToolListChanged();
  }
  void CloseToolListSubscribersForActor(std::string_view actor_id) override {
    if (subscribers_) subscribers_->closeToolListSubscribersForActor(actor_id);
  }
  errs::Result<bool> ToolProfileExists(const ctx::Context& c, std::string_view profile_id) override {
    if (profile_id.starts_with("tpm_")) {
      if (!managed_profiles_) return false;
      auto managed = managed_profiles_();
      return std::any_of(managed.begin(), managed.end(), [&](const auto& p) { return p.ID == profile_id; });
    }
    auto found = store_->FindToolProfile(c, profile_id);
    if (!found) return errs::fail(found.error());
    return found->has_value();
  }

 private:
  std::shared_ptr<toolstore::ToolGatewayStore> store_;
  std::shared_ptr<credentials::Vault> vault_;
  std::shared_ptr<toolgateway::Manager> manager_;
  std::shared_ptr<mcpapi::ToolListSubscribers> subscribers_;
  std::function<std::vector<domain::ToolProfile>()> managed_profiles_;
  std::shared_ptr<toolsigninapi::Broker> sign_ins_;
};

}  // namespace

std::shared_ptr<accessapi::ToolGateway> accessToolGateway(
    std::shared_ptr<toolstore::ToolGatewayStore> store, std::shared_ptr<credentials::Vault> vault,
    std::shared_ptr<toolgateway::Manager> manager, std::shared_ptr<mcpapi::ToolListSubscribers> subscribers,
    std::function<std::vector<domain::ToolProfile>()> managed_profiles,
    std::shared_ptr<toolsigninapi::Broker> sign_ins) {
  return std::make_shared<gatewayTools>(std::move(store), std::move(vault), std::move(manager),
                                        std::move(subscribers), std::move(managed_profiles), std::move(sign_ins));
}

std::function<std::vector<domain::ToolProfile>()> managedToolProfiles(
    std::shared_ptr<managedsettings::Installation> installation) {
  return [installation = std::move(installation)] {
    std::vector<domain::ToolProfile> out;
    auto policy = managedsettings::Effective(installation ? installation->GetManager().get() : nullptr, timex::now());
    if (!policy || !policy->Payload.Policy.Tools || !policy->Payload.Policy.Tools->Profiles) return out;
    for (const auto& p : *policy->Payload.Policy.Tools->Profiles) {
      domain::ToolProfile t;
      t.Managed = true;
      t.ID = p.ID;
      t.Name = p.Name;
      t.ToolAccess = domain::CloneToolAccess(p.ToolAccess).value_or(std::vector<domain::ToolAccessRule>{});
      t.CreatedAt = t.UpdatedAt = policy->IssuedAt;
      out.push_back(std::move(t));
    }
    return out;
  };
}

std::shared_ptr<accessapi::AccessAPI> buildAccessAPI(httpapi::Server& server,
                                                     const std::shared_ptr<controlapi::ControlAPI>& control,
                                                     const std::shared_ptr<modelsapi::ModelsAPI>& models,
                                                     std::shared_ptr<actionjobs::Queue> queue,
                                                     const config::Config& cfg,
                                                     std::shared_ptr<accessapi::ToolGateway> tools) {
  accessapi::AccessDeps deps;
  deps.Tools = std::move(tools);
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
