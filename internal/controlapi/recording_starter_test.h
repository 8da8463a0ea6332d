// A runtime action starter for tests: records every start request it is
// handed and runs nothing.
#pragma once

#include <mutex>
#include <vector>

#include "internal/controlapi/control_api.h"

namespace halyx::controlapi::testing {

class RecordingStarter : public ActionStarter {
 public:
  void Start(const actionjobs::ActionRequest& request) override {
    std::lock_guard lock(mu);
    started.push_back(request);
  }
  std::mutex mu;
  std::vector<actionjobs::ActionRequest> started;
};

}  // namespace halyx::controlapi::testing
