// What the service knows about models apart from any one request: cloud
// prices, the featured and community catalogues, the Ollama library search,
// and the decision rules the gateway applies to direct evaluations.
#include "internal/app/root.h"

#include "internal/decision/decision.h"
#include "internal/domain/capabilities.h"
#include "internal/telemetrystore/central_analytics.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/modelsapi/models_api.h"

namespace halyx::app {

ModelKnowledge buildModelKnowledge(const config::Config& cfg, std::shared_ptr<store::ModelPriceStore> prices) {
  const std::string root(config::catalog_root());
  ModelKnowledge k;
  // The outbound guard is not part of this build, so the catalogues use
  // their own clients.
  k.Prices = std::make_shared<modelpricing::Catalog>(
      modelpricing::Options{.URL = root + "/v1/prices.json", .Store = std::move(prices)});
  k.Featured = std::make_shared<featuredmodels::Catalog>(featuredmodels::Options{.URL = root + "/v1/featured-models.json"});
  k.Community = std::make_shared<communitycatalog::Catalog>(communitycatalog::Options{.BaseURL = cfg.ControlPlaneURL});
  k.Registry = std::make_shared<modelregistry::Registry>(std::vector<std::shared_ptr<modelregistry::Searcher>>{
      std::make_shared<modelregistry::HuggingFaceSearcher>(nullptr, ""),
      std::make_shared<modelregistry::OllamaSearcher>(nullptr, root + "/v1/ollama-models.json")});
  return k;
}

namespace {

class catalogPriceLimits : public modelsapi::ModelPriceLimits {
 public:
  explicit catalogPriceLimits(std::shared_ptr<modelpricing::Catalog> prices) : prices_(std::move(prices)) {}
  std::optional<modelsapi::PriceLimits> PriceWithSource(const ctx::Context& c, std::string_view kind,
                                                        std::string_view upstream_id) override {
    auto [rates, source] = prices_->PriceWithSource(c, kind, upstream_id);
    if (source.empty()) return std::nullopt;
    return modelsapi::PriceLimits{rates.Context, rates.MaxOutput};
  }

 private:
  std::shared_ptr<modelpricing::Catalog> prices_;
};

}  // namespace

std::shared_ptr<modelsapi::ModelPriceLimits> modelPriceLimits(std::shared_ptr<modelpricing::Catalog> prices) {
  if (!prices) return nullptr;
  return std::make_shared<catalogPriceLimits>(std::move(prices));
}

std::string centralAnalyticsRole(const ctx::Context& c, store::SQLiteStore& state) {
  if (auto row = state.GetSettingsOverride(c); row && *row && (*row)->CentralAnalyticsCollectorEnabled)
    return std::string(domain::CentralAnalyticsRoleCollector);
  if (auto reporting = telemetrystore::GetCentralAnalyticsReporting(state, c); reporting && *reporting)
    return std::string(domain::CentralAnalyticsRoleSatellite);
  return std::string(domain::CentralAnalyticsRoleUnconfigured);
}

void ModelKnowledge::Close() {
  if (Prices) Prices->Close();
  if (Featured) Featured->Close();
  if (Community) Community->Close();
}

std::optional<inferenceext::gatewayValidationError> validateEvaluationBody(const inferenceext::gatewayBodyObject& raw) {
  decision::JSON body = decision::JSON::object();
  for (const auto& [name, text] : raw) {
    auto v = rawjson::parse(text);
    if (!v) return inferenceext::gatewayValidationError{"body", "Provide a JSON object."};
    body.set(name, std::move(*v));
  }
  if (body.find("stream")) return inferenceext::gatewayValidationError{"stream", "Direct evaluations return one complete result."};
  if (auto st = decision::ValidateNative(body); !st) {
    if (const auto* e = decision::as_error(st.error())) return inferenceext::gatewayValidationError{e->Field, e->Message};
    return inferenceext::gatewayValidationError{"body", "Invalid evaluation request."};
  }
  return std::nullopt;
}

}  // namespace halyx::app
