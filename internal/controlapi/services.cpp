// Service routes and service actions: the runtimes of the catalogue seen
// through their stored records, their public views, diagnostics, update state
// and installed versions, and the actions that become queued jobs.
#include <algorithm>

#include "internal/actionjobs/audit.h"
#include "internal/controlapi/control_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/providers/kinds.h"
#include "internal/runtimecopy/runtimecopy.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::controlapi {

namespace controlservices {

namespace json = boost::json;

domain::Service service_for_descriptor(const RuntimeDescriptor& d) {
  domain::Service s;
  s.ID = d.ID;
  s.Name = d.Name;
  s.Kind = d.Kind;
  s.State = std::string(domain::ServiceStateUnknown);
  s.Managed = d.Managed;
  s.Enabled = true;
  s.Metadata = d.Metadata;
  return s;
}

domain::Service apply_descriptor_defaults(domain::Service s, const RuntimeDescriptor& d) {
  if (s.Name.empty()) s.Name = d.Name;
  if (s.Kind.empty()) s.Kind = d.Kind;
  s.Managed = s.Managed || d.Managed;
  json::object merged = d.Metadata;
  for (const auto& kv : s.Metadata) merged[kv.key()] = kv.value();
  s.Metadata = std::move(merged);
  return s;
}

json::value service_details(std::string_view id) { return json::object{{"serviceId", id}}; }

void write_invalid_service_id(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Service ID must use letters, numbers, dots, underscores, or hyphens.",
                service_details(id));
}

// The service a route's id names, as the API shows it; answers 400 for an id
// of the wrong form, 500 when the lookup failed and 404 when there is no such
// service, and then gives nothing.
std::optional<domain::Service> named_service_or_answer(ControlAPI& api, http::ResponseWriter& w,
                                                       const http::Request& r, std::string_view id) {
  if (!validProviderID(id)) {
    write_invalid_service_id(w, r, id);
    return std::nullopt;
  }
  auto found = api.serviceByID(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return std::nullopt;
  }
  if (!*found) httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service was not found.", service_details(id));
  return std::move(*found);
}

struct ServiceList {
  std::vector<domain::Service> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &ServiceList::Data)); }
};

struct VersionList {
  std::vector<ManagedRuntimeVersion> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &VersionList::Data)); }
};

std::vector<ManagedRuntimeVersion> with_active_state(std::vector<ManagedRuntimeVersion> list,
                                                     const domain::Service& service) {
  auto state = runtimes::RuntimeInstallStateFromMetadata(service.Metadata);
  if (!state || state->Strategy != "managed" || state->RuntimeVersion.empty()) return list;
  for (auto& v : list) v.Active = v.RuntimeID == service.ID && v.RuntimeVersion == state->RuntimeVersion;
  return list;
}

// The install state as the public views show it.
json::object install_state_object(const runtimes::RuntimeInstallState& s, bool full) {
  json::object o;
  o["strategy"] = s.Strategy;
  o["executable"] = s.Executable;
  auto put = [&](std::string_view k, const std::string& v) {
    if (full || !v.empty()) o[k] = v;
  };
  put("runtimeVersion", s.RuntimeVersion);
  put("releaseVersion", s.ReleaseVersion);
  put("backend", s.Backend);
  put("executablePath", s.ExecutablePath);
  put("lastAction", s.LastAction);
  put("updatedAt", s.UpdatedAt);
  return o;
}

// The public subset when no richer view is configured: platform facts, the
// install state and the managing program; probe maps are left out because
// only their own sanitiser knows what of them is safe to show.
std::optional<json::object> minimal_public_metadata(const domain::Service& s) {
  json::object out;
  if (auto p = runtimes::metadataText(s.Metadata, "platform"); !p.empty() && textfmt::valid_utf8(p) && p.size() <= 32) {
    out["platform"] = p;
  }
  if (const json::value* v = s.Metadata.if_contains("platforms"); v && v->is_array()) {
    json::array list;
    for (const auto& e : v->get_array()) {
      if (list.size() >= 16) break;
      if (e.is_string() && !e.get_string().empty() && e.get_string().size() <= 32) list.push_back(e);
    }
    if (!list.empty()) out["platforms"] = std::move(list);
  }
  if (auto state = runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) {
    json::object o = install_state_object(*state, false);
    o.erase("executablePath");
    out["runtimeInstall"] = std::move(o);
  }
  if (textfmt::trim_space(runtimes::metadataText(s.Metadata, "managedBy")) == runtimes::ManagedByHalyx) {
    out["managedBy"] = runtimes::ManagedByHalyx;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

constexpr std::string_view kServiceActions[] = {"install", "start",     "stop",    "restart", "update",
                                                "rollback", "uninstall", "disable", "enable"};

bool is_valid_service_action(std::string_view a) {
  return std::find(std::begin(kServiceActions), std::end(kServiceActions), a) != std::end(kServiceActions);
}

// The diagnostics document when no richer builder is configured.
json::object minimal_diagnostics(const std::optional<RuntimeDescriptor>& entry,
                                 const std::vector<ManagedRuntimeVersion>& versions, const domain::Service& s) {
  json::object d;
  d["serviceId"] = s.ID;
  d["name"] = s.Name;
  d["kind"] = s.Kind;
  d["state"] = s.State;
  if (!s.BaseURL.empty() && s.Kind != "cluster") d["baseUrl"] = s.BaseURL;
  d["managed"] = s.Managed;
  d["cataloged"] = entry.has_value();
  if (entry && entry->DefaultPort > 0) d["defaultPort"] = entry->DefaultPort;
  json::array families;
  for (const auto& f : providers::EndpointFamiliesForKind(s.Kind)) families.emplace_back(json::string(f));
  if (!families.empty()) d["endpointFamilies"] = std::move(families);
  const bool actionable = entry && entry->Managed && !entry->Executable.empty();
  const bool ours = textfmt::trim_space(runtimes::metadataText(s.Metadata, "managedBy")) == runtimes::ManagedByHalyx;
  json::array actions;
  for (std::string_view a : kServiceActions) {
    const bool needs_process = a == "stop" || a == "restart";
    json::object row;
    row["action"] = json::string(a);
    bool supported = actionable && (!needs_process || ours);
    row["supported"] = supported;
    if (supported) row["jobKind"] = "runtime." + std::string(a);
    if (needs_process) row["requiresManagedProcess"] = true;
    actions.emplace_back(std::move(row));
  }
  d["actions"] = std::move(actions);
  if (entry) {
    d["executable"] = json::object{{"name", entry->Executable}, {"checked", false}, {"available", false}};
  }
  if (auto state = runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) d["runtimeInstall"] = install_state_object(*state, false);
  if (!runtimes::metadataText(s.Metadata, "modelsDir").empty()) d["config"] = json::object{{"modelsDirConfigured", true}};
  if (!versions.empty()) {
    std::string text = jsonx::encode(versions);
    if (auto v = jsonx::parse(text)) d["managedVersions"] = std::move(*v);
  }
  return d;
}

struct serviceActionRequest {
  std::string Action;
  int64_t Port = 0;
  std::string RuntimeVersion;
  std::optional<runtimecopy::Source> ArtifactSource;
  std::string Backend;
  std::optional<json::object> Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = serviceActionRequest;
    return std::make_tuple(field("action", &R::Action), field("port", &R::Port),
                           field("runtimeVersion", &R::RuntimeVersion), field("artifactSource", &R::ArtifactSource),
                           field("backend", &R::Backend), field("metadata", &R::Metadata));
  }
};

bool accepts_port(std::string_view a) { return a == "install" || a == "start" || a == "restart" || a == "update"; }
bool requires_installed_runtime(std::string_view a) {
  return a == "stop" || a == "start" || a == "restart" || a == "rollback" || a == "uninstall";
}

}  // namespace controlservices

errs::Result<std::optional<domain::Service>> ControlAPI::serviceByID(const ctx::Context& c, std::string_view id) {
  using Out = std::optional<domain::Service>;
  auto stored = deps_.Store->FindService(c, id);
  if (!stored) return errs::fail(stored.error());
  std::optional<RuntimeDescriptor> entry;
  if (deps_.Catalogue) entry = deps_.Catalogue->Find(id);
  if (*stored && entry) return Out(controlservices::apply_descriptor_defaults(**stored, *entry));
  if (*stored) return Out(**stored);
  if (entry) return Out(controlservices::service_for_descriptor(*entry));
  return Out();
}

domain::Service ControlAPI::publicService(const domain::Service& service) {
  domain::Service out = service;
  if (out.Kind == "cluster") out.BaseURL.clear();
  std::optional<boost::json::object> meta =
      deps_.Views ? deps_.Views->PublicServiceMetadata(service) : controlservices::minimal_public_metadata(service);
  out.Metadata = meta ? std::move(*meta) : boost::json::object{};
  return out;
}

std::vector<domain::Service> ControlAPI::publicServices(const std::vector<domain::Service>& services) {
  std::vector<domain::Service> out;
  out.reserve(services.size());
  for (const auto& s : services) out.push_back(publicService(s));
  return out;
}

void ControlAPI::listServices(http::ResponseWriter& w, http::Request& r) {
  using namespace controlservices;
  auto stored = deps_.Store->ListServices(r.context);
  if (!stored) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list services.");
    return;
  }
  std::vector<domain::Service> list;
  std::vector<RuntimeDescriptor> catalogue;
  if (deps_.Catalogue) catalogue = deps_.Catalogue->Descriptors();
  for (const auto& d : catalogue) {
    auto it = std::find_if(stored->begin(), stored->end(), [&](const domain::Service& s) { return s.ID == d.ID; });
    list.push_back(it == stored->end() ? service_for_descriptor(d) : apply_descriptor_defaults(*it, d));
  }
  std::vector<domain::Service> others;
  for (const auto& s : *stored) {
    bool known = std::any_of(catalogue.begin(), catalogue.end(), [&](const RuntimeDescriptor& d) { return d.ID == s.ID; });
    if (!known) others.push_back(s);
  }
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& s : others) list.push_back(std::move(s));
  if (deps_.Status) list = deps_.Status->ProbeServices(r.context, list);
  httpapi::writeJSON(w, 200, ServiceList{publicServices(list)});
}

void ControlAPI::getService(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  auto found = controlservices::named_service_or_answer(*this, w, r, id);
  if (!found) return;
  domain::Service s = *found;
  if (deps_.Status) s = deps_.Status->ProbeService(r.context, s);
  httpapi::writeJSON(w, 200, publicService(s));
}

void ControlAPI::getServiceDiagnostics(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  auto found = controlservices::named_service_or_answer(*this, w, r, id);
  if (!found) return;
  domain::Service s = *found;
  if (deps_.Status) s = deps_.Status->ProbeService(r.context, s);
  std::optional<RuntimeDescriptor> entry;
  if (deps_.Catalogue) entry = deps_.Catalogue->Find(id);
  std::vector<ManagedRuntimeVersion> versions;
  const bool listable = entry && entry->Managed && !entry->Executable.empty();
  if (!textfmt::trim_space(deps_.RuntimeDir).empty() && listable && deps_.Inventory) {
    auto listed = deps_.Inventory->ListManagedRuntimeVersionsForRuntime(deps_.RuntimeDir, id);
    if (!listed) {
      return httpapi::writeAPIError(w, &r, 500, "RUNTIME_INVENTORY_UNAVAILABLE", "Unable to list runtime versions.");
    }
    versions = controlservices::with_active_state(std::move(*listed), s);
  }
  boost::json::object doc =
      deps_.Views ? deps_.Views->Build(versions, s) : controlservices::minimal_diagnostics(entry, versions, s);
  // The cluster's address never leaves the machine, whoever built the view.
  if (s.Kind == "cluster") doc.erase("baseUrl");
  httpapi::writeJSONInOrder(w, 200, doc);
}

void ControlAPI::getServiceUpdate(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  auto found = controlservices::named_service_or_answer(*this, w, r, id);
  if (!found) return;
  if (!deps_.RuntimeUpdates) {
    httpapi::writeJSONInOrder(w, 200,
              boost::json::object{{"object", "quav.halyx.runtime_update"},
                                  {"serviceId", id},
                                  {"status", "disabled"},
                                  {"updateAvailable", false},
                                  {"installAvailable", false}});
    return;
  }
  const bool truthy = textfmt::parse_bool(textfmt::trim_space(r.query_value("refresh"))).value_or(false);
  if (truthy && deps_.RuntimeUpdates->OffersClearCache()) deps_.RuntimeUpdates->ClearCache();
  auto summary = deps_.RuntimeUpdates->Check(r.context, *found);
  if (!summary) {
    return httpapi::writeAPIError(w, &r, 500, "RUNTIME_INVENTORY_UNAVAILABLE", "Unable to check runtime update state.");
  }
  httpapi::writeJSONInOrder(w, 200, *summary);
}

void ControlAPI::listServiceVersions(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  auto found = controlservices::named_service_or_answer(*this, w, r, id);
  if (!found) return;
  std::optional<RuntimeDescriptor> entry;
  if (deps_.Catalogue) entry = deps_.Catalogue->Find(id);
  controlservices::VersionList out;
  if (entry && entry->Managed && !entry->Executable.empty()) {
    errs::Result<std::vector<ManagedRuntimeVersion>> listed = std::vector<ManagedRuntimeVersion>{};
    if (textfmt::trim_space(deps_.RuntimeDir).empty()) {
      listed = errs::fail("runtime directory must be set");
    } else if (deps_.Inventory) {
      listed = deps_.Inventory->ListManagedRuntimeVersionsForRuntime(deps_.RuntimeDir, id);
    }
    if (!listed) {
      return httpapi::writeAPIError(w, &r, 500, "RUNTIME_INVENTORY_UNAVAILABLE", "Unable to list runtime versions.");
    }
    out.Data = controlservices::with_active_state(std::move(*listed), *found);
  }
  httpapi::writeJSON(w, 200, out);
}

// ---- service actions

void writeActiveActionJobConflict(http::ResponseWriter& w, const http::Request& r, const domain::Job& job,
                                  const actionjobs::Target& target) {
  boost::json::object d{{"jobId", job.ID}, {"kind", job.Kind}, {"state", job.State}};
  if (!target.ServiceID.empty()) d["serviceId"] = target.ServiceID;
  if (!target.ProviderID.empty()) d["providerId"] = target.ProviderID;
  httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "An active job already targets this service or provider.", d);
}

void writeModelWorkersRunning(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (errs::is(err, errModelWorkersRunning)) {
    httpapi::writeAPIError(w, &r, 409, "MODEL_WORKERS_RUNNING", "A model on this Mac did not stop. Restart the Mac, then try again.");
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Halyx could not check the models running on this Mac. Try again.");
}

errs::Status ControlAPI::stopModelsForUpdate(const http::Request& r) {
  ModelWorkerControl* workers = deps_.Workers.get();
  if (!workers) return {};  // no workers or cluster models on this platform
  auto release = workers->Hold(r.context, "runtime_stopping");
  if (!release) return errs::fail(errModelWorkersRunning);
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*release};
  if (workers->ClusterNeedsUnload()) {
    if (auto st = workers->UnloadAllClusterModels(r.context); !st && !errs::is(st.error(), ErrClusterNotFormed)) {
      return errs::fail(errModelWorkersRunning);
    }
  }
  auto running = workers->RunningWorkers(r.context);
  if (!running) return errs::fail(running.error());
  if (running->empty()) return {};
  {
    auto [stop_ctx, cancel] = ctx::with_timeout(r.context, std::chrono::seconds(60));
    ctx::CancelGuard guard(cancel);
    (void)workers->StopWorker(stop_ctx, "");
  }
  auto again = workers->RunningWorkers(r.context);
  if (!again || !again->empty()) return errs::fail(errModelWorkersRunning);
  return {};
}

// ---- service actions

// What one service action has read and decided so far.
struct ControlAPI::serviceAction {
  std::string id;
  RuntimeDescriptor entry;
  controlservices::serviceActionRequest req;
  httpapi::auditActor actor;
  // A node's controller asking through the node route.
  bool nodeController = false;
  int64_t port = 0;
  std::string runtimeVersion;
  std::string backend;
  domain::Service record;
};

void ControlAPI::requestServiceAction(http::ResponseWriter& w, http::Request& r) {
  auto action = readServiceAction(w, r);
  if (!action || !checkServiceActionOptions(w, r, *action) || !prepareServiceRecord(w, r, *action) ||
      !stopWorkersBeforeEngineChange(w, r, *action)) {
    return;
  }
  enqueueServiceAction(w, r, *action);
}

// The service must be a runtime of the catalogue other than the cluster,
// known before the body is read; node controllers only install or start
// with safe defaults.
std::optional<ControlAPI::serviceAction> ControlAPI::readServiceAction(http::ResponseWriter& w, http::Request& r) {
  using namespace controlservices;
  serviceAction a;
  a.id = r.path_value("id");
  if (!validProviderID(a.id)) {
    write_invalid_service_id(w, r, a.id);
    return std::nullopt;
  }
  std::optional<RuntimeDescriptor> entry;
  if (deps_.Catalogue) entry = deps_.Catalogue->Find(a.id);
  if (!entry || entry->Cluster) {
    httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service was not found.", service_details(a.id));
    return std::nullopt;
  }
  a.entry = std::move(*entry);
  serviceActionRequest& req = a.req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid service action object.");
    return std::nullopt;
  }
  if (!is_valid_service_action(req.Action)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Service action is not supported.",
                           json::object{{"action", req.Action}});
    return std::nullopt;
  }
  a.actor = httpapi::auditActorFromContext(r.context);
  a.nodeController = r.path.starts_with("/v1/inference-node/") && !a.actor.ID.empty() &&
                     (a.actor.Role == domain::TokenRoleNode || a.actor.Role == domain::TokenRoleAdmin ||
                      a.actor.Role.empty());
  if (a.nodeController) {
    const std::string& action = req.Action;
    const bool has_version = !textfmt::trim_space(req.RuntimeVersion).empty();
    const bool allowed = (action == "install" && has_version) ||
                         ((action == "install" || action == "start") && !has_version && !req.ArtifactSource);
    const bool safe = req.Port == 0 && req.Backend.empty() && (!req.Metadata || req.Metadata->empty());
    if (!allowed || !safe) {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN",
                             "Node controllers may only install or start managed runtimes with safe defaults.");
      return std::nullopt;
    }
  }
  return a;
}

// The port, runtime version, backend and artifact source each belong to
// some actions only, and must be well formed where they do.
bool ControlAPI::checkServiceActionOptions(http::ResponseWriter& w, http::Request& r, serviceAction& a) {
  using namespace controlservices;
  auto bad = [&](std::string_view message, std::optional<json::value> details = std::nullopt) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
    return false;
  };
  const serviceActionRequest& req = a.req;
  const std::string& action = req.Action;
  if (req.Port < 0 || req.Port > 65535) {
    return bad("Service action port must be between 1 and 65535 when provided.", json::object{{"port", req.Port}});
  }
  if (req.Port > 0 && !accepts_port(action)) {
    return bad("Service action port is only supported for install, start, restart, and update.",
               json::object{{"action", action}});
  }
  if (accepts_port(action)) {
    if (a.entry.DefaultPort == 0) {
      a.port = req.Port;
    } else if (req.Port == 0 || req.Port == a.entry.DefaultPort) {
      a.port = a.entry.DefaultPort;
    } else {
      return bad("Runtime service uses a fixed Halyx-managed port.",
                 json::object{{"serviceId", a.id}, {"port", req.Port}});
    }
  }
  a.runtimeVersion = std::string(textfmt::trim_space(req.RuntimeVersion));
  const std::string& runtime_version = a.runtimeVersion;
  if (action == "rollback" && runtime_version.empty()) return bad("runtimeVersion is required for rollback service actions");
  if (!runtime_version.empty() && action != "install" && action != "update" && action != "rollback") {
    return bad("runtimeVersion is only supported for install, update, and rollback service actions");
  }
  if (!runtime_version.empty() &&
      (runtime_version == "." || runtime_version == ".." || runtime_version.find('/') != std::string::npos ||
       runtime_version.find('\\') != std::string::npos)) {
    return bad("runtimeVersion must be a single path segment");
  }
  a.backend = textfmt::ascii_lower(textfmt::trim_space(req.Backend));
  if (!a.backend.empty()) {
    if (action != "install" && action != "update") {
      return bad("backend is only supported for install and update service actions");
    }
    constexpr std::string_view backends[] = {"automatic", "cpu", "metal", "cuda", "rocm", "vulkan", "sycl"};
    if (std::find(std::begin(backends), std::end(backends), a.backend) == std::end(backends)) {
      return bad("backend must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl");
    }
  }
  if (req.ArtifactSource) {
    if (action != "install" && action != "update") {
      return bad("artifactSource is only supported for install and update actions.");
    }
    const auto& src = *req.ArtifactSource;
    if (textfmt::trim_space(src.Grant).empty() || src.BaseURLs.empty() || src.BaseURLs.size() > 16) {
      return bad("artifactSource needs a grant and one to 16 source addresses.");
    }
    for (const auto& u : src.BaseURLs) {
      if (!runtimecopy::CleanBaseURL(u)) return bad("artifactSource addresses must be private-network HTTP origins.");
    }
  }
  if (req.Metadata && !req.Metadata->empty()) return bad("service action metadata field is not supported");
  return true;
}

// The record the action runs on: the stored one over the catalogue's
// defaults, installed where the action needs it, with a stale running state
// seen through and the port it will listen on.
bool ControlAPI::prepareServiceRecord(http::ResponseWriter& w, http::Request& r, serviceAction& a) {
  using namespace controlservices;
  const std::string& action = a.req.Action;
  a.record = service_for_descriptor(a.entry);
  auto stored = deps_.Store->FindService(r.context, a.id);
  if (!stored) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return false;
  }
  if (*stored) a.record = apply_descriptor_defaults(**stored, a.entry);
  domain::Service& record = a.record;
  if (requires_installed_runtime(action) && !runtimes::RuntimeInstallStateFromMetadata(record.Metadata)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Install the Halyx-managed runtime before running this service action.",
                           json::object{{"serviceId", a.id}, {"action", action}});
    return false;
  }
  // A start of a record that says running, but whose process is gone.
  if (deps_.Status && action == "start" && a.port > 0 && record.State == domain::ServiceStateRunning) {
    domain::Service probed = deps_.Status->ProbeService(r.context, record);
    if (probed.State == domain::ServiceStateStopped) record = runtimes::StoppedService(record);
  }
  if (a.port > 0) {
    const bool running = record.State == domain::ServiceStateRunning;
    if (action == "start" && running) {
      if (auto current = runtimes::PortFromBaseURL(record.BaseURL); current && *current != a.port) {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                               "Service is already running on a different port; use restart to change ports.",
                               json::object{{"field", "port"}, {"action", action}, {"currentPort", *current}});
        return false;
      }
    }
    if (!(action == "start" && running)) record.BaseURL = runtimes::BaseURLForPort(a.port);
  }
  return true;
}

// The engine files of MLX change only after its workers stopped.
bool ControlAPI::stopWorkersBeforeEngineChange(http::ResponseWriter& w, http::Request& r, serviceAction& a) {
  const std::string& action = a.req.Action;
  if (a.id != "mlx" || (action != "update" && action != "rollback" && action != "uninstall")) return true;
  if (auto st = stopModelsForUpdate(r); !st) {
    writeModelWorkersRunning(w, r, st.error());
    return false;
  }
  return true;
}

// One action per service at a time: the job is queued with its audit event
// unless another active job holds the service, then the runner takes it.
void ControlAPI::enqueueServiceAction(http::ResponseWriter& w, http::Request& r, serviceAction& a) {
  if (!deps_.ActionQueue) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create service job.");
    return;
  }
  actionjobs::RuntimeActionRequest enqueue;
  enqueue.Service = a.record;
  enqueue.Action = a.req.Action;
  enqueue.Port = a.port;
  enqueue.RuntimeVersion = a.runtimeVersion;
  enqueue.ArtifactSource = a.req.ArtifactSource;
  enqueue.Backend = a.backend;
  if (a.nodeController) enqueue.Metadata["nodeControllerTokenId"] = a.actor.ID;
  enqueue.ActorType = a.actor.Type;
  enqueue.ActorID = a.actor.ID;
  enqueue.OnFallbackAuditError = [](const domain::AuditEvent& event, const errs::Error& err) {
    logging::warn("record audit event failed", {{"action", event.Action},
                                                {"resourceType", event.ResourceType},
                                                {"resourceId", event.ResourceID},
                                                {"error", err}});
  };
  auto result = deps_.ActionQueue->EnqueueRuntimeAction(r.context, enqueue);
  if (!result) {
    if (errs::is(result.error(), actionjobs::ErrRuntimeSettings)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load runtime settings.");
    } else if (errs::is(result.error(), actionjobs::ErrActiveInspect)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect active jobs.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create service job.");
    }
    return;
  }
  if (result->Conflicted) {
    writeActiveActionJobConflict(w, r, result->ConflictJob, actionjobs::Target{.ServiceID = a.id});
    return;
  }
  if (deps_.Runtime) deps_.Runtime->Start(result->StartRequest);
  httpapi::writeJSON(w, 202, publicJob(result->Job));
}

}  // namespace halyx::controlapi
