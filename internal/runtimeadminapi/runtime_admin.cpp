// GET/POST /v1/runtime/update, POST /v1/runtime/restart and
// POST /v1/runtime/decommission.
#include <algorithm>
#include <optional>
#include <set>

#include "internal/controlapi/control_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/runtimeadminapi/runtime_admin_api.h"

namespace halyx::runtimeadminapi {

namespace json = boost::json;

namespace {

constexpr auto kDecommissionGuard = std::chrono::seconds(30);

struct runtimeDecommissionRequest {
  std::string Confirmation;
  std::optional<bool> RemoveModels;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("confirmation", &runtimeDecommissionRequest::Confirmation),
                           jsonx::field("removeModels", &runtimeDecommissionRequest::RemoveModels));
  }
};

// The replies of the hand-overs, keys in their documented order.
struct runtimeUpdateApplied {
  std::string Object = "quav.halyx.runtime_update_applied";
  std::string Version;
  bool Restarting = true;
  template <class = void>
  static constexpr auto json_fields() {
    using T = runtimeUpdateApplied;
    return std::make_tuple(jsonx::field("object", &T::Object), jsonx::field("version", &T::Version),
                           jsonx::field("restarting", &T::Restarting));
  }
};
struct runtimeRestart {
  std::string Object = "quav.halyx.runtime_restart";
  bool Restarting = true;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &runtimeRestart::Object),
                           jsonx::field("restarting", &runtimeRestart::Restarting));
  }
};
struct runtimeDecommission {
  std::string Object = "quav.halyx.runtime_decommission";
  bool Removing = true;
  bool RemoveModels = false;
  template <class = void>
  static constexpr auto json_fields() {
    using T = runtimeDecommission;
    return std::make_tuple(jsonx::field("object", &T::Object), jsonx::field("removing", &T::Removing),
                           jsonx::field("removeModels", &T::RemoveModels));
  }
};

void writeRuntimeUpdateError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (errs::is(err, selfupdate::ErrNotConfigured)) {
    httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", "This runtime build cannot update itself.");
  } else if (errs::is(err, selfupdate::ErrNoUpdate)) {
    httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST", "This runtime already runs the latest release.");
  } else {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "The runtime update could not be completed.");
  }
}

class updaterAdapter : public RuntimeUpdater {
 public:
  explicit updaterAdapter(std::shared_ptr<selfupdate::Updater> u) : u_(std::move(u)) {}
  std::pair<selfupdate::Status, errs::Error> Check(const ctx::Context& c) override { return u_->Check(c); }
  errs::Result<std::string> Apply(const ctx::Context& c) override { return u_->Apply(c); }

 private:
  std::shared_ptr<selfupdate::Updater> u_;
};

class restarterAdapter : public RuntimeRestarter {
 public:
  explicit restarterAdapter(selfupdate::Restarter r) : r_(std::move(r)) {}
  errs::Status Restart() override { return r_.Restart(); }

 private:
  selfupdate::Restarter r_;
};

class decommissionerAdapter : public RuntimeDecommissioner {
 public:
  explicit decommissionerAdapter(selfupdate::Decommissioner d) : d_(std::move(d)) {}
  errs::Status Decommission(const ctx::Context& c, bool remove_models, const std::vector<std::string>& refs) override {
    return d_.Decommission(c, remove_models, refs);
  }

 private:
  selfupdate::Decommissioner d_;
};

}  // namespace

std::shared_ptr<RuntimeUpdater> NewUpdater(std::shared_ptr<selfupdate::Updater> updater) {
  return std::make_shared<updaterAdapter>(std::move(updater));
}
std::shared_ptr<RuntimeRestarter> NewRestarter(selfupdate::Restarter restarter) {
  return std::make_shared<restarterAdapter>(std::move(restarter));
}
std::shared_ptr<RuntimeDecommissioner> NewDecommissioner(selfupdate::Decommissioner decommissioner) {
  return std::make_shared<decommissionerAdapter>(std::move(decommissioner));
}

std::string decommissionRefusalMessage(std::string_view code) {
  if (code == "SETUP_DECOMMISSION_UNMANAGED") {
    return "This Quav Halyx was not installed by Quav Halyx setup, so it cannot erase itself.";
  }
  if (code == "SETUP_DECOMMISSION_PATH_UNSAFE" || code == "SETUP_DECOMMISSION_BINARY_UNSAFE") {
    return "Part of this installation was replaced after setup, so Quav Halyx will not delete it.";
  }
  if (code == "SETUP_DECOMMISSION_NOT_PERMITTED") {
    return "Quav Halyx is not allowed to delete its own files on this machine. Grant it permission, then try again.";
  }
  return "This machine refused to erase Quav Halyx.";
}

RuntimeAdminAPI::RuntimeAdminAPI(httpapi::Server& server, RuntimeAdminDeps deps)
    : server_(server), deps_(std::move(deps)), clock_(deps_.Clock ? deps_.Clock : timex::system_clock()) {}

// ---- update and restart

void RuntimeAdminAPI::getRuntimeUpdate(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Updater) return writeRuntimeUpdateError(w, r, selfupdate::ErrNotConfigured);
  auto [status, err] = deps_.Updater->Check(r.context);
  if (err) return writeRuntimeUpdateError(w, r, err);
  httpapi::writeJSON(w, 200, status);
}

void RuntimeAdminAPI::postRuntimeUpdate(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Updater) return writeRuntimeUpdateError(w, r, selfupdate::ErrNotConfigured);
  auto [status, err] = deps_.Updater->Check(r.context);
  if (err) return writeRuntimeUpdateError(w, r, err);
  // Nothing to install: no worker is stopped for it.
  if (!status.UpdateAvailable) return writeRuntimeUpdateError(w, r, selfupdate::ErrNoUpdate);
  if (deps_.StopModelsForUpdate) {
    if (auto st = deps_.StopModelsForUpdate(r); !st) return controlapi::writeModelWorkersRunning(w, r, st.error());
  }
  auto version = deps_.Updater->Apply(r.context);
  if (!version) return writeRuntimeUpdateError(w, r, version.error());
  httpapi::writeJSON(w, 202, runtimeUpdateApplied{.Version = *version});
}

void RuntimeAdminAPI::postRuntimeRestart(http::ResponseWriter& w, http::Request& r) {
  errs::Status st = deps_.Restarter ? deps_.Restarter->Restart() : errs::fail(selfupdate::ErrRestartNotConfigured);
  if (!st) {
    if (errs::is(st.error(), selfupdate::ErrRestartNotConfigured)) {
      httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", "This Runtime cannot restart itself.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "The Runtime could not be restarted.");
    }
    return;
  }
  httpapi::writeJSON(w, 202, runtimeRestart{});
}

// ---- decommission

bool RuntimeAdminAPI::beginDecommission() {
  std::lock_guard lock(decommissionMu_);
  timex::Time now = clock_->now();
  if (!decommissionStartedAt_.is_zero() && now - decommissionStartedAt_ < kDecommissionGuard) return false;
  decommissionStartedAt_ = now;
  return true;
}

void RuntimeAdminAPI::clearDecommission() {
  std::lock_guard lock(decommissionMu_);
  decommissionStartedAt_ = timex::Time();
}

errs::Result<std::vector<std::string>> RuntimeAdminAPI::decommissionCredentialRefs(const ctx::Context& c) {
  std::set<std::string> refs;
  for (const auto& ref : credentials::ManagedFixedRefs()) refs.insert(ref);
  auto add = [&refs](const std::string& ref) {
    if (!ref.empty()) refs.insert(ref);
  };
  if (!deps_.Store) return errs::fail("no store to list providers");
  auto providers = deps_.Store->ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  for (const auto& p : *providers) add(p.CredentialRef);
  if (deps_.Gauges) {
    auto sources = deps_.Gauges->ListGaugeSources(c);
    if (!sources) return errs::fail(sources.error());
    for (const auto& s : *sources) add(s.CredentialRef);
  }
  if (deps_.Tools) {
    auto integrations = deps_.Tools->ListToolIntegrations(c);
    if (!integrations) return errs::fail(integrations.error());
    for (const auto& i : *integrations) add(i.CredentialRef);
    // The sign-ins of every token.
    auto sign_ins = deps_.Tools->ListToolTokenSignIns(c, "");
    if (!sign_ins) return errs::fail(sign_ins.error());
    for (const auto& s : *sign_ins) add(s.CredentialRef);
  }
  return std::vector<std::string>(refs.begin(), refs.end());
}

void RuntimeAdminAPI::postRuntimeDecommission(http::ResponseWriter& w, http::Request& r) {
  runtimeDecommissionRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "The decommission request is invalid.");
    return;
  }
  if (req.Confirmation != "REMOVE") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Type REMOVE to continue.",
                           json::object{{"field", "confirmation"}});
    return;
  }
  if (!req.RemoveModels) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose whether downloaded models should be removed.",
                           json::object{{"field", "removeModels"}});
    return;
  }
  if (!beginDecommission()) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Quav Halyx is already being erased.");
    return;
  }
  // Every way out but the hand-over clears the guard again, after its reply.
  bool handed_over = false;
  struct clearUnlessHandedOver {
    RuntimeAdminAPI* api;
    const bool& handed_over;
    ~clearUnlessHandedOver() {
      if (!handed_over) api->clearDecommission();
    }
  } guard{this, handed_over};

  auto prepare_failed = [&] {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Saved access could not be prepared for removal.");
  };
  auto refs = decommissionCredentialRefs(r.context);
  if (!refs) return prepare_failed();
  for (const auto& ref : *refs) {
    if (!credentials::ValidRef(ref)) return prepare_failed();
  }
  // Every entry must be reachable before anything is removed; the values are
  // dropped at once.
  if (!deps_.Vault) return prepare_failed();
  for (const auto& ref : *refs) {
    auto secret = deps_.Vault->Resolve(r.context, ref);
    if (!secret && !credentials::IsNotFound(secret.error())) return prepare_failed();
  }

  errs::Status st = deps_.Decommissioner ? deps_.Decommissioner->Decommission(r.context, *req.RemoveModels, *refs)
                                         : errs::fail(selfupdate::ErrDecommissionNotConfigured);
  if (!st) {
    if (errs::is(st.error(), selfupdate::ErrDecommissionNotConfigured)) {
      httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", "This installation cannot remove itself.");
    } else if (const auto* refused = errs::as<selfupdate::DecommissionRefusedError>(st.error())) {
      httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST", decommissionRefusalMessage(refused->Code),
                             json::object{{"reason", refused->Code}});
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Quav Halyx could not be removed.");
    }
    return;
  }
  handed_over = true;
  httpapi::writeJSON(w, 202, runtimeDecommission{.RemoveModels = *req.RemoveModels});
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RuntimeAdminAPI> api) {
  auto h = [&api](void (RuntimeAdminAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/runtime/update", "", h(&RuntimeAdminAPI::getRuntimeUpdate)},
      {"POST", "/v1/runtime/update", "", h(&RuntimeAdminAPI::postRuntimeUpdate)},
      {"POST", "/v1/runtime/restart", "", h(&RuntimeAdminAPI::postRuntimeRestart)},
      {"POST", "/v1/runtime/decommission", "admin", h(&RuntimeAdminAPI::postRuntimeDecommission)},
  };
}

}  // namespace halyx::runtimeadminapi
