// The price routes: the current table and lookups, a refresh now, and the
// user's overrides (replaced as a whole).
#include <optional>

#include "internal/httpapi/envelope.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

constexpr size_t maxPriceLookups = 200;

struct priceOverride {
  std::string ProviderID;
  std::string ModelID;
  double Input = 0;
  double Output = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using O = priceOverride;
    return std::make_tuple(field("providerId", &O::ProviderID, omitempty), field("modelId", &O::ModelID),
                           field("input", &O::Input), field("output", &O::Output));
  }
};

struct modelPrice {
  std::string ModelID;
  std::string ProviderID;
  std::optional<double> Input;
  std::optional<double> Output;
  std::string Source;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = modelPrice;
    return std::make_tuple(field("modelId", &P::ModelID), field("providerId", &P::ProviderID, omitempty),
                           field("input", &P::Input, omitempty), field("output", &P::Output, omitempty),
                           field("source", &P::Source));
  }
};

struct modelPriceCatalog {
  std::string Origin;
  int64_t Models = 0;
  timex::Time GeneratedAt;
  timex::Time FetchedAt;
  std::vector<priceOverride> Overrides;
  std::vector<modelPrice> Prices;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = modelPriceCatalog;
    return std::make_tuple(field("origin", &C::Origin), field("models", &C::Models),
                           field("generatedAt", &C::GeneratedAt, omitempty),
                           field("fetchedAt", &C::FetchedAt, omitempty), field("overrides", &C::Overrides),
                           field("prices", &C::Prices));
  }
};

struct modelPriceOverrideInput {
  std::vector<priceOverride> Overrides;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("overrides", &modelPriceOverrideInput::Overrides));
  }
};

std::vector<priceOverride> overridesOf(modelpricing::Catalog& prices, const ctx::Context& c) {
  std::vector<priceOverride> out;
  for (const auto& o : prices.Overrides(c)) out.push_back({o.ProviderID, o.ModelID, o.Input, o.Output});
  return out;
}

modelPriceCatalog catalogAnswer(modelpricing::Catalog& prices, const ctx::Context& c,
                                const std::shared_ptr<const modelpricing::Snapshot>& table) {
  modelPriceCatalog out;
  out.Overrides = overridesOf(prices, c);
  if (table) {
    out.Origin = table->Origin;
    out.Models = table->Models;
    out.GeneratedAt = table->GeneratedAt;
    out.FetchedAt = table->FetchedAt;
  }
  return out;
}

bool unavailable(const std::shared_ptr<modelpricing::Catalog>& prices, http::ResponseWriter& w,
                 const http::Request& r) {
  if (prices) return false;
  httpapi::writeAPIError(w, &r, 503, "MODEL_PRICING_UNAVAILABLE", "Model pricing is not available.");
  return true;
}

}  // namespace

void ModelLibraryAPI::getModelPrices(http::ResponseWriter& w, http::Request& r) {
  if (unavailable(deps_.Prices, w, r)) return;
  auto query = r.query();
  static const std::vector<std::string> none;
  const auto* models = query.find("model");
  const auto* providers = query.find("provider");
  if (!models) models = &none;
  if (models->size() > maxPriceLookups) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Too many models requested.",
                           boost::json::object{{"limit", std::to_string(maxPriceLookups)}});
    return;
  }
  if (providers && providers->size() != models->size()) {
    httpapi::writeAPIError(
        w, &r, 400, "INVALID_REQUEST",
        "Each model must have a provider at the same position; send an empty provider to leave one unqualified.",
        boost::json::object{{"models", std::to_string(models->size())},
                            {"providers", std::to_string(providers->size())}});
    return;
  }
  auto& prices = *deps_.Prices;
  modelPriceCatalog out = catalogAnswer(prices, r.context, prices.snapshot(r.context));
  for (size_t i = 0; i < models->size(); ++i) {
    modelPrice p;
    p.ModelID = (*models)[i];
    p.ProviderID = providers ? (*providers)[i] : "";
    auto [rates, source] = prices.PriceWithSource(r.context, p.ProviderID, p.ModelID);
    p.Source = source;
    if (!source.empty()) {
      p.Input = rates.Input;
      p.Output = rates.Output;
    }
    out.Prices.push_back(std::move(p));
  }
  httpapi::writeJSON(w, 200, out);
}

void ModelLibraryAPI::postModelPriceRefresh(http::ResponseWriter& w, http::Request& r) {
  if (unavailable(deps_.Prices, w, r)) return;
  auto& prices = *deps_.Prices;
  auto table = prices.Refresh(r.context);
  if (!table) {
    if (errs::is(table.error(), modelpricing::ErrRefreshInProgress)) {
      httpapi::writeAPIError(w, &r, 409, "MODEL_PRICING_REFRESH_IN_PROGRESS", "A price refresh is already running.");
    } else {
      httpapi::writeAPIError(w, &r, 502, "MODEL_PRICING_REFRESH_FAILED", "Unable to refresh model prices.");
    }
    return;
  }
  httpapi::writeJSON(w, 200, catalogAnswer(prices, r.context, *table));
}

void ModelLibraryAPI::putModelPriceOverrides(http::ResponseWriter& w, http::Request& r) {
  if (unavailable(deps_.Prices, w, r)) return;
  modelPriceOverrideInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid price override object.");
    return;
  }
  std::vector<modelpricing::Override> list;
  for (const auto& o : in.Overrides)
    list.push_back({std::string(textfmt::trim_space(o.ProviderID)), std::string(textfmt::trim_space(o.ModelID)),
                    o.Input, o.Output});
  for (const auto& o : list) {
    if (!modelpricing::Validate(o)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "Price overrides must name a model and carry rates between 0 and 10000 per million tokens.");
      return;
    }
  }
  if (auto st = deps_.Prices->ReplaceOverrides(r.context, list); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save price overrides.");
    return;
  }
  httpapi::writeJSON(w, 200, modelPriceOverrideInput{overridesOf(*deps_.Prices, r.context)});
}

}  // namespace halyx::modellibraryapi
