// Admission of gateway requests through the inference coordinator: each
// caller's concurrency and queue limits, and the per-model line.
#include "internal/inferenceapi/admission.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/inferenceadmission/coordinator.h"
#include "internal/inferenceapi/road_state.h"
#include "internal/inferenceext/trace_context.h"

namespace halyx::inferenceapi {

namespace gateway_admission_detail {

class gaLease final : public gatewayAdmissionLease {
 public:
  explicit gaLease(inferenceadmission::Lease lease) : lease_(std::move(lease)) {}
  ~gaLease() override { lease_.Release(); }
  void Release() override { lease_.Release(); }
  std::chrono::nanoseconds QueueDuration() const override { return lease_.QueueDuration(); }
  std::chrono::nanoseconds WaitDuration() const override { return lease_.WaitDuration(); }

 private:
  inferenceadmission::Lease lease_;
};

class gaCoordinatorAdmission final : public gatewayAdmission {
 public:
  explicit gaCoordinatorAdmission(std::shared_ptr<inferenceadmission::Coordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  errs::Result<std::shared_ptr<gatewayAdmissionLease>> Acquire(
      const ctx::Context& c, const gateway::Resolution& resolution,
      const inferenceprofile::InferenceRequestProfile& profile, const httpapi::auditActor& caller) override {
    inferenceadmission::Request req;
    req.ClientID = caller.ID;
    req.Limits = caller.Limits;
    if (resolution.Kind == gateway::ResolutionPool) {
      req.PoolID = std::string(resolution_pool_slug(resolution));
    } else {
      req.TargetID = resolution.Model.ID;
    }
    req.Cost = profile.RequestedOutputTokens;
    req.BodyBytes = profile.BodyBytes;
    auto lease = coordinator_->Acquire(c, std::move(req));
    if (!lease) return errs::fail(lease.error());
    if (!*lease) return std::shared_ptr<gatewayAdmissionLease>();
    return std::shared_ptr<gatewayAdmissionLease>(std::make_shared<gaLease>(std::move(*lease)));
  }

 private:
  std::shared_ptr<inferenceadmission::Coordinator> coordinator_;
};

}  // namespace gateway_admission_detail

std::shared_ptr<gatewayAdmission> newCoordinatorGatewayAdmission(
    std::shared_ptr<inferenceadmission::Coordinator> coordinator) {
  return std::make_shared<gateway_admission_detail::gaCoordinatorAdmission>(std::move(coordinator));
}

std::string admissionErrorCode(const errs::Error& err) {
  if (errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded)) return "";
  if (errs::is(err, errInferenceSlotsNotAllocated)) return "INFERENCE_SLOTS_NOT_ALLOCATED";
  if (errs::is(err, inferenceadmission::ErrClientLimit)) return "INFERENCE_CLIENT_LIMIT_EXCEEDED";
  if (errs::is(err, inferenceadmission::ErrPoolSaturated)) return "INFERENCE_POOL_SATURATED";
  if (errs::is(err, inferenceadmission::ErrQueueTimeout)) return "INFERENCE_QUEUE_TIMEOUT";
  if (errs::is(err, inferenceadmission::ErrBusy)) return "INFERENCE_BUSY";
  return "INTERNAL_ERROR";
}

void writeInferenceAdmissionError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                                  std::string_view poolSlug) {
  if (errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded)) return;
  boost::json::object pool;
  pool["poolSlug"] = poolSlug;
  if (errs::is(err, errInferenceSlotsNotAllocated)) {
    boost::json::object d;
    d["reason"] = "not_allocated";
    httpapi::writeAPIError(w, &r, 403, "INFERENCE_SLOTS_NOT_ALLOCATED", "This machine has no inference slots assigned.",
                  boost::json::value(std::move(d)));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrClientLimit)) {
    w.header().set("Retry-After", "1");
    httpapi::writeAPIError(w, &r, 429, "INFERENCE_CLIENT_LIMIT_EXCEEDED",
                  "This Halyx token has reached its inference request limit.");
    return;
  }
  if (errs::is(err, inferenceadmission::ErrPoolSaturated)) {
    w.header().set("Retry-After", "1");
    httpapi::writeAPIError(w, &r, 503, "INFERENCE_POOL_SATURATED", "Inference capacity is temporarily full.",
                  boost::json::value(pool));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrQueueTimeout)) {
    httpapi::writeAPIError(w, &r, 504, "INFERENCE_QUEUE_TIMEOUT", "The inference request timed out while waiting to start.",
                  boost::json::value(pool));
    return;
  }
  if (errs::is(err, inferenceadmission::ErrBusy)) {
    int64_t secs = 1;
    if (const auto* busy = errs::as<inferenceadmission::BusyError>(err)) {
      secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(busy->RetryAfter).count());
    }
    w.header().set("Retry-After", std::to_string(secs));
    pool["retryAfterSeconds"] = secs;
    httpapi::writeAPIError(w, &r, 429, "INFERENCE_BUSY", "This model is busy. Try again shortly.", boost::json::value(pool));
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to admit inference request.");
}

// ---- the road's admission steps

// The trace begins once the request is known to name a target, so that its
// queue wait and every attempt are recorded.
void gatewayPipeline::beginTrace(requestState& st, http::Request& r) {
  if (!cfg_.Trace) return;
  domain::InferenceTrace trace;
  trace.RequestID = st.logEntry.RequestID;
  trace.TokenID = st.caller.ID;
  trace.TokenName = st.caller.Name;
  trace.ClientHeaders = inferenceext::traceClientHeaders(r.header);
  trace.RequestedModel = st.model;
  trace.PresetSlug = std::string(resolution_preset_slug(st.resolution));
  trace.RoutePackSlug = std::string(resolution_route_pack_slug(st.resolution));
  trace.PoolSlug = std::string(resolution_pool_slug(st.resolution));
  trace.Endpoint = st.endpoint;
  trace.UpstreamPath = st.upstreamPath;
  trace.TelemetryConfidence = "unknown";
  trace.CreatedAt = st.startedAt;
  st.span = cfg_.Trace->Begin(std::move(trace));
}

// A request that may not run now is refused with what it asked for named in
// the log; one that waited in line has its budget moved by the wait.
bool gatewayPipeline::admit(requestState& st, http::Request& r) {
  if (!cfg_.Admission) return true;
  auto lease = cfg_.Admission->Acquire(r.context, st.resolution, st.profile, st.caller);
  if (!lease) {
    const errs::Error& err = lease.error();
    std::string code = admissionErrorCode(err);
    if (st.span && !code.empty()) st.span.Fail(code);
    std::string pool(resolution_pool_slug(st.resolution));
    st.logEntry.ResolvedModelID = st.resolution.Model.ID.empty() ? "@pool/" + pool : st.resolution.Model.ID;
    st.logEntry.ProviderID = st.resolution.Model.ProviderID;
    if (!st.logEntry.ProviderID.empty()) {
      auto p = cfg_.Resolver->catalogFindProvider(ctx::without_cancel(r.context), st.logEntry.ProviderID);
      if (p && *p) st.logEntry.ProviderKind = (*p)->Kind;
    }
    if (auto outcome = inferenceext::usageQueueOutcomeForAdmissionError(err); !outcome.empty()) {
      st.usage->admissionRefused(st.endpoint, st.upstreamPath, st.profile.Streaming, outcome);
    }
    writeInferenceAdmissionError(*st.cur, r, err, pool);
    return false;
  }
  if (auto l = *lease) {
    st.deferred.push_back([l] { l->Release(); });
    st.logEntry.AdmissionWait = l->QueueDuration();
    st.logEntry.LineWait = l->WaitDuration();
    if (st.span) st.span.Admitted(l->QueueDuration());
    st.routeBudget = st.routeBudget.delayedBy(l->QueueDuration());
  }
  return true;
}

// Pools are served once the pool selector is part of the build; a single
// target is selected as it is, without per-target capacity limits.
bool gatewayPipeline::poolTargetAvailable(requestState& st, http::Request& r) {
  if (st.resolution.Kind == gateway::ResolutionPool) {
    if (st.span) st.span.Fail("INFERENCE_POOL_UNAVAILABLE");
    boost::json::object d;
    d["poolSlug"] = resolution_pool_slug(st.resolution);
    d["endpoint"] = st.endpoint;
    httpapi::writeAPIError(*st.cur, &r, 503, "INFERENCE_POOL_UNAVAILABLE",
                           "No inference pool target is currently available.", boost::json::value(std::move(d)));
    return false;
  }
  if (st.span) st.span.Selected(st.resolution.Model.ID, "", {"direct_model"}, "disabled");
  return true;
}

}  // namespace halyx::inferenceapi
