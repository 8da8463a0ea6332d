// The model copy routes. On the source: an offer for one managed model (a
// grant for its plan, kept only as a hash), and the plan, files and file
// checksums served to whoever presents a live grant. On the target: a copy
// request that fetches and checks the plan and queues the copy job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/actionjobs/audit.h"
#include "internal/controlapi/control_api.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/hashing/hashing.h"
#include "internal/http/serve_file.h"
#include "internal/httpapi/envelope.h"
#include "internal/lanaddr/lanaddr.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace model_copies_detail {

namespace json = boost::json;

constexpr size_t maxCopyBaseURLs = 16;
constexpr size_t maxCopySourceNameBytes = 64;
constexpr size_t maxCopyDigestEntries = 4096;

struct modelCopyOfferRequest {
  std::string ModelID;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("modelId", &modelCopyOfferRequest::ModelID)); }
};

struct modelCopyOfferResponse {
  std::string Object = "quav.halyx.model_copy_offer";
  std::string Grant;
  std::string ExpiresAt;
  std::string ModelID;
  std::string Model;
  std::string Name;
  std::string ServiceKind;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int64_t Port = 0;
  std::vector<std::string> HostCandidates;
  bool ListensBeyondLoopback = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = modelCopyOfferResponse;
    return std::make_tuple(field("object", &R::Object), field("grant", &R::Grant),
                           field("expiresAt", &R::ExpiresAt), field("modelId", &R::ModelID),
                           field("model", &R::Model), field("name", &R::Name, omitempty),
                           field("serviceKind", &R::ServiceKind), field("fileCount", &R::FileCount),
                           field("totalBytes", &R::TotalBytes), field("port", &R::Port),
                           field("hostCandidates", &R::HostCandidates),
                           field("listensBeyondLoopback", &R::ListensBeyondLoopback));
  }
};

struct modelCopySourceRequest {
  std::vector<std::string> BaseURLs;
  std::string Grant;
  std::string Name;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = modelCopySourceRequest;
    return std::make_tuple(field("baseUrls", &R::BaseURLs), field("grant", &R::Grant),
                           field("name", &R::Name, omitempty));
  }
};

struct modelCopyRequest {
  modelCopySourceRequest Source;
  bool DryRun = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("source", &modelCopyRequest::Source),
                           field("dryRun", &modelCopyRequest::DryRun, omitempty));
  }
};

struct modelCopyCheckResponse {
  std::string Object = "quav.halyx.model_copy_check";
  bool Ready = false;
  std::optional<modelcopy::Problem> Problem;
  std::string ServiceID;
  std::string ServiceKind;
  std::string Model;
  std::string ModelID;
  int64_t TotalBytes = 0;
  int64_t MissingBytes = 0;
  std::optional<int64_t> AvailableBytes;
  bool AlreadyPresent = false;
  std::string RuntimeSetup;
  std::string Route;
  bool LocalNetworkBlocked = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = modelCopyCheckResponse;
    return std::make_tuple(field("object", &R::Object), field("ready", &R::Ready),
                           field("problem", &R::Problem, omitempty), field("serviceId", &R::ServiceID, omitempty),
                           field("serviceKind", &R::ServiceKind, omitempty), field("model", &R::Model, omitempty),
                           field("modelId", &R::ModelID, omitempty), field("totalBytes", &R::TotalBytes, omitempty),
                           field("missingBytes", &R::MissingBytes),
                           field("availableBytes", &R::AvailableBytes, omitempty),
                           field("alreadyPresent", &R::AlreadyPresent),
                           field("runtimeSetup", &R::RuntimeSetup, omitempty), field("route", &R::Route, omitempty),
                           field("localNetworkBlocked", &R::LocalNetworkBlocked, omitempty));
  }
};

void unavailable(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 503, "INTERNAL_ERROR", "Model copies are not available on this runtime.");
}

void file_gone(http::ResponseWriter& w, const http::Request& r, int status, std::string_view message) {
  httpapi::writeAPIError(w, &r, status, "WEIGHT_FILE_NOT_FOUND", message);
}

int host_rank(const std::string& host, const std::set<std::string>& thunderbolt) {
  if (thunderbolt.contains(host)) return 0;
  if (modelcopy::IsTunnelHost(host)) return 2;
  return 1;
}

}  // namespace model_copies_detail

namespace mcd = model_copies_detail;
namespace json = boost::json;

std::vector<std::string> modelCopyHostCandidates(const std::vector<std::string>& addresses) {
  std::vector<std::string> out = addresses;
  const auto thunderbolt = modelcopy::ThunderboltHosts();
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    return mcd::host_rank(a, thunderbolt) < mcd::host_rank(b, thunderbolt);
  });
  return out;
}

std::string modelCopyFileETag(std::string_view plan_path, const modelcopy::LocalFile& file) {
  const auto sum = hashing::sha256(plan_path);
  return fmt::format("\"{}-{}-{}\"", hashing::hex(std::span<const uint8_t>(sum.data(), 8)),
                     file.SizeBytes, file.ModTime.unix_nano());
}

void ModelLibraryAPI::writeModelCopyRefused(http::ResponseWriter& w, const http::Request& r,
                                            const modelcopy::Problem& problem) {
  json::object details{{"reason", problem.Reason}};
  if (problem.RequiredBytes > 0) {
    details["requiredBytes"] = problem.RequiredBytes;
    details["availableBytes"] = problem.AvailableBytes;
  }
  httpapi::writeAPIError(w, &r, 409, "MODEL_COPY_REFUSED", problem.Message, std::move(details));
}

std::optional<modelcopy::Offer> ModelLibraryAPI::modelCopyOffer(http::ResponseWriter& w, const http::Request& r) {
  const std::string header = r.header.get("Authorization");
  if (header.starts_with("Bearer ")) {
    auto offer = copyOffers_->Lookup(textfmt::trim_space(std::string_view(header).substr(7)));
    if (offer) return std::move(*offer);
  }
  httpapi::writeAPIError(w, &r, 401, "UNAUTHORIZED", "The model copy grant is invalid or expired.");
  return std::nullopt;
}

std::optional<ModelLibraryAPI::openCopyFile> ModelLibraryAPI::modelCopyOfferFile(http::ResponseWriter& w,
                                                                                 const http::Request& r) {
  auto offer = modelCopyOffer(w, r);
  if (!offer) return std::nullopt;
  const std::string path = r.query_value("path");
  auto it = offer->Files.find(path);
  if (it == offer->Files.end()) {
    mcd::file_gone(w, r, 404, "The file is not part of this model copy.");
    return std::nullopt;
  }
  const modelcopy::LocalFile& local = it->second;
  int fd = ::open(local.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    mcd::file_gone(w, r, 404, "The file is no longer on this machine.");
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != local.SizeBytes ||
      timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != local.ModTime) {
    ::close(fd);
    mcd::file_gone(w, r, 410, "The file changed on this machine. Start the copy again.");
    return std::nullopt;
  }
  return openCopyFile{path, local, fd};
}

void ModelLibraryAPI::createModelCopyOffer(http::ResponseWriter& w, http::Request& r) {
  const ctx::Context& c = r.context;
  mcd::modelCopyOfferRequest in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid model copy offer object.");
    return;
  }
  if (!deps_.Copier) return mcd::unavailable(w, r);
  if (in.ModelID != textfmt::trim_space(in.ModelID) || !domain::IsValidModelID(in.ModelID)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "modelId must be a valid model ID.");
    return;
  }
  auto model = deps_.Store->FindModel(c, in.ModelID);
  if (!model) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the model.");
    return;
  }
  if (!*model) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", json::object{{"modelId", in.ModelID}});
    return;
  }
  auto service = copyServiceByID(c, (*model)->ProviderID);
  if (!service) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the model's runtime.");
    return;
  }
  if (!*service) {
    return writeModelCopyRefused(w, r, {.Reason = "not_managed", .Message = "Only models downloaded with Halyx can be copied."});
  }
  auto plan = deps_.Copier->ModelCopyPlan(c, **service, **model);
  if (!plan) {
    if (const auto* p = modelcopy::problem_of(plan.error())) return writeModelCopyRefused(w, r, *p);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to read the model's files.");
    return;
  }
  auto minted = copyOffers_->Mint(plan->Plan, plan->Files);
  if (!minted) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to start a model copy.");
    return;
  }
  mcd::modelCopyOfferResponse out;
  out.Grant = minted->Grant;
  out.ExpiresAt = timex::format_rfc3339(minted->ExpiresAt.truncate(std::chrono::seconds(1)));
  out.ModelID = plan->Plan.ModelID;
  out.Model = plan->Plan.Model;
  out.Name = plan->Plan.Name;
  out.ServiceKind = plan->Plan.ServiceKind;
  out.FileCount = static_cast<int64_t>(plan->Plan.Files.size());
  out.TotalBytes = plan->Plan.TotalBytes;
  out.HostCandidates = modelCopyHostCandidates(deps_.HostAddresses ? deps_.HostAddresses() : std::vector<std::string>{});
  out.Port = deps_.BindPort ? deps_.BindPort() : 0;
  out.ListensBeyondLoopback = lanaddr::ListensBeyondLoopback(deps_.BindHost ? deps_.BindHost() : std::string());
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSON(w, 200, out);
}

void ModelLibraryAPI::getModelCopyPlan(http::ResponseWriter& w, http::Request& r) {
  auto offer = modelCopyOffer(w, r);
  if (!offer) return;
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSON(w, 200, offer->Plan);
}

void ModelLibraryAPI::getModelCopyFile(http::ResponseWriter& w, http::Request& r) {
  auto file = modelCopyOfferFile(w, r);
  if (!file) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file->fd};
  w.header().set("Content-Type", "application/octet-stream");
  http::serve_file(w, r, file->fd, file->local.SizeBytes, file->local.ModTime,
                   modelCopyFileETag(file->planPath, file->local));
}

void ModelLibraryAPI::getModelCopyDigest(http::ResponseWriter& w, http::Request& r) {
  auto file = modelCopyOfferFile(w, r);
  if (!file) return;
  ::close(file->fd);
  const std::string key = fmt::format("{}{}{}{}{}", file->local.Path, '\0', file->local.SizeBytes, '\0',
                                      file->local.ModTime.unix_nano());
  std::string digest;
  {
    std::lock_guard lock(copyDigestsMu_);
    if (auto it = copyDigests_.find(key); it != copyDigests_.end()) digest = it->second;
  }
  if (digest.empty()) {
    auto computed = modelcopy::CopyFileDigest(r.context, file->local.Path);
    if (!computed) {
      mcd::file_gone(w, r, 404, "The file could not be read on this machine.");
      return;
    }
    digest = *computed;
    std::lock_guard lock(copyDigestsMu_);
    // Dropped whole, never entry by entry: a changed file has another key.
    if (copyDigests_.size() >= mcd::maxCopyDigestEntries) copyDigests_.clear();
    copyDigests_[key] = digest;
  }
  httpapi::writeJSON(w, 200, json::object{{"digest", digest}});
}

size_t ModelLibraryAPI::copyDigestCacheSize() {
  std::lock_guard lock(copyDigestsMu_);
  return copyDigests_.size();
}

errs::Result<std::optional<domain::Service>> ModelLibraryAPI::copyServiceByID(const ctx::Context& c,
                                                                               std::string_view id) {
  if (deps_.ServiceByID) return deps_.ServiceByID(c, id);
  auto svc = deps_.Store->FindService(c, id);
  if (!svc || *svc) return svc;
  auto provider = deps_.Store->FindProvider(c, id);
  if (!provider) return errs::fail(provider.error());
  if (!*provider) return std::optional<domain::Service>();
  return modelInstallCandidateProviderService(**provider);
}

errs::Result<ModelLibraryAPI::copyTargetChoice> ModelLibraryAPI::modelCopyTargetService(const ctx::Context& c,
                                                                                        std::string_view kind) {
  copyTargetChoice out;
  for (const auto& d : runtimes::Descriptors()) {
    if (d.Kind != kind || !d.Managed || d.Cluster) continue;
    auto found = copyServiceByID(c, d.ID);
    if (!found) return errs::fail(found.error());
    if (!*found) continue;
    domain::Service service = std::move(**found);
    if (!runtimes::ServiceSupportsHost(service)) break;
    if (kind == domain::ProviderKindOllama) {
      const auto* own = service.Metadata.if_contains("runtimeOwnership");
      if (own && own->is_string() && own->get_string() == "external") {
        out.problem = modelcopy::Problem{"runtime_unavailable",
                                         "This machine uses its own Ollama app, so Halyx can't add models to it."};
        return out;
      }
    }
    if (runtimes::RuntimeInstallStateFromMetadata(service.Metadata)) {
      if (deps_.Prober) service = deps_.Prober->ProbeService(c, service);
      if (service.State != domain::ServiceStateRunning) out.setup = std::string(RuntimeSetupStart);
      out.service = std::move(service);
      return out;
    }
    if (modelRuntimeInstallable(service)) {
      out.setup = std::string(RuntimeSetupInstall);
      out.service = std::move(service);
      return out;
    }
    out.problem = modelcopy::Problem{"runtime_unavailable", "This machine cannot set up the runtime this model needs."};
    return out;
  }
  out.problem = modelcopy::Problem{"platform_unsupported", "This machine cannot run models of this kind."};
  return out;
}

void ModelLibraryAPI::requestModelCopy(http::ResponseWriter& w, http::Request& r) {
  const ctx::Context& c = r.context;
  mcd::modelCopyRequest in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid model copy object.");
    return;
  }
  if (!deps_.Copier) return mcd::unavailable(w, r);
  const std::string name = textfmt::trimmed(in.Source.Name);
  if (textfmt::is_blank(in.Source.Grant) || in.Source.BaseURLs.empty() ||
      in.Source.BaseURLs.size() > mcd::maxCopyBaseURLs || name.size() > mcd::maxCopySourceNameBytes) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "A model copy needs a grant, one to 16 source addresses, and a short source name.");
    return;
  }
  mcd::modelCopyCheckResponse body;
  auto refuse = [&](const modelcopy::Problem& p) {
    if (!in.DryRun) return writeModelCopyRefused(w, r, p);
    body.Ready = false;
    body.Problem = p;
    httpapi::writeJSON(w, 200, body);
  };
  modelactions::CopySource source{in.Source.BaseURLs, in.Source.Grant, name};
  auto fetched = deps_.Copier->FetchModelCopyPlan(c, source);
  if (!fetched) {
    if (const auto* p = modelcopy::problem_of(fetched.error())) return refuse(*p);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to read the model copy plan.");
    return;
  }
  const modelcopy::Plan& plan = fetched->Plan;
  auto target = modelCopyTargetService(c, plan.ServiceKind);
  if (!target) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load this machine's runtimes.");
    return;
  }
  if (target->problem) return refuse(*target->problem);
  const domain::Service& service = *target->service;
  auto check = deps_.Copier->CheckModelCopy(c, service, plan, fetched->BaseURL);
  if (!check) {
    if (const auto* p = modelcopy::problem_of(check.error())) {
      body.ServiceID = service.ID;
      body.ServiceKind = service.Kind;
      return refuse(*p);
    }
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to check the model copy.");
    return;
  }
  const std::string model_id = service.ID + "/" + plan.Model;
  body.Ready = true;
  body.ServiceID = service.ID;
  body.ServiceKind = service.Kind;
  body.Model = plan.Model;
  body.ModelID = model_id;
  body.TotalBytes = plan.TotalBytes;
  body.MissingBytes = check->MissingBytes;
  if (check->AlreadyPresent) {
    auto stored = deps_.Store->FindModel(c, model_id);
    body.AlreadyPresent = stored && stored->has_value();
  }
  body.RuntimeSetup = target->setup;
  // Linux has no local-network permission, so the route is never blocked.
  body.Route = check->ViaTunnel ? "tunnel" : "local";
  if (check->AvailableBytesKnown) body.AvailableBytes = check->AvailableBytes;
  if (in.DryRun) {
    httpapi::writeJSON(w, 200, body);
    return;
  }

  std::optional<ModelRuntimeSetup> setup;
  if (!target->setup.empty() && deps_.PrepareModelRuntime) {
    auto [job, ok] = deps_.PrepareModelRuntime(w, r, service);
    if (!ok) return;
    setup = std::move(job);
  }
  const std::string pull_key = modelPullDestinationKey(service, plan.Model, plan.MLX ? plan.MLX->Repository : "");
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = "model.pull";
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  json::object md{{"action", "pull"},
                  {"serviceId", service.ID},
                  {"model", plan.Model},
                  {"modelId", model_id},
                  {"modelSource", modelactions::SourceHalyxCopy},
                  {"totalBytes", plan.TotalBytes}};
  if (!name.empty()) md["copySourceName"] = name;
  if (setup) {
    md["awaitJobId"] = setup->Job.ID;
    md["runtimeSetup"] = setup->Setup;
  }
  md["modelPullKey"] = pull_key;
  job.Metadata = std::move(md);
  actionjobs::Target queue_target;
  queue_target.ServiceID = service.ID;
  queue_target.ModelPull = pull_key;
  queue_target.ModelID = model_id;
  if (!deps_.EnqueueJob) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create the copy job.");
    return;
  }
  auto enq = deps_.EnqueueJob(r, queue_target, setup ? setup->Job.ID : std::string(), job);
  if (!enq) {
    if (errs::is(enq.error(), actionjobs::ErrActiveInspect)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to inspect active jobs.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create the copy job.");
    }
    return;
  }
  if (enq->Conflicted) {
    controlapi::writeActiveActionJobConflict(w, r, enq->ConflictJob, queue_target);
    return;
  }
  if (deps_.Runner) {
    modelactions::ActionRequest start;
    start.Job = job;
    start.Service = service;
    start.Action = "pull";
    start.Model = plan.Model;
    start.ModelID = model_id;
    start.Source = modelactions::SourceHalyxCopy;
    if (setup) {
      start.AwaitJobID = setup->Job.ID;
      start.EnsureRuntimeReady = true;
    }
    start.Copy = source;
    deps_.Runner->Start(start);
  }
  domain::Job reply = job;
  reply.Metadata = controlapi::publicJobMetadata(job.Metadata).value_or(json::object{});
  httpapi::writeJSON(w, 202, reply);
}

}  // namespace halyx::modellibraryapi
