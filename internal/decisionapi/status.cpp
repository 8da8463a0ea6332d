// The decision status: the state gathered in a fixed order, each runtime's
// readiness, the listed decision models, the catalogue options and the
// effective decision model.
#include <algorithm>

#include "internal/actionjobs/audit.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/decisionapi/decision_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/providers/kinds.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::decisionapi {

namespace json = boost::json;

DecisionRuntime decisionRuntimeForService(std::string_view runtime, const domain::Service& service) {
  DecisionRuntime out;
  out.ID = std::string(runtime);
  out.ServiceID = textfmt::is_blank(service.ID) ? std::string(runtime) : service.ID;
  auto install = runtimes::RuntimeInstallStateFromMetadata(service.Metadata);
  if (install) out.Version = !install->ReleaseVersion.empty() ? install->ReleaseVersion : install->RuntimeVersion;
  bool running = service.State == domain::ServiceStateRunning;
  if (!service.ID.empty() && !runtimes::ServiceSupportsHost(service)) {
    out.Status = "unsupportedPlatform";
  } else if (install || running) {
    if (!decisionsetup::RuntimeServesDecisions(runtime, out.Version)) {
      out.Status = "needsUpdate";
    } else if (runtime == "ollama" && !running) {
      out.Status = "needsStart";
    } else {
      out.Status = "ready";
    }
  } else {
    out.Status = "needsInstall";
  }
  out.MessageKey = "decisions.runtime." + out.Status;
  return out;
}

DecisionRuntime DecisionAPI::withAvailableDecisionRelease(const ctx::Context& c, DecisionRuntime runtime,
                                                          const domain::Service& service) {
  if (!deps_.UpdateChecker || service.ID.empty()) return runtime;
  if (runtime.Status != "needsInstall" && runtime.Status != "needsUpdate") return runtime;
  auto summary = deps_.UpdateChecker->Check(c, service);
  if (!summary) return runtime;
  const json::value* latest = summary->if_contains("latestVersion");
  if (!latest || !latest->is_string() || textfmt::is_blank(latest->get_string())) return runtime;
  runtime.AvailableVersion = std::string(latest->get_string());
  if (!decisionsetup::RuntimeServesDecisions(runtime.ID, runtime.AvailableVersion)) {
    runtime.Status = "unavailable";
    runtime.MessageKey = "decisions.runtime.unavailable";
  }
  return runtime;
}

errs::Result<std::optional<domain::Job>> DecisionAPI::decisionSetupActiveJob(const ctx::Context& c) {
  auto jobs = deps_.Store->ListJobs(c);
  if (!jobs) return errs::fail(jobs.error());
  for (const auto& job : *jobs) {
    if (job.State != "queued" && job.State != "running") continue;
    if (job.Kind != "model.pull") continue;
    if (textfmt::is_blank(actionjobs::JobMetadataString(job.Metadata, "decisionOptionId"))) continue;
    return std::optional<domain::Job>(controlapi::publicJob(job));
  }
  return std::optional<domain::Job>();
}

errs::Result<decisionSetupState> DecisionAPI::gatherDecisionSetupState(const ctx::Context& c) {
  decisionSetupState state;
  if (deps_.TotalMemory) state.memory = deps_.TotalMemory(c);
  auto services = deps_.Store->ListServices(c);
  if (!services) return errs::fail(services.error());
  for (auto& s : runtimes::MergeServices(*services)) state.services.insert_or_assign(s.ID, std::move(s));
  for (std::string_view kind : decisionRuntimeKinds) {
    domain::Service service;
    if (auto it = state.services.find(kind); it != state.services.end()) service = it->second;
    if (deps_.Prober && !service.ID.empty()) {
      service = deps_.Prober->ProbeService(c, service);
      state.services.insert_or_assign(service.ID, service);
    }
    state.runtimes.push_back(withAvailableDecisionRelease(c, decisionRuntimeForService(kind, service), service));
  }
  auto models = deps_.Store->ListModels(c);
  if (!models) return errs::fail(models.error());
  auto providers = deps_.Store->ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  std::map<std::string, domain::Provider, std::less<>> provider_by_id;
  for (auto& p : *providers) provider_by_id.insert_or_assign(p.ID, std::move(p));
  auto row = deps_.Store->GetSettingsOverride(c);
  if (!row) return errs::fail(row.error());
  if (*row) state.override = std::move(**row);
  for (const auto& m : *models) {
    state.catalog.insert_or_assign(m.ID, m);
    auto p = provider_by_id.find(m.ProviderID);
    if (p == provider_by_id.end() || m.Hidden || !p->second.Enabled) continue;
    if (!domain::IsValidProviderKind(p->second.Kind)) continue;
    auto families = providers::EndpointFamiliesForProviderModel(p->second, m);
    if (std::find(families.begin(), families.end(), domain::EndpointEvaluationSystemOne) == families.end()) continue;
    DecisionModelSummary s;
    s.ID = m.ID;
    s.Name = m.Name;
    s.ProviderID = p->second.ID;
    s.ProviderKind = p->second.Kind;
    s.Locality = std::string(providers::ProviderLocality(p->second));
    s.Capability = domain::ModelDecisionCapability(m).value_or(domain::DecisionCapability{});
    s.Default = m.ID == state.override.DecisionDefaultModelID;
    state.models.push_back(std::move(s));
  }
  auto active = decisionSetupActiveJob(c);
  if (!active) return errs::fail(active.error());
  state.activeJob = std::move(*active);
  return state;
}

decisionsetup::Found recommendedDecisionPull(const decisionSetupState& state) {
  return decisionsetup::Recommend(state.memory, [&](std::string_view kind) {
    for (const auto& rt : state.runtimes) {
      if (rt.ID == kind) return rt.Status != "unsupportedPlatform" && rt.Status != "unavailable";
    }
    return false;
  });
}

DecisionsStatus decisionsStatusFromState(const decisionSetupState& state) {
  DecisionsStatus out;
  out.DefaultModelID = state.override.DecisionDefaultModelID;
  out.Models = state.models;
  out.Runtimes = state.runtimes;
  out.ActiveJob = state.activeJob;
  out.MemoryBytes = state.memory;
  const DecisionModelSummary* effective = nullptr;
  for (const auto& m : out.Models) {
    if (m.Default) {
      effective = &m;
      break;
    }
  }
  if (!effective) {
    for (const auto& m : out.Models) {
      if (m.Locality == "local") {
        effective = &m;
        break;
      }
    }
  }
  if (!effective && !out.Models.empty()) effective = &out.Models.front();
  if (effective) out.EffectiveModelID = effective->ID;
  auto recommended = recommendedDecisionPull(state);
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& entry : decisionsetup::Catalog()) {
    for (const auto& pull : entry.Pulls) {
      auto rt = std::find_if(out.Runtimes.begin(), out.Runtimes.end(),
                             [&](const DecisionRuntime& r) { return r.ID == pull.Runtime; });
      if (rt == out.Runtimes.end() || rt->Status == "unsupportedPlatform") continue;
      DecisionSetupOption o;
      o.ID = entry.ID;
      o.Name = entry.Name;
      o.Runtime = pull.Runtime;
      o.Model = pull.Model;
      o.ModelID = rt->ServiceID + "/" + pull.Model;
      o.DownloadBytes = pull.DownloadBytes;
      o.MinimumMemoryBytes = pull.MinimumMemoryBytes;
      o.Fits = state.memory <= 0 || state.memory >= pull.MinimumMemoryBytes;
      o.Vision = pull.Vision;
      o.Installed = state.catalog.contains(o.ModelID);
      o.Recommended = recommended.found && recommended.entry.ID == entry.ID && recommended.pull.Runtime == pull.Runtime;
      o.Upgrade = entry.ID == "brio" && state.memory >= decisionsetup::UpgradeMemoryBytes;
      names.insert_or_assign(o.ModelID, entry.Name);
      out.Options.push_back(std::move(o));
    }
  }
  for (auto& m : out.Models) {
    if (auto it = names.find(m.ID); it != names.end()) m.Name = it->second;
  }
  if (out.ActiveJob) {
    out.MessageKey = "decisions.status.settingUp";
  } else if (!out.EffectiveModelID.empty()) {
    out.MessageKey = "decisions.status.ready";
  } else {
    out.MessageKey = "decisions.status.missing";
  }
  return out;
}

DecisionAPI::DecisionAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.ActionQueue) deps_.ActionQueue = server_.actionQueue();
  if (!deps_.RowLock) deps_.RowLock = std::make_shared<std::mutex>();
}

void DecisionAPI::getDecisionsStatus(http::ResponseWriter& w, http::Request& r) {
  auto state = gatherDecisionSetupState(r.context);
  if (!state) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load decision models.");
    return;
  }
  httpapi::writeJSON(w, 200, decisionsStatusFromState(*state));
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<DecisionAPI> api) {
  auto h = [&api](void (DecisionAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/decision-models/status", "", h(&DecisionAPI::getDecisionsStatus)},
      {"POST", "/v1/decision-models/actions", "", h(&DecisionAPI::requestDecisionsAction)},
      {"POST", "/v1/decision-models/preview", "", h(&DecisionAPI::previewDecision)},
      {"POST", "/v1/decisions/preview", "", h(&DecisionAPI::previewDecision)},
  };
}

}  // namespace halyx::decisionapi
