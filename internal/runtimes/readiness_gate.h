// The service-start gate: which runtimes are being started or installed right
// now, so that callers who need one can wait for its start to end instead of
// failing at once. Marks nest: a service counts as starting until every mark
// taken for it is finished.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/oneshot.h"

namespace halyx::runtimes {

class ServiceReadiness {
 public:
  // Ends one mark; calls after the first do nothing.
  using FinishFunc = std::function<void()>;

  // Marks a start of the service; an empty id marks nothing.
  FinishFunc Begin(std::string_view service_id);
  bool Starting(std::string_view service_id) const;
  // Waits until the start under way ends (no error), or until c ends (its
  // error). A service that is not starting returns at once.
  errs::Status Wait(const ctx::Context& c, std::string_view service_id) const;

 private:
  struct StartingService {
    int64_t marks = 0;
    OneShot done;
  };
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<StartingService>, std::less<>> starting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<ServiceReadiness> NewServiceReadiness();

// Begin on a gate that may be absent (a finish function that does nothing then).
ServiceReadiness::FinishFunc beginStart(const std::shared_ptr<ServiceReadiness>& readiness,
                                        std::string_view service_id);

}  // namespace halyx::runtimes
