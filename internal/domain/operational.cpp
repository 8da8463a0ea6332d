#include "internal/domain/operational.h"

#include <algorithm>
#include <chrono>

namespace halyx::domain {

namespace {

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsValidAuditResourceType(std::string_view type) {
  return std::find(AuditResourceTypes.begin(), AuditResourceTypes.end(), type) != AuditResourceTypes.end();
}

bool ValidTokenLabel(std::string_view label) {
  if (label.empty() || static_cast<int64_t>(label.size()) > MaxTokenLabelLength) return false;
  if (!label_char(label.front())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return label_char(c) || c == '.' || c == '_' || c == '-'; });
}

timex::Duration QueueTuning::MaxWait() const {
  const int64_t seconds = MaxWaitSeconds > 0 ? MaxWaitSeconds : DefaultQueueMaxWaitSeconds;
  // A hand-edited row could hold more seconds than a duration can carry.
  constexpr int64_t max_seconds = timex::Duration::max().count() / 1'000'000'000;
  if (seconds > max_seconds) return timex::Duration::max();
  return std::chrono::seconds(seconds);
}

RuntimeTuningSettings RuntimeTuningSettings::Normalized() const {
  RuntimeTuningSettings out = *this;
  if (out.LlamaCpp.GPUOffload.empty()) out.LlamaCpp.GPUOffload = "enabled";
  out.MLX.SmartConcurrency = false;
  return out;
}

ConnectedAppStatus ConnectedApp::EffectiveStatus(timex::Time now) const {
  if (Status == ConnectedAppStatusPending && !PairingExpiresAt.after(now)) {
    return std::string(ConnectedAppStatusExpired);
  }
  return Status;
}

bool ConnectedApp::HasAccess(std::string_view access) const {
  return std::find(GrantedAccess.begin(), GrantedAccess.end(), access) != GrantedAccess.end();
}

}  // namespace halyx::domain
