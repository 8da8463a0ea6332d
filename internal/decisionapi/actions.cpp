// The decision-model actions: "setup" installs a catalogue option by queueing
// a model pull (saving the default first when none is stored), "set_default"
// chooses the default decision model. Saving a default for an installed
// model moves the presets still on the retired local provider to it.
#include "internal/actionjobs/audit.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/decisionapi/decision_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/modelactions/action.h"
#include "internal/modelsapi/job_queue.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::decisionapi {

namespace json = boost::json;

namespace {

// The local provider that decision models used to run on; its presets are
// moved to the chosen default, and its record goes once nothing uses it.
constexpr std::string_view retiredProviderID = "vexa";
constexpr std::string_view retiredProviderModel = "vexa/local";

}  // namespace

void DecisionAPI::requestDecisionsAction(http::ResponseWriter& w, http::Request& r) {
  DecisionsActionInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid decisions action object.");
    return;
  }
  auto state = gatherDecisionSetupState(r.context);
  if (!state) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load decision models.");
    return;
  }
  if (in.Action == "setup") {
    setupDecisionModel(w, r, in, *state);
  } else if (in.Action == "set_default") {
    setDefaultDecisionModel(w, r, in, *state);
  } else {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Decisions action is not supported.",
                           json::value(json::object{{"action", in.Action}}));
  }
}

void DecisionAPI::setupDecisionModel(http::ResponseWriter& w, http::Request& r, const DecisionsActionInput& in,
                                     const decisionSetupState& state) {
  std::string option_id = in.OptionID;
  std::string runtime = in.Runtime;
  if (option_id.empty() || runtime.empty()) {
    auto recommended = recommendedDecisionPull(state);
    if (!recommended.found) {
      httpapi::writeAPIError(w, &r, 409, "DECISION_RUNTIME_NOT_READY",
                             "Set up a local runtime that serves decision models first, or connect a cloud provider.");
      return;
    }
    if (textfmt::is_blank(option_id)) option_id = recommended.entry.ID;
    if (textfmt::is_blank(runtime)) runtime = recommended.pull.Runtime;
  }
  auto found = decisionsetup::Find(option_id, runtime);
  if (!found.found) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose a listed decision model and runtime.",
                           json::value(json::object{{"optionId", option_id}, {"runtime", runtime}}));
    return;
  }
  auto rt = std::find_if(state.runtimes.begin(), state.runtimes.end(),
                         [&](const DecisionRuntime& x) { return x.ID == runtime; });
  if (rt == state.runtimes.end() || rt->Status != "ready") {
    std::string status = rt == state.runtimes.end() ? "" : rt->Status;
    httpapi::writeAPIError(w, &r, 409, "DECISION_RUNTIME_NOT_READY",
                           "This runtime is not ready to serve decision models.",
                           json::value(json::object{{"runtime", runtime}, {"status", status}}));
    return;
  }
  std::string model_id = rt->ServiceID + "/" + found.pull.Model;
  DecisionsActionResult out{.Action = in.Action};
  if (state.activeJob) {
    out.Job = state.activeJob;
    out.MessageKey = "decisions.setup.alreadyRunning";
    httpapi::writeJSON(w, 200, out);
    return;
  }
  // The first setup names the default before anything is installed, so the
  // model is the default as soon as its pull completes.
  if (textfmt::is_blank(state.override.DecisionDefaultModelID)) {
    if (!saveDefaultDecisionModel(r, state, model_id)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the default decision model.");
      return;
    }
  }
  if (state.catalog.contains(model_id)) {
    out.MessageKey = "decisions.setup.installed";
    httpapi::writeJSON(w, 200, out);
    return;
  }
  domain::Service service;
  if (auto it = state.services.find(rt->ServiceID); it != state.services.end()) service = it->second;
  auto queued = queueDecisionModelPull(r, service, found.entry, found.pull, model_id);
  if (!queued) {
    if (errs::is(queued.error(), actionjobs::ErrActiveInspect)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect active jobs.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create the decision model setup job.");
    }
    return;
  }
  auto& [job, conflicted] = *queued;
  out.Job = controlapi::publicJob(job);
  if (conflicted) {
    out.MessageKey = "decisions.setup.runtimeBusy";
    httpapi::writeJSON(w, 200, out);
    return;
  }
  out.Accepted = true;
  out.MessageKey = "decisions.setup.queued";
  httpapi::writeJSON(w, 202, out);
}

void DecisionAPI::setDefaultDecisionModel(http::ResponseWriter& w, http::Request& r, const DecisionsActionInput& in,
                                          const decisionSetupState& state) {
  std::string model_id = textfmt::trimmed(in.ModelID);
  bool listed = std::any_of(state.models.begin(), state.models.end(),
                            [&](const DecisionModelSummary& m) { return m.ID == model_id; });
  if (model_id.empty() || !listed) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Choose an installed or connected decision model.",
                           json::value(json::object{{"field", "modelId"}}));
    return;
  }
  auto moved = saveDefaultDecisionModel(r, state, model_id);
  if (!moved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the default decision model.");
    return;
  }
  httpapi::writeJSON(w, 200,
                     DecisionsActionResult{.Action = in.Action,
                                           .Accepted = true,
                                           .MessageKey = "decisions.default.saved",
                                           .RepointedPresets = *moved});
}

errs::Result<int64_t> DecisionAPI::saveDefaultDecisionModel(const http::Request& r, const decisionSetupState& state,
                                                            const std::string& modelID) {
  auto presets = deps_.Store->ListPresets(r.context);
  if (!presets) return errs::fail(presets.error());
  bool installed = state.catalog.contains(modelID);
  std::vector<domain::Preset> moved;
  bool all_moved = true;
  for (const auto& p : *presets) {
    auto m = state.catalog.find(p.ModelID);
    if (m == state.catalog.end() || m->second.ProviderID != retiredProviderID) continue;
    if (!installed) {
      all_moved = false;
      continue;
    }
    domain::Preset copy = p;
    copy.ModelID = modelID;
    moved.push_back(std::move(copy));
  }
  bool drop_provider = installed && all_moved && state.catalog.contains(retiredProviderModel);
  // The row is written whole: hold the lock every writer of the row shares,
  // and start from the stored row so no other section is overwritten.
  std::lock_guard lock(*deps_.RowLock);
  auto row = deps_.Store->GetSettingsOverride(r.context);
  if (!row) return errs::fail(row.error());
  domain::SettingsOverride settings = *row ? **row : state.override;
  settings.DecisionDefaultModelID = modelID;
  auto n = static_cast<int64_t>(moved.size());
  auto st = server_.writeWithAuditEvent(
      r, domain::AuditActionSettingsUpdated, "settings", "decisions",
      json::object{{"defaultDecisionModel", modelID}, {"repointedPresets", n}},
      [&](const ctx::Context& tc, store::Writer& tx) -> errs::Status {
        if (auto s = tx.PutSettingsOverride(tc, settings); !s) return s;
        for (const auto& p : moved) {
          if (auto s = tx.PutPreset(tc, p); !s) return s;
        }
        if (drop_provider) return tx.DeleteProvider(tc, retiredProviderID);
        return {};
      });
  if (!st) return errs::fail(st.error());
  return n;
}

errs::Result<std::pair<domain::Job, bool>> DecisionAPI::queueDecisionModelPull(const http::Request& r,
                                                                               const domain::Service& service,
                                                                               const decisionsetup::Entry& entry,
                                                                               const decisionsetup::Pull& pull,
                                                                               const std::string& modelID) {
  if (!deps_.ActionQueue) return errs::fail("action queue is not configured");
  // An MLX model reference is itself the Hub repository id.
  std::string repository = service.Kind == "mlx" ? pull.Model : pull.Repository;
  std::string pull_key = modelsapi::modelPullDestinationKey(service, pull.Model, repository);
  domain::Job job = modelsapi::newModelPullJob(service.ID, pull.Model, modelID, pull_key,
                                               repository.empty() ? "" : "huggingface");
  // Marks the job as a decision setup job; never shown to clients.
  job.Metadata["decisionOptionId"] = entry.ID;
  actionjobs::Target target;
  target.ServiceID = service.ID;
  target.ModelID = modelID;
  target.ModelPull = pull_key;
  auto enq = modelsapi::enqueueJobWithAudit(server_, *deps_.ActionQueue, r, target, "", job);
  if (!enq) return errs::fail(enq.error());
  if (enq->Conflicted) return std::pair{enq->ConflictJob, true};
  if (deps_.ModelStarter) {
    modelsapi::ModelActionRequest start;
    start.Job = job;
    start.Service = service;
    start.Action = "pull";
    start.Model = pull.Model;
    start.ModelID = modelID;
    if (!repository.empty()) start.Source = "huggingface";
    start.Repository = repository;
    start.File = pull.File;
    if (!pull.ProjectorFile.empty()) {
      start.Projector = modelactions::ModelActionFileSource{
          .Source = start.Source, .Repository = repository, .File = pull.ProjectorFile};
    }
    start.EnsureRuntimeReady = true;
    start.AdoptExistingTarget = true;
    deps_.ModelStarter->Start(start);
  }
  return std::pair{job, false};
}

}  // namespace halyx::decisionapi
