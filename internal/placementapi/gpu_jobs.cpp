// The GPU jobs of local models: POST /v1/model-placement-applications/{id...},
// POST /v1/model-placement-rollbacks/{id...} and POST
// /v1/model-benchmarks/{id...} queue them; the benchmark history, one result
// and the recommendation are read beside them.
#include <charconv>

#include "internal/actionjobs/audit.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/envelope.h"
#include "internal/placementapi/inputs.h"
#include "internal/placementapi/placement_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::placementapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kindApply = "model.placement.apply";
constexpr std::string_view kindRollback = "model.placement.rollback";
constexpr std::string_view kindBenchmark = "model.benchmark";
constexpr int64_t defaultBenchmarkPage = 20;
constexpr int64_t maxBenchmarkPage = 100;
constexpr size_t maxBenchmarkIDBytes = 128;

domain::Job newModelGPUJob(std::string_view kind, const std::string& model_id, json::object extra) {
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = std::string(kind);
  job.State = std::string(domain::JobStateQueued);
  job.Progress = 0;
  job.Metadata = {{"modelId", model_id}};
  for (auto& [k, v] : extra) job.Metadata[k] = std::move(v);
  return job;
}

// A record as a JSON tree, members in the record's order.
template <class T>
json::value asJSON(const T& record) {
  auto v = jsonx::parse(jsonx::encode(record));
  return v ? std::move(*v) : json::value();
}

bool canApply(const domain::ModelPlacementPlan& plan) { return plan.CanApply && plan.RequiredApprovals.empty(); }

// The metadata an apply or rollback reports from the applier's result.
json::object placementResultMetadata(const placement::ApplyResult& result) {
  json::object meta{{"placementStatus", result.State.Status}, {"rolledBack", result.RolledBack}};
  if (auto code = placementJobWarningCode(result.State); !code.empty()) meta["warningCode"] = code;
  return meta;
}

std::string nowText(const timex::Clock& clock) { return timex::format_rfc3339nano(clock.now()); }

void writeBenchmarkRouteError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                              std::string_view fallback) {
  if (const auto* b = errs::as<placement::BenchmarkError>(err)) {
    const int status = b->Code == placement::BenchmarkModelNotFound ? 404 : 409;
    httpapi::writeAPIError(w, &r, status, "MODEL_BENCHMARK_UNAVAILABLE", fallback,
                           json::value(json::object{{"reasonCode", b->Code}}));
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", fallback);
}

void writeBenchmarksUnavailable(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 503, "MODEL_BENCHMARK_UNAVAILABLE", "Model benchmarks are unavailable.");
}

// A benchmark id as results are stored under: "bench-" and a short token.
bool validBenchmarkID(std::string_view id) {
  if (id.empty() || id.size() > maxBenchmarkIDBytes || !id.starts_with("bench-")) return false;
  if (id.find_first_of("\r\n/\\") != std::string_view::npos) return false;
  return id.find("://") == std::string_view::npos && id.find('~') == std::string_view::npos;
}

std::optional<int64_t> benchmarkPageSize(const http::Request& r) {
  const std::string text = textfmt::trimmed(r.query().get("limit"));
  if (text.empty()) return defaultBenchmarkPage;
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end || n < 1 || n > maxBenchmarkPage) return std::nullopt;
  return n;
}

}  // namespace

std::pair<std::string, std::string> modelGPUJobFailure(const errs::Error& err) {
  if (const auto* a = errs::as<placement::ApplyError>(err)) {
    if (a->Code == placement::ApplyReloadConfirmationRequired) {
      return {"MODEL_PLACEMENT_RELOAD_CONFIRMATION_REQUIRED",
              "Reload confirmation is required before changing this loaded model."};
    }
    return {a->Code, "GPU placement could not be applied."};
  }
  if (const auto* b = errs::as<placement::BenchmarkError>(err)) {
    return {b->Code, "The model benchmark could not be completed."};
  }
  return {"GPU_PLACEMENT_JOB_FAILED", "The GPU operation could not be completed."};
}

std::string placementJobWarningCode(const domain::ModelPlacementState& state) {
  if (state.Status != domain::PlacementStatusDegraded) return "";
  if (const auto& e = state.Effective) {
    if ((e->Confidence == "mismatch" && textfmt::equal_fold(e->Backend, "cpu")) || e->SystemWeightBytes > 0) {
      return "GPU_FALLBACK_TO_CPU";
    }
  }
  return "GPU_PLACEMENT_VERIFICATION_LIMITED";
}

errs::Result<PlacementAPI::enqueued> PlacementAPI::enqueueModelGPUJob(const http::Request& r, GPUOperation operation,
                                                                      domain::Job job) {
  const std::string model_id = controlapi::jobMetadataString(job.Metadata, "modelId");
  auto model = deps_.Store->FindModel(r.context, model_id);
  if (!model) return errs::fail(model.error());
  if (!*model || !(*model)->IsLocal) return errs::fail("local placement model is unavailable");
  const std::string provider = textfmt::trimmed((*model)->ProviderID);
  if (!provider.empty()) {
    job.Metadata["providerId"] = provider;
    job.Metadata["serviceId"] = provider;
  }
  if (!deps_.ActionQueue) return errs::fail("action queue is unavailable");
  const actionjobs::Target target{.ServiceID = provider, .ProviderID = provider, .ModelID = model_id};
  auto admitted = deps_.ActionQueue->Enqueue(r.context, target, "", [&](const ctx::Context&) {
    return server_.writeWithAuditEvent(r, "job.queued", "job", job.ID, actionjobs::JobAuditMetadata(job),
                                       [&](const ctx::Context& c, store::Writer& w) { return w.PutJob(c, job); });
  });
  if (!admitted) return errs::fail(admitted.error());
  if (admitted->Conflicted) return enqueued{admitted->ConflictJob, true};
  // The job's task runs on the API's own group, not the request's context: it
  // outlives the reply and ends only when cancelled or at shut-down.
  tasks_.go(
      [this, operation = std::move(operation), job](const ctx::Context& c) { runModelGPUJob(c, operation, job); });
  return enqueued{std::move(job), false};
}

void PlacementAPI::runModelGPUJob(const ctx::Context& c, const GPUOperation& operation, domain::Job job) {
  auto [jc, release] = jobs::Track(c, deps_.Jobs.get(), job.ID);
  struct releaser {
    jobs::ReleaseFunc& fn;
    ~releaser() {
      if (fn) fn();
    }
  } guard{release};
  auto* active = dynamic_cast<store::ActiveJobUpdater*>(deps_.Store.get());
  if (!active) return;

  // Storing "running" only succeeds while the job is still queued or running,
  // so a job cancelled while queued never runs and keeps its state.
  job.State = std::string(domain::JobStateRunning);
  job.Progress = 5;
  job.Metadata["startedAt"] = nowText(*deps_.Clock);
  auto running = active->PutActiveJob(jc, job);
  if (!running || !*running) return;

  std::pair<json::object, errs::Error> outcome;
  if (operation) {
    outcome = operation(jc);
  } else {
    outcome.second = errs::New("GPU job operation is unavailable");
  }

  auto stored = deps_.Store->FindJob(ctx::background(), job.ID);
  if (!stored || !*stored || jobs::IsCancelled(**stored)) return;
  domain::Job done = std::move(**stored);
  done.Progress = 100;
  for (auto& [k, v] : outcome.first) done.Metadata[k] = std::move(v);
  done.Metadata["finishedAt"] = nowText(*deps_.Clock);
  if (outcome.second) {
    auto [code, message] = modelGPUJobFailure(outcome.second);
    done.State = std::string(domain::JobStateFailed);
    done.Metadata["errorCode"] = code;
    done.Metadata["errorMessage"] = message;
  } else {
    done.State = std::string(domain::JobStateSucceeded);
  }
  // Conditional: a cancellation that landed after the read-back keeps
  // "cancelled". A failure of this last write has nobody to report to.
  (void)active->PutActiveJob(ctx::background(), done);
}

void PlacementAPI::answerQueued(http::ResponseWriter& w, const http::Request& r, const errs::Result<enqueued>& queued,
                                std::string_view queue_failed) {
  if (!queued) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", queue_failed);
    return;
  }
  if (queued->Conflict) {
    httpapi::writeAPIError(
        w, &r, 409, "RESOURCE_IN_USE", "Another operation is already running for this model.",
        json::value(json::object{{"jobId", queued->Job.ID},
                                 {"modelId", controlapi::jobMetadataString(queued->Job.Metadata, "modelId")}}));
    return;
  }
  httpapi::writeJSON(w, 202, controlapi::publicJob(queued->Job));
}

std::pair<json::object, errs::Error> PlacementAPI::applyOperation(const ctx::Context& c, const std::string& model_id,
                                                                  int64_t revision, bool confirm_reload) {
  auto invalid = [](std::string text) {
    return errs::typed(placement::ApplyError{.Code = std::string(placement::ApplyInvalid), .Text = std::move(text)});
  };
  auto profile = loadPlacementProfile(c, model_id);
  if (!profile || profile->Revision != revision) {
    return {{{"profileRevision", revision}}, invalid("saved placement profile revision changed")};
  }
  auto plan = resolvePlacementPlan(c, *profile);
  if (!plan || !canApply(*plan)) {
    return {{{"profileRevision", profile->Revision}}, invalid("current placement plan cannot be applied")};
  }
  auto [result, err] = deps_.Applier->Apply(
      c, placement::ApplyRequest{.Profile = *profile, .Plan = *plan, .ConfirmReload = confirm_reload});
  json::object meta = placementResultMetadata(result);
  meta["profileRevision"] = profile->Revision;
  return {std::move(meta), err};
}

void PlacementAPI::postModelPlacementApplication(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  placementApplyRequest req;
  if (auto st = httpapi::decodeJSONRequestBody(r, req, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Placement apply input must be valid JSON with known fields.");
    return;
  }
  auto profile = savedPlacementProfile(w, r, *model_id);
  if (!profile) return;
  if (req.ProfileRevision <= 0) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "profileRevision is required.",
                           json::value(json::object{{"field", "profileRevision"}}));
    return;
  }
  if (req.ProfileRevision != profile->Revision) {
    httpapi::writeAPIError(w, &r, 409, "MODEL_PLACEMENT_REVISION_CONFLICT",
                           "The placement profile changed. Refresh it and try again.",
                           json::value(json::object{{"field", "profileRevision"},
                                                    {"expectedRevision", req.ProfileRevision},
                                                    {"currentRevision", profile->Revision}}));
    return;
  }
  auto plan = buildPlacementPlan(w, r, *profile);
  if (!plan) return;
  if (!canApply(*plan)) {
    httpapi::writeAPIError(w, &r, 409, "MODEL_PLACEMENT_NOT_APPLICABLE", "This placement cannot be applied yet.",
                           json::value(json::object{{"warnings", asJSON(plan->Warnings)},
                                                    {"requiredApprovals", asJSON(plan->RequiredApprovals)}}));
    return;
  }
  if (!deps_.Applier) {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "GPU placement is unavailable.");
    return;
  }
  const int64_t revision = profile->Revision;
  const bool confirm = req.ConfirmReload;
  auto job = newModelGPUJob(kindApply, *model_id, {{"profileRevision", revision}});
  GPUOperation op = [this, id = *model_id, revision, confirm](const ctx::Context& c) {
    return applyOperation(c, id, revision, confirm);
  };
  answerQueued(w, r, enqueueModelGPUJob(r, std::move(op), std::move(job)), "Unable to queue the placement apply job.");
}

void PlacementAPI::postModelPlacementRollback(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  placementRollbackRequest req;
  if (auto st = decodeOptionalJSONRequestBody(r, req); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON",
                           "Placement rollback input must be valid JSON with known fields.");
    return;
  }
  if (!deps_.Applier) {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "GPU placement is unavailable.");
    return;
  }
  auto state = placementStateFor(w, r, *model_id, "Unable to read placement state.");
  if (!state) return;
  const auto& s = *state;
  if (!s || !s->LastGoodProfile || !s->LastGoodPlan || (s->ActivePlan && *s->ActivePlan == *s->LastGoodPlan)) {
    httpapi::writeAPIError(w, &r, 409, "MODEL_PLACEMENT_ROLLBACK_UNAVAILABLE",
                           "There is no earlier verified placement to restore.");
    return;
  }
  const bool confirm = req.ConfirmReload;
  GPUOperation op = [this, id = *model_id, confirm](const ctx::Context& c) -> std::pair<json::object, errs::Error> {
    auto [result, err] = deps_.Applier->Rollback(c, id, confirm);
    return {placementResultMetadata(result), err};
  };
  answerQueued(w, r, enqueueModelGPUJob(r, std::move(op), newModelGPUJob(kindRollback, *model_id, {})),
               "Unable to queue the placement rollback job.");
}

void PlacementAPI::postModelBenchmark(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  benchmarkRequest req;
  if (auto st = decodeOptionalJSONRequestBody(r, req); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Benchmark input must be valid JSON with known fields.");
    return;
  }
  if (req.Mode.empty()) req.Mode = std::string(domain::BenchmarkModeQuick);
  if (req.Mode != domain::BenchmarkModeQuick && req.Mode != domain::BenchmarkModeExpert) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Benchmark mode is not supported.",
                           json::value(json::object{{"field", "mode"}}));
    return;
  }
  if (!deps_.Benchmarks) return writeBenchmarksUnavailable(w, r);
  auto job = newModelGPUJob(kindBenchmark, *model_id, {{"benchmarkMode", req.Mode}});
  GPUOperation op = [this, id = *model_id, job_id = job.ID,
                     mode = req.Mode](const ctx::Context& c) -> std::pair<json::object, errs::Error> {
    auto [bench, err] = deps_.Benchmarks->Run(c, placement::BenchmarkRequest{id, job_id, mode});
    json::object meta{{"benchmarkMode", mode}};
    if (!bench.ID.empty()) meta["benchmarkId"] = bench.ID;
    if (!bench.Candidate.empty()) meta["benchmarkCandidate"] = bench.Candidate;
    if (bench.CandidateCount > 0) meta["benchmarkCandidateCount"] = bench.CandidateCount;
    return {std::move(meta), err};
  };
  answerQueued(w, r, enqueueModelGPUJob(r, std::move(op), std::move(job)), "Unable to queue the benchmark job.");
}

void PlacementAPI::listModelBenchmarks(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  auto limit = benchmarkPageSize(r);
  if (!limit) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Benchmark limit must be between 1 and 100.",
                           json::value(json::object{{"field", "limit"}}));
    return;
  }
  if (!deps_.Benchmarks) return writeBenchmarksUnavailable(w, r);
  auto all = deps_.Benchmarks->List(r.context, *model_id);
  if (!all) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list model benchmarks.");
    return;
  }
  size_t start = 0;
  if (const std::string before = textfmt::trimmed(r.query().get("before")); !before.empty()) {
    auto it = std::find_if(all->begin(), all->end(), [&](const domain::ModelBenchmark& b) { return b.ID == before; });
    if (it == all->end()) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "before is not a benchmark in this model history.",
                             json::value(json::object{{"field", "before"}}));
      return;
    }
    start = static_cast<size_t>(it - all->begin()) + 1;
  }
  const size_t end = std::min(all->size(), start + static_cast<size_t>(*limit));
  json::array data;
  for (size_t i = start; i < end; ++i) data.push_back(asJSON((*all)[i]));
  json::object list{{"object", "list"}, {"data", std::move(data)}, {"hasMore", end < all->size()}};
  if (end < all->size() && end > start) list["nextCursor"] = (*all)[end - 1].ID;
  httpapi::writeJSONInOrder(w, 200, list);
}

void PlacementAPI::getModelBenchmarkResult(http::ResponseWriter& w, http::Request& r) {
  const std::string id = textfmt::trimmed(r.path_value("id"));
  if (!validBenchmarkID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Benchmark ID is invalid.",
                           json::value(json::object{{"field", "id"}}));
    return;
  }
  auto* reader = dynamic_cast<store::BenchmarkReader*>(deps_.Store.get());
  if (!reader) return writeBenchmarksUnavailable(w, r);
  auto found = reader->FindModelBenchmark(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to read the benchmark result.");
    return;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_BENCHMARK_UNAVAILABLE", "Benchmark result was not found.");
    return;
  }
  httpapi::writeJSON(w, 200, **found);
}

void PlacementAPI::getModelBenchmarkRecommendation(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  if (!deps_.Benchmarks) return writeBenchmarksUnavailable(w, r);
  auto rec = deps_.Benchmarks->Recommend(r.context, *model_id);
  if (!rec) return writeBenchmarkRouteError(w, r, rec.error(), "Unable to build a benchmark recommendation.");
  if (!*rec) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_BENCHMARK_UNAVAILABLE",
                           "No comparable benchmark recommendation is available yet.",
                           json::value(json::object{{"modelId", *model_id}}));
    return;
  }
  httpapi::writeJSON(w, 200, **rec);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<PlacementAPI> api) {
  auto h = [&api](void (PlacementAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/model-placement-profiles/{id...}", "", h(&PlacementAPI::getModelPlacementProfile)},
      {"PUT", "/v1/model-placement-profiles/{id...}", "", h(&PlacementAPI::putModelPlacementProfile)},
      {"POST", "/v1/model-placement-plans/{id...}", "", h(&PlacementAPI::postModelPlacementPlan)},
      {"GET", "/v1/model-placement-states/{id...}", "", h(&PlacementAPI::getModelPlacementState)},
      {"GET", "/v1/model-effective-placements/{id...}", "", h(&PlacementAPI::getModelEffectivePlacement)},
      {"POST", "/v1/model-placement-applications/{id...}", "", h(&PlacementAPI::postModelPlacementApplication)},
      {"POST", "/v1/model-placement-rollbacks/{id...}", "", h(&PlacementAPI::postModelPlacementRollback)},
      {"GET", "/v1/model-benchmarks/{id...}", "", h(&PlacementAPI::listModelBenchmarks)},
      {"POST", "/v1/model-benchmarks/{id...}", "", h(&PlacementAPI::postModelBenchmark)},
      {"GET", "/v1/model-benchmark-results/{id}", "", h(&PlacementAPI::getModelBenchmarkResult)},
      {"GET", "/v1/model-benchmark-recommendations/{id...}", "", h(&PlacementAPI::getModelBenchmarkRecommendation)},
  };
}

}  // namespace halyx::placementapi
