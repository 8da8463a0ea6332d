// GET /v1/models/{id...}: one model the caller may use, by id, alias or
// virtual id, under the same visibility rules as the list.
#include "internal/gateway/smart_route_engine.h"
#include "internal/http/url.h"
#include "internal/modelcaps/image_options.h"
#include "internal/modelcaps/rules.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/providers/adapters.h"
#include "internal/providers/kinds.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_retrieve_detail {

void write_model_not_found(http::ResponseWriter& w, const http::Request& r, const std::string& id) {
  httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", json::value(json::object{{"modelId", id}}));
}

bool lookup_id_valid(std::string_view id) {
  return validModelID(id) || presetModelSlug(id) || routePackModelSlug(id) || validInferencePoolModelID(id);
}

}  // namespace models_retrieve_detail

std::optional<std::string> ModelsAPI::modelIDFromPathWithValidator(http::ResponseWriter& w, const http::Request& r,
                                                                   const std::function<bool(std::string_view)>& valid) {
  auto id = http::path_unescape(r.path_value("id"));
  if (!id) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model ID path segment must be valid percent-encoding.");
    return std::nullopt;
  }
  if (!valid(*id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model ID must use path-safe model segments.",
                  json::value(json::object{{"modelId", *id}}));
    return std::nullopt;
  }
  return std::move(*id);
}

void ModelsAPI::getModel(http::ResponseWriter& w, http::Request& r) {
  using models_retrieve_detail::write_model_not_found;
  w.header().set("Cache-Control", "no-store");
  auto id_or = modelIDFromPathWithValidator(w, r, models_retrieve_detail::lookup_id_valid);
  if (!id_or) return;
  const std::string id = std::move(*id_or);
  const ctx::Context& c = r.context;
  auto load_failed = [&] { httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model."); };
  if (gateway::IsRouterModelID(id)) return write_model_not_found(w, r, id);
  const httpapi::auditActor caller = httpapi::auditActorFromContext(c);
  const bool node = caller.Role == domain::TokenRoleNode;
  if (node && !validModelID(id)) {
    auto allowed = nodePresetEntryAllowed(c, id);
    if (!allowed) return load_failed();
    if (!*allowed) return write_model_not_found(w, r, id);
  }
  std::optional<domain::Model> model;
  if (presetModelSlug(id)) {
    auto e = presetModelEntry(c, id);
    if (!e) return load_failed();
    model = std::move(*e);
  } else if (routePackModelSlug(id)) {
    auto e = routePackModelEntry(c, id);
    if (!e) return load_failed();
    model = std::move(*e);
  } else if (validInferencePoolModelID(id)) {
    auto e = deps_.Router->ResolveInferencePoolModel(c, id);
    if (!e) return load_failed();
    if (*e) model = std::move((*e)->Model);
  } else {
    auto e = deps_.Router->ResolveModel(c, id);
    if (!e) return load_failed();
    model = std::move(*e);
  }
  if (!model || gateway::IsRouterModel(*model)) return write_model_not_found(w, r, id);
  if (const auto* v = model->Metadata.if_contains("providerSync"); v && v->is_bool() && v->get_bool()) {
    auto pub = publicGatewayModels(c);
    if (!pub) return load_failed();
    bool listed = false;
    for (const auto& m : *pub) listed = listed || m.ID == model->ID;
    if (!listed) return write_model_not_found(w, r, id);
  }
  auto provider = deps_.Store->FindProvider(c, model->ProviderID);
  if (!provider) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model provider.");
    return;
  }
  if (*provider && !(*provider)->Enabled) return write_model_not_found(w, r, id);
  if (node && (!*provider || !nodeRoleProviderKindAllowed((*provider)->Kind))) {
    return write_model_not_found(w, r, id);
  }
  if (!caller.AllowedModels.empty()) {
    bool ok = false;
    for (const auto& a : caller.AllowedModels) {
      if (a.empty()) continue;
      ok = ok || a == id || a == model->ID;
      for (const auto& alias : model->Aliases) ok = ok || a == alias;
    }
    if (!ok) return write_model_not_found(w, r, id);
  }
  if (wantsAnthropicModelShape(r)) {
    httpapi::writeJSON(w, 200, json::value(anthropicModelInfo(*model)));
    return;
  }
  if (*provider) {
    const domain::Provider& p = **provider;
    model->Metadata["providerName"] = p.Name;
    model->Metadata["providerKind"] = p.Kind;
    modelcaps::ApplyKindInputModalities(p.Kind, model->Metadata);
    if (providers::IsOfficialOpenAIEndpoint(p)) modelcaps::ApplyImageOptions(p.Kind, model->ID, model->Metadata);
  }
  std::vector<domain::Model> one{std::move(*model)};
  one = withCanLeaveMachine(c, std::move(one));
  json::object body = openAIModelRetrieveResponse(one.front());
  body["quav_capabilities"] = modelCapabilitySummary(c, one.front()).toJSON();
  httpapi::writeJSON(w, 200, json::value(std::move(body)));
}

}  // namespace halyx::modelsapi
