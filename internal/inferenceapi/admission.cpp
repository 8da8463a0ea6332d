// Admission of gateway requests through the inference coordinator: each
// caller's concurrency and queue limits, and the per-model line.
#include "internal/inferenceapi/road.h"
#include "internal/inferenceadmission/coordinator.h"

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
      const ctx::Context& c, const gatewayResolution& resolution,
      const inferenceprofile::InferenceRequestProfile& profile, const httpapi::auditActor& caller) override {
    inferenceadmission::Request req;
    req.ClientID = caller.ID;
    req.Limits = caller.Limits;
    if (resolution.Kind == "pool") {
      req.PoolID = resolution.PoolSlug;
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

}  // namespace halyx::inferenceapi
