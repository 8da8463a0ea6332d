// The subscription accounts signed in inside the CLI-proxy runtime, managed
// through the proxy's management API. Every change of the account set is
// followed by a model sync of the service, and a change that would take away
// models still named by presets, route packs or inference pools is refused.
#include <algorithm>
#include <set>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/actionjobs/audit.h"
#include "internal/cliproxy/cliproxy.h"
#include "internal/cliproxy/management.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accessapi {

namespace {

namespace json = boost::json;

struct serviceAccountResponse {
  std::string Object = "quav.halyx.service_account";
  std::string ServiceID;
  std::string ID;
  std::string Provider;
  std::string Label;
  std::string Status;
  std::string RetryAt;
  template <class = void>
  static constexpr auto json_fields() {
    using R = serviceAccountResponse;
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("object", &R::Object), field("serviceId", &R::ServiceID), field("id", &R::ID),
                           field("provider", &R::Provider), field("label", &R::Label, omitempty),
                           field("status", &R::Status), field("retryAt", &R::RetryAt, omitempty));
  }
};

struct serviceAccountList {
  std::vector<serviceAccountResponse> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &serviceAccountList::Data)); }
};

struct serviceAccountLoginResponse {
  std::string Object = "quav.halyx.service_account_login";
  std::string ServiceID;
  std::string LoginID;
  std::string Provider;
  std::string URL;
  std::string Status;
  std::string Error;
  std::string SyncJobID;
  template <class = void>
  static constexpr auto json_fields() {
    using R = serviceAccountLoginResponse;
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("object", &R::Object), field("serviceId", &R::ServiceID),
                           field("loginId", &R::LoginID), field("provider", &R::Provider, omitempty),
                           field("url", &R::URL, omitempty), field("status", &R::Status),
                           field("error", &R::Error, omitempty), field("syncJobId", &R::SyncJobID, omitempty));
  }
};

struct serviceAccountLoginRequest {
  std::string Provider;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("provider", &serviceAccountLoginRequest::Provider));
  }
};

struct serviceAccountLoginCallbackRequest {
  std::string RedirectURL;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("redirectUrl", &serviceAccountLoginCallbackRequest::RedirectURL));
  }
};

struct serviceAccountUpdateRequest {
  std::optional<bool> Disabled;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("disabled", &serviceAccountUpdateRequest::Disabled));
  }
};

constexpr std::string_view kSyncJobHeader = "X-Quav-Halyx-Sync-Job";
constexpr std::string_view kDisableRefusal =
    "Connected account cannot be disabled while presets, routes, or inference pools reference its models.";
constexpr std::string_view kRemoveRefusal =
    "Connected account cannot be removed while presets, routes, or inference pools reference its models.";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"
bool valid_service_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// "^[A-Za-z0-9][A-Za-z0-9._@+-]*$"
bool valid_account_id(std::string_view id) {
  if (id.empty() || !alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return alnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-'; });
}

// The account id of an update or removal, or false after answering 400.
bool account_route_id(http::ResponseWriter& w, const http::Request& r, std::string& id) {
  id = r.path_value("accountId");
  if (valid_account_id(id)) return true;
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Account ID must be a single path-safe file name.");
  return false;
}

json::value service_details(std::string_view service_id) {
  return json::value(json::object{{"serviceId", service_id}});
}

void unavailable(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                 std::string_view service_id) {
  httpapi::writeAPIError(w, &r, 502, "SERVICE_ACCOUNTS_UNAVAILABLE", message, service_details(service_id));
}

serviceAccountResponse newServiceAccountResponse(std::string_view service_id, const cliproxy::Account& a) {
  serviceAccountResponse out;
  out.ServiceID = std::string(service_id);
  out.ID = a.ID;
  out.Provider = a.Provider;
  out.Label = a.Label;
  out.Status = a.Status;
  if (!a.RetryAt.is_zero()) out.RetryAt = timex::format_rfc3339(a.RetryAt);
  return out;
}

// A path value with white space trimmed.
std::string login_id_of(const http::Request& r) { return std::string(textfmt::trim_space(r.path_value("loginId"))); }

void login_id_required(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Account login ID is required.");
}

std::string_view redirect_reason_message(std::string_view reason) {
  if (reason == "redirect_missing") return "Paste the address the browser shows after sign-in.";
  if (reason == "redirect_invalid") return "The pasted address is not a valid URL.";
  if (reason == "redirect_missing_code") {
    return "The pasted address has no sign-in code. Finish sign-in first, then copy the address.";
  }
  if (reason == "redirect_not_localhost") {
    return "Paste the address shown after sign-in. It starts with http://localhost.";
  }
  return "The pasted address belongs to a different sign-in. Start the sign-in again.";
}

std::string first_param(const boost::urls::url_view& u, std::string_view key) {
  auto params = u.params();
  auto it = params.find(key);
  if (it == params.end()) return {};
  return std::string(textfmt::trim_space((*it).value));
}

}  // namespace

struct AccessAPI::accountsTarget {
  std::string ServiceID;
  domain::Service Service;
  std::shared_ptr<cliproxy::ManagementClient> Client;
};

bool serviceAccountLoginTracker::markCompleted(const std::string& login_id) {
  std::lock_guard lock(mu_);
  if (completed_.contains(login_id)) return false;
  completed_.insert(login_id);
  order_.push_back(login_id);
  if (order_.size() > serviceAccountLoginMemory) {
    completed_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::string serviceManagementBaseURL(const domain::Service& service, int64_t default_port) {
  std::string base(textfmt::trim_space(service.BaseURL));
  if (base.empty() && default_port > 0) base = "http://127.0.0.1:" + std::to_string(default_port);
  while (base.ends_with('/')) base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

serviceAccountRedirect parseServiceAccountRedirect(std::string_view pasted, std::string_view login_id) {
  serviceAccountRedirect out;
  std::string text(textfmt::trim_space(pasted));
  if (text.empty()) {
    out.Reason = "redirect_missing";
    return out;
  }
  if (text.size() > maxServiceAccountRedirectBytes) {
    out.Reason = "redirect_invalid";
    return out;
  }
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    out.Reason = "redirect_invalid";
    return out;
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "http" && u.scheme() != "https") || u.host_address().empty()) {
    out.Reason = "redirect_invalid";
    return out;
  }
  std::string host = textfmt::ascii_lower(u.host_address());
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") {
    out.Reason = "redirect_not_localhost";
    return out;
  }
  out.State = first_param(u, "state");
  out.Code = first_param(u, "code");
  out.Error = first_param(u, "error");
  if (out.Error.empty()) out.Error = first_param(u, "error_description");
  if (out.Code.empty() && out.Error.empty()) {
    out.Reason = "redirect_missing_code";
    return out;
  }
  if (out.State != login_id) out.Reason = "redirect_login_mismatch";
  return out;
}

std::optional<AccessAPI::accountsTarget> AccessAPI::serviceAccountsTarget(http::ResponseWriter& w, http::Request& r) {
  accountsTarget t;
  t.ServiceID = r.path_value("id");
  if (!valid_service_id(t.ServiceID)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Service ID must use letters, numbers, dots, underscores, or hyphens.",
                           service_details(t.ServiceID));
    return std::nullopt;
  }
  std::optional<int64_t> port = deps_.AccountsRuntimePort ? deps_.AccountsRuntimePort(t.ServiceID) : std::nullopt;
  if (!port) {
    httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service does not have connected accounts.",
                           service_details(t.ServiceID));
    return std::nullopt;
  }
  auto loaded = deps_.ServiceByID ? deps_.ServiceByID(r.context, t.ServiceID)
                                  : deps_.Store->FindService(r.context, t.ServiceID);
  if (!loaded) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return std::nullopt;
  }
  if (*loaded) {
    t.Service = std::move(**loaded);
    if (deps_.Status) t.Service = deps_.Status->ProbeService(r.context, t.Service);
  }
  if (!*loaded || t.Service.State != domain::ServiceStateRunning) {
    httpapi::writeAPIError(w, &r, 409, "SERVICE_NOT_RUNNING",
                           "Start the service before managing its connected accounts.", service_details(t.ServiceID));
    return std::nullopt;
  }
  auto key = cliproxy::ResolveManagementKey(r.context, deps_.Vault.get());
  if (!key) {
    unavailable(w, r, "Service account management is unavailable.", t.ServiceID);
    return std::nullopt;
  }
  t.Client = cliproxy::NewManagementClient(serviceManagementBaseURL(t.Service, *port), *key, deps_.ManagementHTTP);
  return t;
}

namespace {

// The model ids only this account serves; nullopt when they cannot be told.
std::optional<std::vector<std::string>> serviceAccountExclusiveModelIDs(const ctx::Context& c,
                                                                        const cliproxy::ManagementClient& client,
                                                                        std::string_view service_id,
                                                                        std::string_view account_id) {
  auto accounts = client.ListAccounts(c);
  if (!accounts) return std::nullopt;
  auto self = std::find_if(accounts->begin(), accounts->end(), [&](const auto& a) { return a.ID == account_id; });
  if (self == accounts->end()) return std::nullopt;
  auto own = client.AccountModels(c, self->ID);
  if (!own || (own->empty() && self->Status != "disabled")) return std::nullopt;
  std::set<std::string, std::less<>> others;
  bool other_active = false;
  for (const auto& a : *accounts) {
    if (a.ID == account_id || a.Status != "active") continue;
    other_active = true;
    auto models = client.AccountModels(c, a.ID);
    if (!models) return std::nullopt;
    others.insert(models->begin(), models->end());
  }
  if (!other_active) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& m : *own) {
    if (!others.contains(m)) ids.insert(std::string(service_id) + "/" + m);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool blocks(const controlapi::providerModelDependencies& d) {
  return !d.presetSlugs.empty() || !d.routePackSlugs.empty() || !d.inferencePoolSlugs.empty();
}

json::array to_array(const std::vector<std::string>& v) { return json::array(v.begin(), v.end()); }

}  // namespace

std::optional<controlapi::providerModelDependencies> AccessAPI::serviceAccountDependencyCheck(
    http::ResponseWriter& w, const http::Request& r, const accountsTarget& target, const std::string& account_id,
    std::string_view refusal) {
  auto inspect_failed = [&] {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect connected-account model dependencies.");
  };
  auto all = controlapi::modelDependenciesForProvider(*deps_.Store, r.context, target.ServiceID);
  if (!all) {
    inspect_failed();
    return std::nullopt;
  }
  if (!blocks(*all)) return std::move(*all);
  controlapi::providerModelDependencies blocking = *all;
  if (auto exclusive = serviceAccountExclusiveModelIDs(r.context, *target.Client, target.ServiceID, account_id)) {
    auto only = controlapi::modelDependenciesForModelIDs(*deps_.Store, r.context, *exclusive);
    if (!only) {
      inspect_failed();
      return std::nullopt;
    }
    blocking = std::move(*only);
  }
  if (blocks(blocking)) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", refusal,
                           json::value(json::object{{"serviceId", target.ServiceID},
                                                    {"modelIds", to_array(blocking.modelIDs)},
                                                    {"presetSlugs", to_array(blocking.presetSlugs)},
                                                    {"routePackSlugs", to_array(blocking.routePackSlugs)},
                                                    {"inferencePoolSlugs", to_array(blocking.inferencePoolSlugs)}}));
    return std::nullopt;
  }
  return std::move(*all);
}

std::string AccessAPI::queueServiceAccountModelSync(const http::Request& r, const domain::Service& service) {
  if (!deps_.ActionQueue || !deps_.StartModelSync) return {};
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = "model.sync";
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = json::object{{"action", "sync"}, {"serviceId", service.ID}};
  actionjobs::Target target;
  target.ServiceID = service.ID;
  auto queued = deps_.ActionQueue->Enqueue(r.context, target, "", [&](const ctx::Context&) {
    return server_.writeWithAuditEvent(r, domain::AuditActionJobQueued, domain::AuditResourceJob, job.ID,
                                       actionjobs::JobAuditMetadata(job),
                                       [&job](const ctx::Context& tc, store::Writer& tx) { return tx.PutJob(tc, job); });
  });
  if (!queued || queued->Conflicted) return {};
  deps_.StartModelSync(job, service);
  return job.ID;
}

void AccessAPI::listServiceAccounts(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  auto accounts = target->Client->ListAccounts(r.context);
  if (!accounts) return unavailable(w, r, "Unable to list connected accounts.", target->ServiceID);
  serviceAccountList out;
  for (const auto& a : *accounts) out.Data.push_back(newServiceAccountResponse(target->ServiceID, a));
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::startServiceAccountLogin(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  serviceAccountLoginRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid account login object.");
    return;
  }
  if (req.Provider != "claude" && req.Provider != "codex" && req.Provider != "antigravity") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Account provider is not supported.",
                           json::value(json::object{{"provider", req.Provider}}));
    return;
  }
  auto login = target->Client->StartLogin(r.context, req.Provider);
  if (!login) {
    httpapi::writeAPIError(w, &r, 502, "SERVICE_ACCOUNTS_UNAVAILABLE", "Unable to start the account sign-in flow.",
                           json::value(json::object{{"serviceId", target->ServiceID}, {"provider", req.Provider}}));
    return;
  }
  serviceAccountLoginResponse out;
  out.ServiceID = target->ServiceID;
  out.LoginID = login->State;
  out.Provider = req.Provider;
  out.URL = login->URL;
  out.Status = "pending";
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::getServiceAccountLogin(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  std::string login_id = login_id_of(r);
  if (login_id.empty()) return login_id_required(w, r);
  auto poll = target->Client->PollLogin(r.context, login_id);
  if (!poll) return unavailable(w, r, "Unable to check the account sign-in flow.", target->ServiceID);
  serviceAccountLoginResponse out;
  out.ServiceID = target->ServiceID;
  out.LoginID = login_id;
  out.Status = poll->Status;
  out.Error = poll->Message;
  if (poll->Status == "ok" && serviceAccountLogins_.markCompleted(login_id)) {
    server_.recordAuditEvent(r, domain::AuditActionServiceAccountAdded, domain::AuditResourceService,
                             target->ServiceID, json::object{{"serviceId", target->ServiceID}});
    out.SyncJobID = queueServiceAccountModelSync(r, target->Service);
  }
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::completeServiceAccountLogin(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  std::string login_id = login_id_of(r);
  if (login_id.empty()) return login_id_required(w, r);
  serviceAccountLoginCallbackRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true, maxServiceAccountCallbackBodyBytes)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid account login callback object.");
    return;
  }
  serviceAccountRedirect redirect = parseServiceAccountRedirect(req.RedirectURL, login_id);
  if (!redirect.Reason.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", redirect_reason_message(redirect.Reason),
                           json::value(json::object{{"serviceId", target->ServiceID}, {"reason", redirect.Reason}}));
    return;
  }
  auto submitted = target->Client->SubmitLoginCallback(
      r.context, cliproxy::LoginCallback{redirect.State, redirect.Code, redirect.Error});
  if (!submitted) {
    if (errs::is(submitted.error(), cliproxy::ErrLoginNotPending)) {
      httpapi::writeAPIError(w, &r, 409, "SERVICE_ACCOUNT_LOGIN_ENDED",
                             "This sign-in has ended. Start the sign-in again.", service_details(target->ServiceID));
      return;
    }
    return unavailable(w, r, "Unable to finish the account sign-in flow.", target->ServiceID);
  }
  serviceAccountLoginResponse out;
  out.ServiceID = target->ServiceID;
  out.LoginID = login_id;
  out.Status = "pending";
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::updateServiceAccount(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  std::string account_id;
  if (!account_route_id(w, r, account_id)) return;
  serviceAccountUpdateRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid account update object.");
    return;
  }
  if (!req.Disabled) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Account update requires disabled.");
    return;
  }
  const bool disabled = *req.Disabled;
  std::lock_guard lock(serviceAccountMutations_);
  if (disabled && !serviceAccountDependencyCheck(w, r, *target, account_id, kDisableRefusal)) return;
  if (auto st = target->Client->SetAccountDisabled(r.context, account_id, disabled); !st) {
    if (errs::is(st.error(), cliproxy::ErrAccountNotFound)) {
      httpapi::writeAPIError(w, &r, 404, "SERVICE_ACCOUNT_NOT_FOUND", "Connected account was not found.",
                             service_details(target->ServiceID));
      return;
    }
    return unavailable(w, r, "Unable to update the connected account.", target->ServiceID);
  }
  server_.recordAuditEvent(r, domain::AuditActionServiceAccountUpdated, domain::AuditResourceService,
                           target->ServiceID, json::object{{"serviceId", target->ServiceID}, {"disabled", disabled}});
  if (std::string job = queueServiceAccountModelSync(r, target->Service); !job.empty()) {
    w.header().set(kSyncJobHeader, job);
  }
  serviceAccountResponse out;
  out.ServiceID = target->ServiceID;
  out.ID = account_id;
  out.Status = disabled ? "disabled" : "active";
  if (auto accounts = target->Client->ListAccounts(r.context)) {
    for (const auto& a : *accounts) {
      if (a.ID == account_id) out = newServiceAccountResponse(target->ServiceID, a);
    }
  }
  httpapi::writeJSON(w, 200, out);
}

void AccessAPI::deleteServiceAccount(http::ResponseWriter& w, http::Request& r) {
  auto target = serviceAccountsTarget(w, r);
  if (!target) return;
  std::string account_id;
  if (!account_route_id(w, r, account_id)) return;
  std::lock_guard lock(serviceAccountMutations_);
  auto deps = serviceAccountDependencyCheck(w, r, *target, account_id, kRemoveRefusal);
  if (!deps) return;
  if (auto st = target->Client->DeleteAccount(r.context, account_id); !st) {
    return unavailable(w, r, "Unable to remove the connected account.", target->ServiceID);
  }
  auto remaining = target->Client->ListAccounts(r.context);
  if (remaining && remaining->empty()) {
    // No account serves the provider's models any more: its model records
    // go with the account, in the same transaction as the event.
    const auto& ids = deps->modelIDs;
    auto removed = server_.writeWithAuditEvent(
        r, domain::AuditActionServiceAccountRemoved, domain::AuditResourceService, target->ServiceID,
        json::object{{"serviceId", target->ServiceID}, {"models", static_cast<int64_t>(ids.size())}},
        [&ids](const ctx::Context& c, store::Writer& sw) -> errs::Status {
          for (const auto& id : ids) {
            if (auto st = sw.DeleteModel(c, id); !st) return st;
          }
          return {};
        });
    if (removed) {
      w.write_header(204);
      return;
    }
  }
  server_.recordAuditEvent(r, domain::AuditActionServiceAccountRemoved, domain::AuditResourceService,
                           target->ServiceID, json::object{{"serviceId", target->ServiceID}});
  if (std::string job = queueServiceAccountModelSync(r, target->Service); !job.empty()) {
    w.header().set(kSyncJobHeader, job);
  }
  w.write_header(204);
}

}  // namespace halyx::accessapi
