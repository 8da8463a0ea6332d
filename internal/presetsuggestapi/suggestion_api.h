// The preset suggestion routes: which goals exist and whether a free-text
// wish can be read on this machine, and suggested preset settings with their
// reasons for one model. The facts come from the catalogue, the provider, the
// capability rules, the model files on disk and the acceleration validator;
// the routes only read and never change a preset.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/presetsuggest/presetsuggest.h"
#include "internal/store/interfaces.h"

namespace halyx::gateway {
class Router;
}
namespace halyx::presetapi {
class AccelerationValidator;
}

namespace halyx::presetsuggestapi {

struct SuggestionDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<gateway::Router> Router;
  // The compatibility warnings of a preset for its model (the preset routes'
  // validator).
  std::function<errs::Result<std::vector<domain::PresetWarning>>(const ctx::Context&, const domain::Preset&)>
      PresetWarnings;
  // Absent: no acceleration is suggested.
  std::shared_ptr<presetapi::AccelerationValidator> Acceleration;
  // The local decision model; absent, wishes go to the router model only.
  std::shared_ptr<usagetask::Evaluator> TaskModel;
  // Whether the decision model can answer now, within the request's context.
  std::function<bool(const ctx::Context&)> TaskModelReady;
  // The gateway's route classifier and the state of its breaker ("closed",
  // "open", "half_open"); while the breaker is not closed no router reads a
  // wish.
  std::shared_ptr<smartroute::Classifier> RouteClassifier;
  std::function<std::string()> RouteBreakerState;
  // The bare router classifier meant for preset requests; preferred.
  std::shared_ptr<smartroute::Classifier> PresetRequestClassifier;
  std::string ModelCacheDir;
};

// What the engine and the reply know of a model.
struct GatheredFacts {
  presetsuggest::Facts engine;
  int64_t modelMaxContext = 0;
};

class SuggestionAPI {
 public:
  explicit SuggestionAPI(SuggestionDeps deps);

  void presetSuggestionOptions(http::ResponseWriter& w, http::Request& r);
  void suggestPreset(http::ResponseWriter& w, http::Request& r);

  presetsuggest::Interpreter presetInterpreter(const ctx::Context& c);
  smartroute::Classifier* presetRouterClassifier();
  errs::Result<GatheredFacts> presetSuggestionFacts(const ctx::Context& c, const domain::Model& model);
  // The publisher's recommended sampling and the model's architecture name.
  std::pair<presetsuggest::Sampling, std::string> localModelFileFacts(std::string_view kind,
                                                                      const domain::Model& model);
  std::optional<presetsuggest::Acceleration> suggestPresetAcceleration(const ctx::Context& c, std::string_view kind,
                                                                       const domain::Model& model);
  std::optional<presetsuggest::Acceleration> suggestDraftModel(const ctx::Context& c, std::string_view mode,
                                                               const domain::Model& target);

 private:
  SuggestionDeps deps_;
};

// The suggestion routes with their handlers; the handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SuggestionAPI> api);

}  // namespace halyx::presetsuggestapi
