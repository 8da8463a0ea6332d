// The settings routes: the settings document of the service, its section by
// section change, and the organisation's signed managed-settings policy that
// fills or enforces some of those settings.
//
// The document shows the settings row in force (the local row with the policy
// laid over it by the store's managed-settings layer). A change starts from
// the local row, refuses what the policy enforces, writes the row and its
// audit event in one transaction and then makes every setting that can change
// at once take effect: the gateway's settings snapshot, the browser origins,
// the models directory and the trace retention. Only a new bind host waits for
// the next start of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/localconcurrency/localconcurrency.h"
#include "internal/managedsettings/managedsettings.h"
#include "internal/netutil/netutil.h"
#include "internal/settingsapi/document.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::settingsapi {

// ---- bind hosts

// Whether a bind host makes the service reachable from other machines: any
// host name but "localhost", any address but a loopback one ("0.0.0.0" and
// "::" included). Brackets and surrounding spaces are ignored.
bool networkExposedBindHost(std::string_view host);
// The same host, compared without brackets, spaces and letter case, and
// without name resolution ("localhost" is not "127.0.0.1").
bool sameBindHost(std::string_view left, std::string_view right);

// The source address of the default route of a family (IPv4 or not).
using DefaultRouteSource = std::function<errs::Result<netutil::IP>(const ctx::Context&, bool ipv4)>;
// The URL other machines can use for an exposed host and port, or "": an
// unspecified address is replaced by the default route's source address of its
// family; the address must be usable from other machines.
std::string settingsAdvertiseURL(const ctx::Context& c, std::string_view host, int64_t port,
                                 const DefaultRouteSource& default_route);

// ---- checks of a settings change

// The origins in input order, each once after normalising; "*" alone marks a
// wildcard list. (list, "") or ({}, why not).
std::pair<std::vector<std::string>, std::string> normalizeCORSAllowedOrigins(const std::vector<std::string>& values);
// An http(s) origin as lower-case scheme://host[:port], or "tauri://localhost";
// nullopt for anything with user information, a path, a query or a fragment.
std::optional<std::string> normalizeCORSOrigin(std::string_view value);
// (cleaned absolute path of an existing directory, "") or ("", why not).
std::pair<std::string, std::string> normalizeSettingsModelsDirectory(std::string_view value);

// ---- the family

struct SettingsDeps {
  // The store as components see it; the managed-settings store in the
  // service, so that reads apply the policy.
  std::shared_ptr<store::Store> Store;
  // The policy file and its manager; absent where none can be installed.
  std::shared_ptr<managedsettings::Installation> ManagedSettings;
  // The organisation this machine is bound to; blank: any.
  std::string ExpectedOrganizationID;
  // What automatic tuning resolves to on this machine.
  std::function<localconcurrency::Auto(const ctx::Context&)> AutoConcurrency;
  // The memory ceiling the MLX runtime gets (0: none).
  std::function<uint64_t()> MLXMemoryCeilingBytes;
  // Default: the machine's routing table.
  DefaultRouteSource DefaultRouteSourceIP;
  // Whether benchmark results can be shared from this machine.
  std::function<bool(const ctx::Context&)> BenchmarkShareAvailable;
  // Told about a new models directory: the model and runtime action runners.
  std::vector<std::function<void(std::string_view)>> ModelCacheDirSetters;
  // The live state of a service; absent: the stored state counts.
  std::function<domain::Service(const ctx::Context&, const domain::Service&)> ProbeService;
  // Makes the tool gateway enforce the policy now in effect; absent: nothing.
  std::function<void()> RefreshManagedTools;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Held by every whole-row write of the settings row, shared with the other
  // families that store the row; default: one of its own.
  std::shared_ptr<std::mutex> RowLock;
};

class SettingsAPI {
 public:
  // server provides the live settings and the audit helpers; it must outlive
  // this object.
  SettingsAPI(httpapi::Server& server, SettingsDeps deps);

  void getSettings(http::ResponseWriter& w, http::Request& r);
  void patchSettings(http::ResponseWriter& w, http::Request& r);
  void getManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r);
  void postManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r);
  void deleteManagedSettingsPolicy(http::ResponseWriter& w, http::Request& r);

  // The document for a settings row (the row in force), as GET and PATCH answer.
  Settings settingsWithOverride(const ctx::Context& c, bool found, const domain::SettingsOverride& row);
  // The status of the managed-settings policy at now.
  ManagedSettingsPolicyStatus managedSettingsPolicyStatus(const ctx::Context& c, timex::Time now);

 private:
  struct patchSettingsRequest;
  struct patchOutcome;
  std::optional<SettingsManagement> settingsManagement(timex::Time now);
  RuntimeTuningAuto runtimeTuningAuto(const ctx::Context& c);
  std::string effectiveModelsDirectory(bool found, const domain::SettingsOverride& row) const;
  bool managedSettingsRestartRequired(const ctx::Context& c);
  std::string bindHostInForce(const ctx::Context& c);
  // The sections of a patch applied to the local row; false when it refused
  // (the reply written).
  bool applyPatch(http::ResponseWriter& w, http::Request& r, const patchSettingsRequest& req, patchOutcome& out);
  // The id of a llama.cpp service that runs now, if any.
  errs::Result<std::optional<std::string>> llamaCppGPUOffloadChangeBlocked(const ctx::Context& c);
  void applyLiveSettings(const http::Request& r, const patchSettingsRequest& req, const domain::SettingsOverride& row,
                         const domain::SettingsOverride& in_force);
  timex::Time now() const { return clock_->now(); }

  httpapi::Server& server_;
  SettingsDeps deps_;
  std::shared_ptr<timex::Clock> clock_;
};

// The routes of the family with their handlers; the handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SettingsAPI> api);

}  // namespace halyx::settingsapi
