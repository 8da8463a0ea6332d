// The router model's status and its preparation: "prepare_router" queues the
// one job that brings the router model closer to ready (a pull of the model,
// or a start of the runtime that has it).
#include <map>
#include <string>

#include "internal/actionjobs/audit.h"
#include "internal/actionjobs/queue.h"
#include "internal/controlapi/control_api.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/modelsapi/job_queue.h"
#include "internal/modelsapi/models_api.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/routepackapi/router_status.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

std::string meta_text(const json::object& m, std::string_view key) { return actionjobs::JobMetadataString(m, key); }

bool model_ready_on(const domain::Model& m, const domain::Service& service) {
  if (m.ID.empty() || m.ProviderID != service.ID || !m.IsLocal || m.Metadata.empty()) return false;
  return meta_text(m.Metadata, "serviceId") == service.ID && meta_text(m.Metadata, "managedBy") == "quav-halyx";
}

bool model_matches_backend(const domain::Model& m, const smartroute::BackendSpec& spec) {
  std::string_view id = textfmt::trim_space(m.ID);
  std::string prefix = std::string(textfmt::trim_space(m.ProviderID)) + "/";
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (smartroute::IsRouterRuntimeModel(spec.ServiceID, id)) return true;
  for (std::string_view key : {"upstreamModelId", "runtimeName", "fileName"}) {
    const json::value* v = m.Metadata.if_contains(key);
    if (v && v->is_string() && smartroute::IsRouterRuntimeModel(spec.ServiceID, std::string_view(v->get_string()))) {
      return true;
    }
  }
  return false;
}

SmartRouteBackendCandidate candidate_for(const smartroute::BackendSpec& spec, const domain::Service& service) {
  SmartRouteBackendCandidate c;
  c.ID = std::string(spec.ID);
  c.ServiceID = std::string(spec.ServiceID);
  c.Kind = service.Kind.empty() ? std::string(spec.ID) : service.Kind;
  if (!runtimes::ServiceSupportsHost(service)) {
    c.Status = "unsupported_platform";
    c.MessageKey = "smartRoute.backend.unsupportedPlatform";
  } else if (smartRouteServiceDetected(service)) {
    c.Status = "available";
    c.Available = true;
    c.MessageKey = "smartRoute.backend.available";
  } else {
    c.Status = "needs_setup";
    c.MessageKey = "smartRoute.backend.needsSetup";
  }
  return c;
}

bool running(const domain::Service& s) { return s.State == domain::ServiceStateRunning; }

const SmartRouteBackendState* first_available(const std::vector<SmartRouteBackendState>& states) {
  for (const auto& s : states) {
    if (s.candidate.Available && running(s.service)) return &s;
  }
  for (const auto& s : states) {
    if (s.candidate.Available) return &s;
  }
  return nullptr;
}

std::string status_message_key(std::string_view status) {
  if (status == "failed") return "smartRoute.status.failed";
  if (status == "downloading") return "smartRoute.status.downloading";
  return "smartRoute.status.missing";
}

// The public form of a job, which never names the router model: the status
// tells which backend is being set up instead.
domain::Job public_job(const domain::Job& job) {
  domain::Job out = controlapi::publicJob(job);
  for (std::string_view key : {"modelId", "blockedByModelId"}) {
    if (smartroute::IsRouterModelID(meta_text(out.Metadata, key))) out.Metadata.erase(key);
  }
  return out;
}

json::value candidates_json(const std::vector<SmartRouteBackendCandidate>& list) {
  auto v = jsonx::parse(jsonx::encode(list));
  return v ? *v : json::value(json::array{});
}

struct SmartRouteActionInput {
  std::string Action;
  std::string Backend;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("action", &SmartRouteActionInput::Action),
                           jsonx::field("backend", &SmartRouteActionInput::Backend));
  }
};

struct SmartRouteActionResult {
  std::string Action;
  bool Accepted = false;
  std::string RouterModelStatus;
  std::string SelectedBackend;
  std::vector<SmartRouteBackendCandidate> CompatibleBackends;
  std::optional<domain::Job> Job;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = SmartRouteActionResult;
    return std::make_tuple(field("action", &R::Action), field("accepted", &R::Accepted),
                           field("routerModelStatus", &R::RouterModelStatus),
                           field("selectedBackend", &R::SelectedBackend, omitempty),
                           field("compatibleBackends", &R::CompatibleBackends, omitempty),
                           field("job", &R::Job, omitempty), field("messageKey", &R::MessageKey, omitempty));
  }
};

}  // namespace

bool smartRouteServiceDetected(const domain::Service& service) {
  if (!service.Enabled) return false;
  if (running(service)) return true;
  if (service.Kind == "ollama") return false;
  if (!runtimes::RuntimeInstallStateFromMetadata(service.Metadata)) return false;
  const json::value* probe = service.Metadata.if_contains("executableProbe");
  if (probe && probe->is_object()) {
    const json::value* available = probe->get_object().if_contains("available");
    if (available && available->is_bool()) return available->get_bool();
  }
  return true;
}

std::optional<domain::Model> smartRouteModelForBackend(const smartroute::BackendSpec& spec,
                                                       const domain::Service& service,
                                                       const std::vector<domain::Model>& models) {
  for (const auto& m : models) {
    if (m.ID == spec.ModelID && model_ready_on(m, service)) return m;
  }
  for (const auto& m : models) {
    if (m.ID == spec.ModelID) continue;
    if (m.Hidden && !smartroute::IsRouterModel(m)) continue;
    if (model_ready_on(m, service) && model_matches_backend(m, spec)) return m;
  }
  return std::nullopt;
}

SmartRouteStatus smartRouteStatusFromState(const std::vector<SmartRouteBackendState>& states) {
  SmartRouteStatus out;
  for (const auto& s : states) out.CompatibleBackends.push_back(s.candidate);
  for (const auto& s : states) {
    if (!s.activeJob) continue;
    out.RouterModelStatus = "downloading";
    out.SelectedBackend = s.candidate.ID;
    out.ActiveJob = s.activeJob;
    out.MessageKey = "smartRoute.status.downloading";
    return out;
  }
  for (const auto& s : states) {
    if (s.model && s.candidate.Available && running(s.service)) {
      out.RouterModelStatus = "ready";
      out.SelectedBackend = s.candidate.ID;
      out.MessageKey = "smartRoute.status.ready";
      return out;
    }
  }
  out.RouterModelStatus = "missing";
  if (const auto* s = first_available(states)) {
    out.SelectedBackend = s->candidate.ID;
    out.MessageKey = "smartRoute.status.missing";
  } else {
    out.MessageKey = "smartRoute.status.noCompatibleRuntime";
  }
  return out;
}

errs::Result<std::vector<SmartRouteBackendState>> RoutePackAPI::smartRouteState(const ctx::Context& c) {
  auto services = deps_.Store->ListServices(c);
  if (!services) return errs::fail(services.error());
  std::map<std::string, domain::Service, std::less<>> by_id;
  for (auto& s : runtimes::MergeServices(*services)) by_id.emplace(s.ID, std::move(s));
  auto models = deps_.Store->ListModels(c);
  if (!models) return errs::fail(models.error());
  auto jobs = deps_.Store->ListJobs(c);
  if (!jobs) return errs::fail(jobs.error());
  std::map<std::string, domain::Job, std::less<>> active;
  for (const auto& job : *jobs) {
    if (job.State != "queued" && job.State != "running") continue;
    if (!job.Kind.starts_with("model.") && !job.Kind.starts_with("runtime.")) continue;
    std::string model_id = meta_text(job.Metadata, "modelId");
    if (!smartroute::IsRouterModelID(model_id)) continue;
    active.insert_or_assign(model_id, job);
  }
  std::vector<SmartRouteBackendState> out;
  for (const auto& spec : smartroute::BackendSpecs()) {
    SmartRouteBackendState st;
    st.spec = spec;
    if (auto it = by_id.find(spec.ServiceID); it != by_id.end()) st.service = it->second;
    if (deps_.Prober) st.service = deps_.Prober->ProbeService(c, st.service);
    st.candidate = candidate_for(spec, st.service);
    st.model = smartRouteModelForBackend(spec, st.service, *models);
    if (auto it = active.find(spec.ModelID); it != active.end()) st.activeJob = public_job(it->second);
    out.push_back(std::move(st));
  }
  return out;
}

SmartRouteStatus RoutePackAPI::smartRouteStatusWithClassifier(const ctx::Context& c, SmartRouteStatus status) {
  if (!deps_.RouterStatus || status.RouterModelStatus != "ready") return status;
  std::string own = deps_.RouterStatus(c);
  if (own.empty() || own == "ready") return status;
  status.RouterModelStatus = own;
  status.MessageKey = status_message_key(own);
  return status;
}

errs::Result<SmartRouteStatus> RoutePackAPI::smartRouteStatus(const ctx::Context& c) {
  auto states = smartRouteState(c);
  if (!states) return errs::fail(states.error());
  SmartRouteStatus out = smartRouteStatusWithClassifier(c, smartRouteStatusFromState(*states));
  for (auto f : domain::RouteRuleFacts) out.RuleFacts.emplace_back(f);
  for (auto f : domain::RouteGuardFacts) out.GuardFacts.emplace_back(f);
  return out;
}

void RoutePackAPI::getSmartRouteStatus(http::ResponseWriter& w, http::Request& r) {
  auto status = smartRouteStatus(r.context);
  if (!status) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load Smart Route status.");
    return;
  }
  httpapi::writeJSON(w, 200, *status);
}

void RoutePackAPI::requestSmartRouteAction(http::ResponseWriter& w, http::Request& r) {
  SmartRouteActionInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Smart Route action object.");
    return;
  }
  if (in.Action != "prepare_router") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Smart Route action is not supported.",
                           json::value(json::object{{"action", in.Action}}));
    return;
  }
  auto states = smartRouteState(r.context);
  if (!states) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load Smart Route status.");
    return;
  }
  SmartRouteStatus status = smartRouteStatusWithClassifier(r.context, smartRouteStatusFromState(*states));
  SmartRouteActionResult out{.Action = in.Action,
                             .RouterModelStatus = status.RouterModelStatus,
                             .SelectedBackend = status.SelectedBackend,
                             .CompatibleBackends = status.CompatibleBackends};
  if (status.ActiveJob) {
    out.Job = status.ActiveJob;
    out.MessageKey = "smartRoute.prepare.alreadyRunning";
    httpapi::writeJSON(w, 200, out);
    return;
  }
  if (status.RouterModelStatus == "ready") {
    out.MessageKey = "smartRoute.prepare.ready";
    httpapi::writeJSON(w, 200, out);
    return;
  }
  const SmartRouteBackendState* chosen = nullptr;
  if (!in.Backend.empty()) {
    for (const auto& s : *states) {
      if (s.candidate.ID == in.Backend && s.candidate.Available) chosen = &s;
    }
  } else {
    for (const auto& s : *states) {
      if (s.candidate.ID == status.SelectedBackend && s.candidate.Available) chosen = &s;
    }
    if (!chosen) chosen = first_available(*states);
  }
  if (!chosen) {
    if (!in.Backend.empty()) {
      httpapi::writeAPIError(
          w, &r, 400, "INVALID_REQUEST", "Requested Smart Route runtime is not available.",
          json::value(json::object{{"backend", in.Backend}, {"compatibleBackends", candidates_json(out.CompatibleBackends)}}));
    } else {
      httpapi::writeAPIError(w, &r, 409, "SMART_ROUTE_NO_COMPATIBLE_RUNTIME",
                             "Smart Route needs a compatible local runtime before setup can start.",
                             json::value(json::object{{"compatibleBackends", candidates_json(out.CompatibleBackends)}}));
    }
    return;
  }
  auto queued = chosen->model ? queueSmartRouteRuntimeReadyJob(r, *chosen) : queueSmartRoutePrepareJob(r, *chosen);
  if (!queued) {
    const errs::Error& err = queued.error();
    if (errs::is(err, actionjobs::ErrActiveInspect)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect active jobs.");
    } else if (chosen->model && errs::is(err, actionjobs::ErrRuntimeSettings)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load runtime settings.");
    } else if (chosen->model) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to start Smart Route runtime.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create Smart Route setup job.");
    }
    return;
  }
  auto& [job, conflicted] = *queued;
  out.SelectedBackend = chosen->candidate.ID;
  if (conflicted) {
    if (meta_text(job.Metadata, "modelId") == chosen->spec.ModelID) {
      out.RouterModelStatus = "downloading";
      out.Job = public_job(job);
      out.MessageKey = "smartRoute.prepare.alreadyRunning";
    } else {
      out.MessageKey = "smartRoute.prepare.runtimeBusy";
    }
    httpapi::writeJSON(w, 200, out);
    return;
  }
  server_.recordAuditEvent(r, "smart_route.prepare_requested", "smart_route", "default",
                           json::object{{"action", in.Action},
                                        {"accepted", true},
                                        {"selectedBackend", chosen->candidate.ID},
                                        {"jobId", job.ID}});
  out.Accepted = true;
  out.RouterModelStatus = "downloading";
  out.Job = public_job(job);
  out.MessageKey = "smartRoute.prepare.queued";
  httpapi::writeJSON(w, 202, out);
}

errs::Result<std::pair<domain::Job, bool>> RoutePackAPI::queueSmartRoutePrepareJob(const http::Request& r,
                                                                                   const SmartRouteBackendState& b) {
  if (!deps_.ActionQueue) return errs::fail("action queue is not configured");
  std::string pull_key = modelsapi::modelPullDestinationKey(b.service, b.spec.Model, b.spec.Repository);
  domain::Job job = modelsapi::newModelPullJob(b.spec.ServiceID, b.spec.Model, b.spec.ModelID, pull_key, b.spec.Source);
  actionjobs::Target target;
  target.ServiceID = std::string(b.spec.ServiceID);
  target.ModelPull = pull_key;
  target.ModelID = std::string(b.spec.ModelID);
  auto enq = modelsapi::enqueueJobWithAudit(server_, *deps_.ActionQueue, r, target, "", job);
  if (!enq) return errs::fail(enq.error());
  if (enq->Conflicted) return std::pair{enq->ConflictJob, true};
  if (deps_.ModelStarter) {
    modelsapi::ModelActionRequest start;
    start.Job = job;
    start.Service = b.service;
    start.Action = "pull";
    start.Model = std::string(b.spec.Model);
    start.ModelID = std::string(b.spec.ModelID);
    start.Source = std::string(b.spec.Source);
    start.Repository = std::string(b.spec.Repository);
    start.File = std::string(b.spec.File);
    // The router model is the service's own: kept out of model lists, and a
    // record already there under its id is taken over rather than refused.
    start.EnsureRuntimeReady = true;
    start.Hidden = true;
    start.AdoptExistingTarget = true;
    deps_.ModelStarter->Start(start);
  }
  return std::pair{job, false};
}

errs::Result<std::pair<domain::Job, bool>> RoutePackAPI::queueSmartRouteRuntimeReadyJob(
    const http::Request& r, const SmartRouteBackendState& b) {
  auto descriptor = runtimes::Find(b.spec.ServiceID);
  if (!descriptor) return errs::fail("smart route runtime descriptor is missing");
  if (!deps_.ActionQueue) return errs::fail("action queue is not configured");
  std::string action = running(b.service) ? "restart" : "start";
  domain::Service service = runtimes::ApplyDescriptorDefaults(b.service, *descriptor);
  if (descriptor->DefaultPort > 0) service.BaseURL = runtimes::BaseURLForPort(descriptor->DefaultPort);
  httpapi::auditActor actor = httpapi::auditActorFromContext(r.context);
  actionjobs::RuntimeActionRequest req;
  req.Service = service;
  req.Action = action;
  req.Port = descriptor->DefaultPort;
  req.Metadata = json::object{{"modelId", b.spec.ModelID}};
  req.ActorType = actor.Type;
  req.ActorID = actor.ID;
  auto result = deps_.ActionQueue->EnqueueRuntimeAction(r.context, req);
  if (!result) return errs::fail(result.error());
  if (result->Conflicted) return std::pair{result->ConflictJob, true};
  if (deps_.RuntimeStarter) deps_.RuntimeStarter->Start(result->StartRequest);
  return std::pair{result->Job, false};
}

}  // namespace halyx::routepackapi
