#include "internal/runtimes/readiness_gate.h"

#include <atomic>

namespace halyx::runtimes {

ServiceReadiness::FinishFunc ServiceReadiness::Begin(std::string_view service_id) {
  if (service_id.empty()) return [] {};
  std::shared_ptr<StartingService> entry;
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->starting[std::string(service_id)];
    if (!slot) slot = std::make_shared<StartingService>();
    slot->marks++;
    entry = slot;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [state = state_, entry, once, id = std::string(service_id)] {
    if (once->exchange(true)) return;
    bool finished = false;
    {
      std::lock_guard lock(state->mu);
      if (--entry->marks == 0) {
        auto it = state->starting.find(id);
        if (it != state->starting.end() && it->second == entry) state->starting.erase(it);
        finished = true;
      }
    }
    if (finished) entry->done.fire();
  };
}

bool ServiceReadiness::Starting(std::string_view service_id) const {
  std::lock_guard lock(state_->mu);
  return state_->starting.find(service_id) != state_->starting.end();
}

errs::Status ServiceReadiness::Wait(const ctx::Context& c, std::string_view service_id) const {
  OneShot done;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->starting.find(service_id);
    if (it == state_->starting.end()) return {};
    done = it->second->done;
  }
  if (done.wait(c)) return {};
  return errs::fail(c.err());
}

std::shared_ptr<ServiceReadiness> NewServiceReadiness() { return std::make_shared<ServiceReadiness>(); }

ServiceReadiness::FinishFunc beginStart(const std::shared_ptr<ServiceReadiness>& readiness,
                                        std::string_view service_id) {
  if (!readiness) return [] {};
  return readiness->Begin(service_id);
}

}  // namespace halyx::runtimes
