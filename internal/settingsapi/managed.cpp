// The organisation's managed-settings policy over HTTP: its status, its
// install from a signed envelope and its removal. The policy is never written
// into the settings row: the store's managed-settings layer lays it over the
// row at every read, so after a change only the gateway's settings snapshot
// and the tool gateway need to hear of it.
#include "internal/httpapi/envelope.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/settingsapi/settings_api.h"

namespace halyx::settingsapi {

namespace json = boost::json;

namespace {

struct managedSettingsPolicyInstallRequest {
  managedsettings::SignedPolicy Policy;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("policy", &managedSettingsPolicyInstallRequest::Policy));
  }
};

// The bind host of a row, or the running host when the row names none.
std::string host_or(const errs::Result<std::optional<domain::SettingsOverride>>& row, const std::string& running) {
  if (row && *row && !(*row)->BindHost.empty()) return (*row)->BindHost;
  return running;
}

}  // namespace

std::string SettingsAPI::bindHostInForce(const ctx::Context& c) {
  if (!deps_.Store) return server_.bindHost();
  return host_or(deps_.Store->GetSettingsOverride(c), server_.bindHost());
}

bool SettingsAPI::managedSettingsRestartRequired(const ctx::Context& c) {
  if (!deps_.Store) return false;
  auto local = managedsettingsstore::LocalSettingsOverride(*deps_.Store, c);
  if (!local) return false;
  auto in_force = deps_.Store->GetSettingsOverride(c);
  if (!in_force) return false;
  const std::string& running = server_.bindHost();
  std::string policy_host = host_or(in_force, running);
  std::string local_host = host_or(local, running);
  if (sameBindHost(policy_host, local_host)) return false;
  return !sameBindHost(policy_host, running);
}

ManagedSettingsPolicyStatus SettingsAPI::managedSettingsPolicyStatus(const ctx::Context& c, timex::Time now) {
  ManagedSettingsPolicyStatus status;
  const managedsettings::Manager* manager =
      deps_.ManagedSettings ? deps_.ManagedSettings->GetManager().get() : nullptr;
  if (!manager) {
    status.Problem = "Organization settings are unavailable";
    return status;
  }
  status.RestartRequired = managedSettingsRestartRequired(c);
  auto [current, problem] = manager->Current(now);
  if (current) {
    status.State = "CURRENT";
    status.OrganizationID = current->Payload.OrganizationID;
    status.TeamID = current->Payload.TeamID;
    status.PolicyVersion = current->Payload.PolicyVersion;
    status.ExpiresAt = timex::format_rfc3339(current->ExpiresAt);
    status.Modes = managedSettingsModes(current->Payload.Policy);
    return status;
  }
  status.Problem = std::move(problem);
  if (!status.Problem.empty()) status.State = "INVALID";
  return status;
}

void SettingsAPI::getManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r) {
  httpapi::writeJSON(w, 200, managedSettingsPolicyStatus(r.context, now()));
}

void SettingsAPI::postManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r) {
  managedSettingsPolicyInstallRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid managed settings install object.");
    return;
  }
  if (req.Policy.PayloadText.empty() || req.Policy.Signature.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "policy.payload and policy.signature are required.");
    return;
  }
  // Without a trusted key of the organisation nothing can ever verify: the
  // machine cannot take organisation settings, whatever was sent.
  const auto& installation = deps_.ManagedSettings;
  if (!installation || !installation->GetManager() || !installation->Keys || installation->Keys().empty()) {
    httpapi::writeAPIError(w, &r, 503, "ADMIN_GUARD_POLICY_UNAVAILABLE",
                           "This Runtime cannot install organization settings.");
    return;
  }
  auto installed =
      installation->InstallForOrganization(jsonx::encode(req.Policy), deps_.ExpectedOrganizationID, now());
  if (!installed) {
    if (errs::is(installed.error(), managedsettings::ErrPolicyVersionConflict)) {
      httpapi::writeAPIError(w, &r, 400, "ADMIN_GUARD_POLICY_INVALID",
                             "The organization settings were published again at the same version with different "
                             "contents.",
                             json::object{{"reason", "version_conflict"}});
      return;
    }
    httpapi::writeAPIError(w, &r, 400, "ADMIN_GUARD_POLICY_INVALID",
                           "The organization settings are not valid or are not signed by this machine's control "
                           "plane.");
    return;
  }
  if (deps_.RefreshManagedTools) deps_.RefreshManagedTools();
  if (!server_.refreshGatewaySettingsSnapshot(r.context)) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Organization settings were saved but could not be applied yet.");
    return;
  }
  server_.recordAuditEvent(r, domain::AuditActionSettingsUpdated, domain::AuditResourceSettings, "managed",
                           json::object{{"organizationId", installed->Payload.OrganizationID},
                                        {"policyVersion", installed->Payload.PolicyVersion},
                                        {"source", "organization"},
                                        {"teamId", installed->Payload.TeamID}});
  httpapi::writeJSON(w, 200, managedSettingsPolicyStatus(r.context, now()));
}

void SettingsAPI::deleteManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r) {
  const auto& installation = deps_.ManagedSettings;
  if (!installation) {
    httpapi::writeAPIError(w, &r, 503, "ADMIN_GUARD_POLICY_UNAVAILABLE",
                           "Organization settings are unavailable on this machine.");
    return;
  }
  // Tool controls can only be replaced by another signed policy.
  auto policy = managedsettings::Effective(installation->GetManager().get(), now());
  if (policy && policy->Payload.Policy.Tools) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Team tool controls must be removed by a signed team policy.");
    return;
  }
  std::string before = bindHostInForce(r.context);
  if (!installation->Clear()) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Organization settings could not be cleared.");
    return;
  }
  if (deps_.RefreshManagedTools) deps_.RefreshManagedTools();
  if (!server_.refreshGatewaySettingsSnapshot(r.context)) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR",
                           "Organization settings were cleared but the machine could not refresh yet.");
    return;
  }
  server_.recordAuditEvent(r, domain::AuditActionSettingsUpdated, domain::AuditResourceSettings, "managed",
                           json::object{{"source", "organization"}, {"state", "cleared"}});
  ManagedSettingsPolicyStatus status = managedSettingsPolicyStatus(r.context, now());
  status.RestartRequired = !sameBindHost(before, bindHostInForce(r.context));
  httpapi::writeJSON(w, 200, status);
}

}  // namespace halyx::settingsapi
