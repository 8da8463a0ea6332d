// The preset routes: presets listed, read, created or replaced, deleted and
// dry-run validated over HTTP. Every answer carries the compatibility warnings
// of the preset for the model it points at and its acceleration profile,
// both computed when answered; a write stores the record and its audit event
// in one transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/presetapply/acceleration_input.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::presetapi {

namespace json = boost::json;

// ---- forms

// 1 to 128 characters: a letter or digit, then letters, digits, ".", "_", "-".
bool validPresetSlug(std::string_view slug);
// A concrete model id or alias, "@pool/<slug>" or "@route/<slug>"; never a
// preset (a preset cannot stand on another preset).
bool validPresetModelID(std::string_view id);
// Equal after trimming, under Unicode simple case folding.
bool samePresetName(std::string_view a, std::string_view b);

struct presetValidationError {
  std::string message;
  std::optional<json::object> details;
};

// The first out-of-range request default of the object, named with prefix.
std::optional<presetValidationError> validatePresetParamBounds(const json::object& params, std::string_view prefix);

// Flat provider options become the one bucket "*"; empty and bucketed ones
// are kept.
json::object namespacedProviderOptions(const json::object& options);

// An evaluation-only model serves a preset only with decision questions.
bool requiresDecisionDefinition(const domain::Model& model);

// The requested speculative decoding of a preset.
using presetapply::PresetAccelerationInput;

// The body of PUT and validate, decoded strictly.
struct putPresetRequest {
  bool CreateOnly = false;
  std::optional<domain::DecisionPreset> Decision;
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Scope;
  std::string ModelID;
  json::object Params;
  json::object ProviderOptions;
  std::optional<domain::PresetThinking> Thinking;
  std::optional<domain::PresetPromptCache> PromptCache;
  std::optional<domain::PresetDataProtection> DataProtection;
  std::optional<domain::PresetWebSearch> WebSearch;
  std::optional<domain::RoutingPolicy> Routing;
  std::optional<PresetAccelerationInput> Acceleration;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = putPresetRequest;
    return std::make_tuple(
        field("createOnly", &P::CreateOnly, omitempty), field("decision", &P::Decision, omitempty),
        field("id", &P::ID, omitempty), field("slug", &P::Slug, omitempty), field("name", &P::Name, omitempty),
        field("scope", &P::Scope, omitempty), field("modelId", &P::ModelID, omitempty),
        field("params", &P::Params, omitempty), field("providerOptions", &P::ProviderOptions, omitempty),
        field("thinking", &P::Thinking, omitempty), field("promptCache", &P::PromptCache, omitempty),
        field("dataProtection", &P::DataProtection, omitempty), field("webSearch", &P::WebSearch, omitempty),
        field("routing", &P::Routing, omitempty), field("acceleration", &P::Acceleration, omitempty));
  }
};
HALYX_JSON_CODEC(putPresetRequest);

// The checks of the thinking, prompt-cache, web-search and decision settings
// and of the request defaults' bounds; the first failure.
std::optional<presetValidationError> validatePresetGenerationControls(const putPresetRequest& request);

// ---- acceleration

// Speculative decoding of a preset's target: what a runtime accepts, and the
// profile shown for a preset.
class AccelerationValidator {
 public:
  virtual ~AccelerationValidator() = default;
  // The profile of the input for the target model and whether it is valid.
  virtual errs::Result<std::pair<domain::PresetAccelerationProfile, bool>> Validate(
      const ctx::Context& c, std::string_view preset_slug, const domain::Model& target,
      const PresetAccelerationInput& input) = 0;
  // The stored profile completed for the target, or the default profile.
  virtual domain::PresetAccelerationProfile Profile(const ctx::Context& c, const domain::Preset& preset,
                                                    const domain::Model& target) = 0;
  // A freshly checked profile of a preset that had one stored: the runtime
  // configuration time carried over when nothing changed for the runtime,
  // and the reload requirement computed again. Default: next as it is.
  virtual domain::PresetAccelerationProfile Settle(const ctx::Context& c,
                                                   const domain::PresetAccelerationProfile& stored,
                                                   domain::PresetAccelerationProfile next) {
    (void)c;
    (void)stored;
    return next;
  }
  // Queues a restart of the runtime that serves the profile: the job (none
  // when nothing runs that would need it) and whether it was already active.
  // Default: none.
  virtual errs::Result<std::pair<std::optional<domain::Job>, bool>> QueueRestart(
      const http::Request& r, std::string_view preset_slug, const domain::PresetAccelerationProfile& profile) {
    (void)r;
    (void)preset_slug;
    (void)profile;
    return std::pair<std::optional<domain::Job>, bool>{std::nullopt, false};
  }
};

// The profile of a preset without a stored one: off, never checked, with the
// preset's slug and its target's id and runtime.
domain::PresetAccelerationProfile defaultPresetAccelerationProfile(std::string_view preset_slug,
                                                                   const domain::Model& target);

// For machines without an accelerated runtime: only the disabled profile is
// valid; every other mode is refused as "unsupported_runtime".
std::shared_ptr<AccelerationValidator> NewUnsupportedAccelerationValidator(std::shared_ptr<timex::Clock> clock);

// ---- the API

struct PresetDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<gateway::Router> Router;
  // The models API's Smart Route entry for "@route/<slug>" ids; without it
  // such ids resolve to nothing.
  std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, std::string_view)> RouteModel;
  // Default: NewUnsupportedAccelerationValidator.
  std::shared_ptr<AccelerationValidator> Acceleration;
  // Default the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

class PresetAPI {
 public:
  // server provides the audit helpers; it must outlive this object.
  PresetAPI(httpapi::Server& server, PresetDeps deps);

  void listPresets(http::ResponseWriter& w, http::Request& r);
  void getPreset(http::ResponseWriter& w, http::Request& r);
  void putPreset(http::ResponseWriter& w, http::Request& r);
  void deletePreset(http::ResponseWriter& w, http::Request& r);
  void validatePreset(http::ResponseWriter& w, http::Request& r);

  // The compatibility warnings of a preset for its model: for an "openai"
  // model only those every served text family reports.
  errs::Result<std::vector<domain::PresetWarning>> presetWarnings(const ctx::Context& c, const domain::Preset& preset);
  // A preset with its computed warnings and acceleration profile.
  errs::Result<domain::Preset> presetForResponse(const ctx::Context& c, domain::Preset preset);
  errs::Result<std::vector<domain::Preset>> presetsForResponse(const ctx::Context& c, std::vector<domain::Preset> presets);
  // The model a preset's model id stands for.
  errs::Result<std::optional<domain::Model>> resolvePresetTarget(const ctx::Context& c, std::string_view model_id);
  errs::Result<std::optional<domain::Model>> resolveDecisionPresetTarget(const ctx::Context& c,
                                                                         std::string_view model_id, bool decision);
  // The message naming the first Smart Route or pool that targets the
  // preset; nullopt when none does.
  errs::Result<std::optional<std::string>> presetInUseMessage(const ctx::Context& c, std::string_view slug);

 private:
  struct presetPut;
  bool checkPresetPut(http::ResponseWriter& w, http::Request& r, presetPut& put);
  bool resolvePutTarget(http::ResponseWriter& w, http::Request& r, presetPut& put);
  bool checkPresetIdentity(http::ResponseWriter& w, http::Request& r, presetPut& put);
  bool validatePutAcceleration(http::ResponseWriter& w, http::Request& r, presetPut& put);
  void savePreset(http::ResponseWriter& w, http::Request& r, presetPut& put);
  void queueAccelerationRestart(const http::Request& r, const presetPut& put);
  // Resolves the model and checks it against the decision setting; answers
  // the request itself when it refuses.
  std::optional<domain::Model> checkedTarget(http::ResponseWriter& w, http::Request& r, const std::string& model_id,
                                             bool decision);

  httpapi::Server& server_;
  PresetDeps deps_;
};

// The preset routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<PresetAPI> api);

}  // namespace halyx::presetapi
