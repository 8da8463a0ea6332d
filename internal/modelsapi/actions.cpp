// POST /v1/model-actions and POST /v1/inference-node/model-actions: model
// jobs queued through the action queue and handed to the model action runner.
#include <algorithm>

#include <boost/url/parse.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/http/url.h"
#include "internal/controlapi/control_api.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modelsapi/job_queue.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_actions_detail {

struct modelActionRequest {
  std::string Action;
  std::string ServiceID;
  std::string ProviderID;
  std::string Model;
  std::string ModelID;
  std::string Source;
  std::string SourcePath;
  std::string Repository;
  std::string File;
  std::string Revision;
  std::optional<ModelActionFileSource> Projector;
  std::vector<std::string> Files;
  std::vector<ModelActionPeer> Peers;
  bool PrepareRuntime = false;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = modelActionRequest;
    return std::make_tuple(field("action", &R::Action), field("serviceId", &R::ServiceID),
                           field("providerId", &R::ProviderID), field("model", &R::Model),
                           field("modelId", &R::ModelID), field("source", &R::Source),
                           field("sourcePath", &R::SourcePath), field("repository", &R::Repository),
                           field("file", &R::File), field("revision", &R::Revision),
                           field("projector", &R::Projector), field("files", &R::Files), field("peers", &R::Peers),
                           field("prepareRuntime", &R::PrepareRuntime));
  }
};

bool known_action(std::string_view a) {
  return a == "pull" || a == "import" || a == "delete" || a == "load" || a == "unload" || a == "sync";
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

// A relative path inside a repository or model folder: not absolute, no ".."
// segment, no backslash and no control character. Blank values pass.
bool safe_relative_path(std::string_view raw) {
  std::string_view v = textfmt::trim_space(raw);
  if (v.empty()) return true;
  if (has_control(v) || v.find('\\') != std::string_view::npos || v.front() == '/') return false;
  if (v.size() >= 2 && v[1] == ':') return false;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// An absolute http or https URL with a host.
bool peer_url_ok(std::string_view raw) {
  auto u = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  return u->scheme_id() == boost::urls::scheme::http || u->scheme_id() == boost::urls::scheme::https;
}

// The error's text is the answer's message.
using normalizeError = std::optional<std::string>;

normalizeError normalize_projector(modelActionRequest& req) {
  if (!req.Projector) return std::nullopt;
  auto& p = *req.Projector;
  if (p.Source.empty()) p.Source = req.Source;
  if (p.Source != req.Source) return "llama.cpp model and projector must use the same source kind";
  if (p.Source == "local_file") {
    if (textfmt::is_blank(p.SourcePath)) return "llama.cpp local_file projector requires sourcePath";
    if (!textfmt::is_blank(p.Repository) || !textfmt::is_blank(p.File) || !textfmt::is_blank(p.Revision)) {
      return "llama.cpp local_file projector must not include Hugging Face fields";
    }
    return std::nullopt;
  }
  if (!textfmt::is_blank(p.SourcePath)) return "llama.cpp huggingface projector must not include sourcePath";
  if (textfmt::is_blank(p.Repository)) {
    p.Repository = req.Repository;
    if (p.Repository.empty()) {
      std::string model = textfmt::trimmed(req.Model);
      size_t first = model.find('/');
      size_t second = first == std::string::npos ? std::string::npos : model.find('/', first + 1);
      p.Repository = second == std::string::npos ? model : model.substr(0, second);
    }
  }
  if (textfmt::is_blank(p.File)) return "llama.cpp huggingface projector requires file";
  if (textfmt::is_blank(p.Revision)) p.Revision = req.Revision;
  return std::nullopt;
}

normalizeError normalize_mlx(modelActionRequest& req) {
  if (req.Projector) return "MLX pull does not support a llama.cpp projector";
  if (req.Source.empty()) req.Source = "huggingface";
  if (req.Source != "huggingface") return "MLX pull requires source huggingface";
  if (!textfmt::is_blank(req.SourcePath) || !textfmt::is_blank(req.File)) return "MLX huggingface pull must not include sourcePath or file";
  if (!textfmt::is_blank(req.Repository) || textfmt::trimmed(req.Model).find('/') != std::string::npos) return std::nullopt;
  return "MLX huggingface pull requires repository or an owner/repo model";
}

normalizeError normalize_source(modelActionRequest& req, const domain::Service& service) {
  const bool source_fields = !req.Source.empty() || !textfmt::is_blank(req.SourcePath) || !textfmt::is_blank(req.Repository) ||
                             !textfmt::is_blank(req.File) || !textfmt::is_blank(req.Revision) || req.Projector.has_value();
  const bool pull = req.Action == "pull";
  const bool llamacpp = service.Kind == domain::ProviderKindLlamaCpp;
  const bool mlx = service.Kind == domain::ProviderKindMLX;
  if (!source_fields && !(pull && (llamacpp || mlx)) && req.Action != "import") return std::nullopt;
  if (pull && mlx) return normalize_mlx(req);
  if (llamacpp && (pull || req.Action == "import")) {
    const bool import = req.Action == "import";
    if (req.Source.empty()) req.Source = import ? "local_file" : "huggingface";
    if (req.Source != "local_file" && req.Source != "huggingface") {
      return "model action source must be local_file or huggingface";
    }
    if (import && req.Source != "local_file") return "llama.cpp import requires source local_file";
    if (pull && req.Source != "huggingface") return "llama.cpp pull requires source huggingface";
    if (req.Source == "local_file") {
      if (textfmt::is_blank(req.SourcePath)) return "llama.cpp local_file import requires sourcePath";
      if (!textfmt::is_blank(req.Repository) || !textfmt::is_blank(req.File) || !textfmt::is_blank(req.Revision)) {
        return "llama.cpp local_file import must not include Hugging Face fields";
      }
    } else {
      if (!textfmt::is_blank(req.SourcePath)) return "llama.cpp huggingface pull must not include sourcePath";
      if (textfmt::is_blank(req.Repository) != textfmt::is_blank(req.File)) {
        return "llama.cpp huggingface pull requires repository and file together";
      }
      if (textfmt::is_blank(req.Repository) && textfmt::is_blank(req.File)) {
        std::string model = textfmt::trimmed(req.Model);
        if (std::count(model.begin(), model.end(), '/') < 2) {
          return "llama.cpp huggingface pull requires repository and file";
        }
      }
    }
    return normalize_projector(req);
  }
  return "model action source fields are only supported for llama.cpp pull/import";
}

bool requires_installed_runtime(const domain::Service& service, std::string_view action) {
  if (service.Kind == domain::ProviderKindOllama && (action == "pull" || action == "sync")) {
    const auto* v = service.Metadata.if_contains("runtimeOwnership");
    if (v && v->is_string() && v->get_string() == "external") return false;
  }
  if (service.Kind == domain::ProviderKindLlamaCpp &&
      (action == "pull" || action == "sync" || action == "delete" || action == "import")) {
    return false;
  }
  if (service.ID == "cluster" && action == "sync") return false;
  if (service.Kind == domain::ProviderKindMLX && action == "pull") return false;
  return true;
}

void bad(http::ResponseWriter& w, const http::Request& r, std::string_view message,
         std::optional<json::value> details = std::nullopt) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

json::value action_detail(std::string_view k, std::string_view v) { return json::object{{k, v}}; }

std::vector<ModelActionPeer> action_peers(const std::vector<ModelActionPeer>& in) {
  std::vector<ModelActionPeer> out;
  for (const auto& p : in) {
    ModelActionPeer q = p;
    // RDMA only with both devices named, their names trimmed.
    q.Rdma.reset();
    if (p.Rdma && !textfmt::is_blank(p.Rdma->SeederDevice) && !textfmt::is_blank(p.Rdma->FetcherDevice)) {
      q.Rdma = ModelActionPeerRDMA{textfmt::trimmed(p.Rdma->SeederDevice), textfmt::trimmed(p.Rdma->FetcherDevice)};
    }
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace models_actions_detail

errs::Result<std::optional<domain::Service>> ModelsAPI::modelActionServiceByID(const ctx::Context& c,
                                                                               std::string_view id) {
  using Found = std::optional<domain::Service>;
  auto svc = deps_.ServiceByID ? deps_.ServiceByID(c, id) : deps_.Store->FindService(c, id);
  if (!svc) return errs::fail(svc.error());
  if (*svc) return svc;
  auto provider = deps_.Store->FindProvider(c, id);
  if (!provider) return errs::fail(provider.error());
  if (!*provider) return Found();
  // The user's own Ollama application behind an enabled Ollama provider.
  return modellibraryapi::modelInstallCandidateProviderService(**provider);
}

// ---- requesting a model action

// What one model action has read and decided so far.
struct ModelsAPI::modelAction {
  models_actions_detail::modelActionRequest req;
  httpapi::auditActor caller;
  // A node's controller asking through the node route.
  bool nodeController = false;
  domain::Service service;
  std::optional<domain::Provider> provider;
  std::optional<ModelRuntimeSetupJob> setup;
  domain::Job job;
  actionjobs::Target target;
  std::vector<std::string> served;
};

namespace models_actions_detail {

// The fields of a request, each by the rules of its action; sync acts on a
// whole service or provider, every other action on one model of a service.
bool valid_model_action(http::ResponseWriter& w, const http::Request& r, modelActionRequest& req) {
  auto refuse = [&](std::string_view message, std::optional<json::value> details = std::nullopt) {
    bad(w, r, message, std::move(details));
    return false;
  };
  if (req.Source == "halyx_copy") return refuse("Use /v1/model-copies to copy a model from another machine.");
  if (!known_action(req.Action)) return refuse("Model action is not supported.", action_detail("action", req.Action));
  const bool pull = req.Action == "pull";
  if (!req.Files.empty()) {
    if (!pull) return refuse("Model action files are only supported for pull.");
    if (req.Files.size() > maxModelActionFiles) return refuse("Model action files exceed the supported count.");
    for (const auto& f : req.Files) {
      // A weight file is a path below the model folder: never absolute and never climbing out.
      if (f.empty() || f != textfmt::trim_space(f) || !safe_relative_path(f)) {
        return refuse("Model action files must not be empty or include leading or trailing whitespace.");
      }
    }
  }
  if (!req.Peers.empty()) {
    if (!pull) return refuse("Model action peers are only supported for pull.");
    if (req.Peers.size() > maxModelActionPeers) return refuse("Model action peers exceed the supported count.");
    for (const auto& p : req.Peers) {
      bool ok = !textfmt::is_blank(p.URL) && !textfmt::is_blank(p.Grant) && !p.Files.empty() && p.Files.size() <= maxModelActionFiles &&
                peer_url_ok(p.URL);
      for (size_t i = 0; ok && i < p.Files.size(); i++) ok = !textfmt::is_blank(p.Files[i]) && safe_relative_path(p.Files[i]);
      if (!ok) return refuse("Model action peers need a URL, a grant, and at least one seeded file.");
    }
  }
  if (req.Action == "sync") {
    if (req.ServiceID.empty() == req.ProviderID.empty()) {
      return refuse("Model sync requires exactly one of serviceId or providerId.");
    }
    if (!req.Model.empty() || !req.ModelID.empty() || !req.Source.empty() || !req.SourcePath.empty() ||
        !req.Repository.empty() || !req.File.empty() || !req.Revision.empty() || req.Projector) {
      return refuse(
          "Model sync acts on a whole runtime service or provider and must not include model or source fields.");
    }
  } else {
    if (!req.ProviderID.empty()) return refuse("Provider-scoped model actions only support sync.");
    if (!httpapi::validIdentifier(httpapi::apiPatterns().providerID, req.ServiceID)) {
      return refuse("Model action serviceId is invalid.", action_detail("serviceId", req.ServiceID));
    }
    if (req.Model != textfmt::trim_space(req.Model) || !validModelID(req.Model)) {
      return refuse("Model action model must use path-safe model segments.", action_detail("model", req.Model));
    }
    if (req.ModelID.empty()) req.ModelID = req.ServiceID + "/" + req.Model;
    if (req.ModelID != textfmt::trim_space(req.ModelID) || !validModelID(req.ModelID)) {
      return refuse("Model action modelId must use path-safe model segments.", action_detail("modelId", req.ModelID));
    }
    if (gateway::IsRouterModelID(req.ModelID)) {
      httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", action_detail("modelId", req.ModelID));
      return false;
    }
    // Repository, file and revision name places inside a repository; they
    // must not point outside it.
    bool safe = safe_relative_path(req.Repository) && safe_relative_path(req.File) && safe_relative_path(req.Revision);
    if (req.Projector) {
      safe = safe && safe_relative_path(req.Projector->Repository) && safe_relative_path(req.Projector->File) &&
             safe_relative_path(req.Projector->Revision);
    }
    if (!safe) {
      return refuse(
          "Model action repository, file and revision must be relative names without '..', backslashes or "
          "control characters.");
    }
  }
  if (req.PrepareRuntime && !pull) return refuse("Model action prepareRuntime is only supported for pull.");
  return true;
}

}  // namespace models_actions_detail

void ModelsAPI::requestModelAction(http::ResponseWriter& w, http::Request& r) {
  auto action = readModelAction(w, r);
  if (!action || !findModelActionTarget(w, r, *action)) return;
  newModelActionJob(r.context, *action);
  if (!enqueueModelAction(w, r, *action)) return;
  startModelAction(r, *action);
  domain::Job reply = action->job;
  reply.Metadata = controlapi::publicJobMetadata(action->job.Metadata).value_or(json::object{});
  httpapi::writeJSON(w, 202, reply);
}

// A node's controller may only download models into managed runtimes; every
// other request is checked by the rules of its action.
std::optional<ModelsAPI::modelAction> ModelsAPI::readModelAction(http::ResponseWriter& w, http::Request& r) {
  using namespace models_actions_detail;
  modelAction action;
  modelActionRequest& req = action.req;
  if (auto st = httpapi::decodeJSONRequestBody(r, req, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid model action object.");
    return std::nullopt;
  }
  action.caller = httpapi::auditActorFromContext(r.context);
  action.nodeController = r.path.starts_with("/v1/inference-node/") && !action.caller.ID.empty() &&
                          (action.caller.Role == domain::TokenRoleNode || action.caller.Role == domain::TokenRoleAdmin);
  if (action.nodeController &&
      !(req.Action == "pull" && req.ProviderID.empty() && req.Source != "local_file" && textfmt::is_blank(req.SourcePath))) {
    httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "Node controllers may only download models into managed runtimes.");
    return std::nullopt;
  }
  if (!valid_model_action(w, r, req)) return std::nullopt;
  return action;
}

// A sync names an enabled provider whose models can be listed; every other
// action a runtime service, installed (or prepared) where its action needs it.
bool ModelsAPI::findModelActionTarget(http::ResponseWriter& w, http::Request& r, modelAction& action) {
  using namespace models_actions_detail;
  const ctx::Context& c = r.context;
  modelActionRequest& req = action.req;
  if (!req.ProviderID.empty()) {
    if (!httpapi::validIdentifier(httpapi::apiPatterns().providerID, req.ProviderID)) {
      bad(w, r, "Model action providerId is invalid.", action_detail("providerId", req.ProviderID));
      return false;
    }
    auto found = deps_.Store->FindProvider(c, req.ProviderID);
    if (!found) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
      return false;
    }
    if (!*found) {
      httpapi::writeAPIError(w, &r, 404, "PROVIDER_NOT_FOUND", "Provider was not found.",
                             action_detail("providerId", req.ProviderID));
      return false;
    }
    if (!(*found)->Enabled) {
      httpapi::writeAPIError(w, &r, 409, "PROVIDER_NOT_CONFIGURED", "Provider is disabled.",
                             action_detail("providerId", req.ProviderID));
      return false;
    }
    if (!modelactions::SupportsProviderSync((*found)->Kind)) {
      bad(w, r, "Provider kind does not support model sync.",
          json::object{{"providerId", req.ProviderID}, {"kind", (*found)->Kind}});
      return false;
    }
    action.provider = std::move(*found);
    return true;
  }
  if (!httpapi::validIdentifier(httpapi::apiPatterns().providerID, req.ServiceID)) {
    bad(w, r, "Model action serviceId is invalid.", action_detail("serviceId", req.ServiceID));
    return false;
  }
  auto found = modelActionServiceByID(c, req.ServiceID);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load service.");
    return false;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service was not found.",
                           action_detail("serviceId", req.ServiceID));
    return false;
  }
  action.service = std::move(**found);
  const domain::Service& service = action.service;
  if (req.PrepareRuntime) {
    if (deps_.PrepareModelRuntime) {
      auto [job, ok] = deps_.PrepareModelRuntime(w, r, service);
      if (!ok) return false;
      action.setup = std::move(job);
    } else if (service.Managed && service.ID != "cluster" &&
               !runtimes::RuntimeInstallStateFromMetadata(service.Metadata)) {
      bad(w, r, "This runtime cannot be installed on this machine.", action_detail("serviceId", service.ID));
      return false;
    }
  }
  if (!action.setup && requires_installed_runtime(service, req.Action) &&
      !runtimes::RuntimeInstallStateFromMetadata(service.Metadata)) {
    bad(w, r, "Install the Halyx-managed runtime before managing its models.",
        action_detail("serviceId", req.ServiceID));
    return false;
  }
  if (auto err = normalize_source(req, service)) {
    bad(w, r, *err);
    return false;
  }
  return true;
}

// The job record and the target it holds in the action queue; its metadata
// says what the job does without naming anything private.
void ModelsAPI::newModelActionJob(const ctx::Context& c, modelAction& action) {
  using namespace models_actions_detail;
  const modelActionRequest& req = action.req;
  const bool pull = req.Action == "pull";
  json::object md;
  md["action"] = req.Action;
  if (!req.ServiceID.empty()) md["serviceId"] = req.ServiceID;
  if (!req.ProviderID.empty()) md["providerId"] = req.ProviderID;
  if (!req.Model.empty()) md["model"] = req.Model;
  if (!req.ModelID.empty()) md["modelId"] = req.ModelID;
  if (!req.Source.empty()) md["modelSource"] = req.Source;
  if (!req.Files.empty()) md["weightFileCount"] = static_cast<int64_t>(req.Files.size());
  if (pull) {
    if (!textfmt::is_blank(req.Repository)) md["repository"] = textfmt::trimmed(req.Repository);
    if (!textfmt::is_blank(req.Revision)) md["revision"] = textfmt::trimmed(req.Revision);
    if (!textfmt::is_blank(req.File)) md["file"] = textfmt::trimmed(req.File);
    if (!req.Peers.empty()) md["weightPeerCount"] = static_cast<int64_t>(req.Peers.size());
    if (req.Projector) md["hasProjector"] = true;
  }
  if (action.nodeController) md["nodeControllerTokenId"] = action.caller.ID;
  if (action.setup) {
    md["awaitJobId"] = action.setup->Job.ID;
    md["runtimeSetup"] = action.setup->Setup;
  }
  action.target.ServiceID = req.ServiceID;
  action.target.ProviderID = req.ProviderID;
  if (req.ServiceID == "cluster" && req.Action == "sync" && deps_.ClusterServedModels) {
    if (auto models = deps_.ClusterServedModels(c)) {
      action.served = std::move(*models);
      md["clusterAction"] = "sync";
      action.target.ClusterAction = "sync";
    }
  }
  if (pull) {
    std::string key = modelPullDestinationKey(action.service, req.Model, req.Repository);
    md["modelPullKey"] = key;
    action.target.ModelID = req.ModelID;
    action.target.ModelPull = key;
  }
  domain::Job& job = action.job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = (action.provider ? "provider.models." : "model.") + req.Action;
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = std::move(md);
}

// One action per target at a time: the job is stored with its audit event
// only when no other active job holds the target.
bool ModelsAPI::enqueueModelAction(http::ResponseWriter& w, http::Request& r, modelAction& action) {
  const domain::Job& job = action.job;
  auto enq = enqueueJobWithAudit(server_, *deps_.ActionQueue, r, action.target,
                                 action.setup ? action.setup->Job.ID : std::string(), job);
  if (!enq) {
    if (errs::is(enq.error(), actionjobs::ErrActiveInspect)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect active jobs.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create model job.");
    }
    return false;
  }
  if (enq->Conflicted) {
    controlapi::writeActiveActionJobConflict(w, r, enq->ConflictJob, action.target);
    return false;
  }
  return true;
}

// The runner takes the job on a task of its own; peers' grants go to it
// alone, never into the job's metadata.
void ModelsAPI::startModelAction(http::Request& r, modelAction& action) {
  using namespace models_actions_detail;
  if (!deps_.Runner) return;
  const modelActionRequest& req = action.req;
  ModelActionRequest start;
  start.Job = action.job;
  if (!action.provider) start.Service = action.service;
  start.Provider = action.provider;
  start.Action = req.Action;
  start.Model = req.Model;
  start.ModelID = req.ModelID;
  start.Source = req.Source;
  start.SourcePath = req.SourcePath;
  start.Repository = req.Repository;
  start.File = req.File;
  start.Revision = req.Revision;
  start.Projector = req.Projector;
  start.Files = req.Files;
  start.Peers = action_peers(req.Peers);
  if (deps_.PeersBesideWorkers) start.Peers = deps_.PeersBesideWorkers(r.context, std::move(start.Peers));
  if (!action.served.empty()) start.ServedModels = std::move(action.served);
  if (action.setup) {
    start.AwaitJobID = action.setup->Job.ID;
    start.EnsureRuntimeReady = true;
  }
  deps_.Runner->Start(start);
}

}  // namespace halyx::modelsapi
