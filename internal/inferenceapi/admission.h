// Admission on the inference road: whether a resolved request may run now,
// within the caller's limits and the model's (or pool's) line, and the
// answers to its refusals.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/auth.h"
#include "internal/inferenceprofile/profile.h"

namespace halyx::inferenceadmission {
class Coordinator;
}

namespace halyx::inferenceapi {

class gatewayAdmissionLease {
 public:
  virtual ~gatewayAdmissionLease() = default;
  virtual void Release() = 0;
  virtual std::chrono::nanoseconds QueueDuration() const { return {}; }
  virtual std::chrono::nanoseconds WaitDuration() const { return {}; }
};

class gatewayAdmission {
 public:
  virtual ~gatewayAdmission() = default;
  // A lease (null: admitted without one) or the refusal.
  virtual errs::Result<std::shared_ptr<gatewayAdmissionLease>> Acquire(
      const ctx::Context& c, const gateway::Resolution& resolution,
      const inferenceprofile::InferenceRequestProfile& profile, const httpapi::auditActor& caller) = 0;
};

// Admission through the inference coordinator: the caller's limits and the
// model's (or pool's) line.
std::shared_ptr<gatewayAdmission> newCoordinatorGatewayAdmission(
    std::shared_ptr<inferenceadmission::Coordinator> coordinator);

// This machine holds no inference slots (a node whose placement gave it none).
inline const errs::Error& errInferenceSlotsNotAllocated = errs::sentinel("inference slots are not allocated");

// The failure code a refusal leaves in the trace; "" for a caller that went away.
std::string admissionErrorCode(const errs::Error& err);
// Answers an admission refusal; nothing for a caller that went away.
void writeInferenceAdmissionError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                                  std::string_view poolSlug);

}  // namespace halyx::inferenceapi
