// Speculative decoding of presets: whether a preset's setting can work on this
// machine (its runtime, its model files, its draft model), whether a setting
// that once passed still can, and the actions that check, apply and switch it
// off. A changed setting reaches a running llama.cpp or MLX runtime only by a
// "runtime.restart" job: the runtimes read the stored settings when they start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/actionjobs/queue.h"
#include "internal/controlapi/control_api.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/presetapi/preset_api.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::accelerationapi {

using Input = presetapi::PresetAccelerationInput;

struct CheckerDeps {
  std::shared_ptr<store::Store> Store;
  // The model cache root ("llamacpp" and "mlx" below it); empty: none.
  std::string ModelCacheDir;
  // Default: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Where runtime restarts are queued; absent: restarts cannot be queued.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Absent: queued restarts wait for the runner's recovery.
  std::shared_ptr<controlapi::ActionStarter> RuntimeStarter;
};

// The checks of a preset's acceleration and the profile every preset view
// shows. Store read failures inside the views are absorbed; only the full
// check of an input reports them.
class Checker final : public presetapi::AccelerationValidator {
 public:
  explicit Checker(CheckerDeps deps);

  // The full check of a setting for the preset's resolved model: (profile,
  // valid); an error only when a store read failed.
  errs::Result<std::pair<domain::PresetAccelerationProfile, bool>> Validate(const ctx::Context& c,
                                                                            std::string_view preset_slug,
                                                                            const domain::Model& target,
                                                                            const Input& input) override;
  // The effective profile: the stored one (or the default) for the target,
  // with its reload requirement, staleness and runtime availability
  // computed afresh.
  domain::PresetAccelerationProfile Profile(const ctx::Context& c, const domain::Preset& preset,
                                            const domain::Model& target) override;

  domain::PresetAccelerationProfile Settle(const ctx::Context& c, const domain::PresetAccelerationProfile& stored,
                                           domain::PresetAccelerationProfile next) override;
  // A "runtime.restart" job of the profile's running llama.cpp or MLX
  // runtime: (the job, busy); no job when the runtime does not run or is of
  // another kind; busy with the runtime's active job when it has one.
  errs::Result<std::pair<std::optional<domain::Job>, bool>> QueueRestart(
      const http::Request& r, std::string_view preset_slug, const domain::PresetAccelerationProfile& profile) override;

  std::vector<std::string> supportedModes(const ctx::Context& c, const domain::Model& target);
  domain::PresetAccelerationProfile disabledProfile(std::string_view preset_slug, const domain::Model& target);
  std::string reloadRequirement(const ctx::Context& c, const domain::PresetAccelerationProfile& profile);
  domain::PresetAccelerationProfile withRuntimeAvailabilityStatus(const ctx::Context& c,
                                                                  domain::PresetAccelerationProfile profile);
  domain::PresetAccelerationProfile withStaleStatus(const ctx::Context& c, domain::PresetAccelerationProfile profile);

 private:
  using P = domain::PresetAccelerationProfile;
  errs::Result<std::pair<P, bool>> checkLlamaCpp(const ctx::Context& c, const domain::Model& target, P profile);
  errs::Result<std::pair<P, bool>> checkMLX(const ctx::Context& c, const domain::Model& target, P profile);
  errs::Result<std::pair<P, bool>> checkDFlash(const ctx::Context& c, const domain::Model& target, P profile,
                                               const boost::json::object& target_config);
  bool expertOffloadBlocks(const ctx::Context& c, const domain::Model& target, const boost::json::object& config,
                           std::string_view mode);
  P staleLlamaCpp(const ctx::Context& c, P profile);
  P staleMLX(const ctx::Context& c, P profile);
  std::optional<domain::Model> readModel(const ctx::Context& c, std::string_view id);

  CheckerDeps deps_;
};

using presetapi::defaultPresetAccelerationProfile;
// Eight texts joined by NUL: the settings that configure the runtime.
std::string presetAccelerationRuntimeConfigKey(const domain::PresetAccelerationProfile& profile);
// runtimeConfigUpdatedAt, or updatedAt when that is zero.
timex::Time accelerationRuntimeConfigUpdatedAt(const domain::PresetAccelerationProfile& profile);
// next, with the previous configuration time when nothing changed for the runtime.
domain::PresetAccelerationProfile withPresetAccelerationRuntimeConfigTimestamp(
    const domain::PresetAccelerationProfile& previous, domain::PresetAccelerationProfile next);
// Whether the service's "runtimeStartedAt" is at or after the profile's
// configuration time.
bool runtimeStartedAfterProfileUpdate(const domain::Service& service, const domain::PresetAccelerationProfile& profile);
// The managed llama.cpp file of a model under the models directory; none for
// a path that is absolute, climbs out, holds a backslash or NUL, or is no
// ".gguf" file.
std::optional<std::string> managedLlamaCppModelPath(std::string_view models_dir, const domain::Model& model);

struct ActionDeps {
  std::shared_ptr<Checker> Checks;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<gateway::Router> Router;
};

class AccelerationAPI {
 public:
  AccelerationAPI(httpapi::Server& server, ActionDeps deps);

  void requestPresetAccelerationAction(http::ResponseWriter& w, http::Request& r);

 private:
  errs::Status savePresetAccelerationProfile(const http::Request& r, const domain::Preset& preset,
                                             const domain::PresetAccelerationProfile& profile,
                                             boost::json::object metadata);

  httpapi::Server& server_;
  ActionDeps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AccelerationAPI> api);

}  // namespace halyx::accelerationapi
