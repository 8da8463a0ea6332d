// What the single-machine placement manager drives the runtime executor
// through: llama.cpp and MLX placement files, the Ollama placement
// environment, and a restart so that a new placement takes effect. The local
// action executor implements it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/mlxsettings/settings.h"
#include "internal/runtimes/llamacpp_preset.h"

namespace halyx::runtimes {

// The MLX server's settings files, which placements and preset acceleration write.
using mlxsettings::MLXMachineTuningDefaults;
using mlxsettings::MLXPlacementProfile;
using mlxsettings::MLXPresetAccelerationProfile;
using mlxsettings::writeMLXModelSettingsWithMachineDefaults;

class RuntimeControl {
 public:
  virtual ~RuntimeControl() = default;
  // The record after the restart (the given one when nothing changed) and
  // the failure, if any.
  virtual std::pair<domain::Service, errs::Error> RestartForPlacement(const ctx::Context& c,
                                                                      const domain::Service& service) = 0;
  virtual errs::Status SetPlacementEnvironment(std::string_view runtime_id,
                                               const std::map<std::string, std::string>& environment) = 0;
  virtual errs::Status WriteLlamaCppPlacementProfiles(const std::vector<LlamaCppPlacementProfile>& profiles) = 0;
  // nullopt leaves the stored MLX placement settings alone; an empty list
  // clears them.
  virtual errs::Status WriteMLXPlacementProfiles(const std::optional<std::vector<MLXPlacementProfile>>& profiles) = 0;
};

}  // namespace halyx::runtimes
