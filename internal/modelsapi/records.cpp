// PUT and DELETE /v1/models/{id...}: stored model records, each change
// written together with its audit event.
#include <algorithm>

#include "internal/gateway/smart_route_engine.h"
#include "internal/controlapi/control_api.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/server.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_records_detail {

struct putModelRequest {
  std::string ID;
  std::optional<bool> CreateOnly;
  std::string ProviderID;
  std::string Name;
  std::string Scope;
  std::optional<std::vector<std::string>> EndpointFamilies;
  std::optional<std::vector<std::string>> Aliases;
  std::optional<bool> IsLocal;
  std::optional<bool> Hidden;
  std::optional<domain::ModelCompatibility> Compatibility;
  std::optional<json::object> Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = putModelRequest;
    return std::make_tuple(field("id", &P::ID), field("createOnly", &P::CreateOnly),
                           field("providerId", &P::ProviderID), field("name", &P::Name), field("scope", &P::Scope),
                           field("endpointFamilies", &P::EndpointFamilies), field("aliases", &P::Aliases),
                           field("isLocal", &P::IsLocal), field("hidden", &P::Hidden),
                           field("compatibility", &P::Compatibility), field("metadata", &P::Metadata));
  }
};

json::value detail1(std::string_view k, std::string_view v) { return json::object{{k, v}}; }

domain::Model model_for_put(const std::string& id, const std::optional<domain::Model>& existing,
                            const putModelRequest& body) {
  domain::Model m;
  m.ID = id;
  m.ProviderID = body.ProviderID;
  m.Name = body.Name;
  if (existing) {
    m.Scope = existing->Scope;
    m.EndpointFamilies = existing->EndpointFamilies;
    m.Aliases = existing->Aliases;
    m.IsLocal = existing->IsLocal;
    m.Hidden = existing->Hidden;
    m.Compatibility = existing->Compatibility;
    m.Metadata = existing->Metadata;
  } else {
    m.Scope = std::string(domain::ScopeLocal);
  }
  if (!body.Scope.empty()) m.Scope = body.Scope;
  if (body.EndpointFamilies) m.EndpointFamilies = *body.EndpointFamilies;
  if (body.IsLocal) m.IsLocal = *body.IsLocal;
  if (body.Hidden) m.Hidden = *body.Hidden;
  if (body.Metadata) m.Metadata = *body.Metadata;
  return m;
}

// A refusal found again inside the write transaction.
struct recordConflict {
  int status = 400;
  std::string code;
  std::string message;
  json::value details;
  std::string Error() const { return message; }
};

// Answers a failed record write: a refusal found inside the transaction with
// its own reply, anything else as a 500 with the action's sentence.
void write_record_write_failure(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                                std::string_view failure_message) {
  if (const auto* conflict = errs::as<recordConflict>(err)) {
    httpapi::writeAPIError(w, &r, conflict->status, conflict->code, conflict->message, conflict->details);
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", failure_message);
}

// The first alias that another stored model uses as its id or alias.
std::optional<std::string> alias_taken(const std::vector<domain::Model>& stored, std::string_view model_id,
                                       const std::vector<std::string>& aliases) {
  for (const auto& other : stored) {
    if (other.ID == model_id) continue;
    for (const auto& alias : aliases) {
      if (alias == other.ID) return alias;
      if (std::find(other.Aliases.begin(), other.Aliases.end(), alias) != other.Aliases.end()) return alias;
    }
  }
  return std::nullopt;
}

std::vector<std::string> pool_slugs_for(const std::vector<domain::InferencePool>& pools, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& pool : pools) {
    bool uses = std::any_of(pool.Targets.begin(), pool.Targets.end(),
                            [&](const domain::InferenceTarget& t) { return t.ModelID == id; });
    if (uses) out.push_back(pool.Slug);
  }
  std::sort(out.begin(), out.end());
  return out;
}

json::array string_list(const std::vector<std::string>& v) {
  json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// The references that block a delete, checked in the order presets, Smart
// Routes, pools; nullopt when none.
errs::Result<std::optional<recordConflict>> delete_references(store::Reader& st, const ctx::Context& c,
                                                              const std::string& id, int* failed_stage) {
  using Found = std::optional<recordConflict>;
  *failed_stage = 1;
  auto presets = controlapi::presetSlugsForModels(st, c, {id});
  if (!presets) return errs::fail(presets.error());
  if (!presets->empty()) {
    return Found(recordConflict{409, "RESOURCE_IN_USE", "Model cannot be deleted while presets reference it.",
                                json::object{{"modelId", id}, {"presetSlugs", string_list(*presets)}}});
  }
  *failed_stage = 2;
  auto packs = st.ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  if (auto slugs = controlapi::routePackSlugsForModels(*packs, {id}); !slugs.empty()) {
    return Found(recordConflict{409, "RESOURCE_IN_USE", "Model cannot be deleted while route packs reference it.",
                                json::object{{"modelId", id}, {"routePackSlugs", string_list(slugs)}}});
  }
  *failed_stage = 3;
  if (auto* pools_reader = dynamic_cast<store::InferencePoolReader*>(&st)) {
    auto pools = pools_reader->ListInferencePools(c);
    if (!pools) return errs::fail(pools.error());
    if (auto slugs = pool_slugs_for(*pools, id); !slugs.empty()) {
      return Found(recordConflict{409, "RESOURCE_IN_USE",
                                  "Model cannot be deleted while inference pools reference it.",
                                  json::object{{"modelId", id}, {"inferencePoolSlugs", string_list(slugs)}}});
    }
  }
  *failed_stage = 0;
  return Found();
}

}  // namespace models_records_detail

void ModelsAPI::resetHealth(std::string_view provider_id, std::string_view model_id) {
  if (deps_.ResetModelHealth) deps_.ResetModelHealth(provider_id, model_id);
}

std::optional<std::vector<std::string>> ModelsAPI::validateModelAliases(http::ResponseWriter& w,
                                                                        const http::Request& r,
                                                                        std::string_view model_id,
                                                                        const std::vector<std::string>& aliases) {
  using models_records_detail::detail1;
  std::vector<std::string> out;
  if (aliases.empty()) return out;
  for (const auto& raw : aliases) {
    std::string alias(textfmt::trim_space(raw));
    if (!validModelID(alias)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model aliases must use path-safe model segments.",
                    detail1("alias", alias));
      return std::nullopt;
    }
    if (alias == model_id) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model alias cannot match the model ID.", detail1("alias", alias));
      return std::nullopt;
    }
    if (std::find(out.begin(), out.end(), alias) != out.end()) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model aliases must be unique.", detail1("alias", alias));
      return std::nullopt;
    }
    out.push_back(std::move(alias));
  }
  auto stored = deps_.Store->ListModels(r.context);
  if (!stored) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to validate model aliases.");
    return std::nullopt;
  }
  if (auto taken = models_records_detail::alias_taken(*stored, model_id, out)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model alias is already used by another model.",
                  detail1("alias", *taken));
    return std::nullopt;
  }
  return out;
}

// What one model write has read and decided so far.
struct ModelsAPI::modelPut {
  std::string id;
  models_records_detail::putModelRequest body;
  // The stored record, when there is one.
  std::optional<domain::Model> existing;
  domain::Model record;
};

void ModelsAPI::putModel(http::ResponseWriter& w, http::Request& r) {
  auto put = readModelPut(w, r);
  if (!put || !buildModelRecord(w, r, *put) || !checkModelProvider(w, r, *put)) return;
  saveModel(w, r, *put);
}

// The id of the path and the body's own fields, checked before anything is
// read from the store.
std::optional<ModelsAPI::modelPut> ModelsAPI::readModelPut(http::ResponseWriter& w, http::Request& r) {
  using namespace models_records_detail;
  auto id_or = modelIDFromPathWithValidator(w, r, [](std::string_view id) { return validModelID(id); });
  if (!id_or) return std::nullopt;
  modelPut put;
  put.id = std::move(*id_or);
  const std::string& id = put.id;
  if (gateway::IsRouterModelID(id)) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", detail1("modelId", id));
    return std::nullopt;
  }
  putModelRequest& body = put.body;
  if (auto st = httpapi::decodeJSONRequestBody(r, body, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid model object.");
    return std::nullopt;
  }
  if (!body.ID.empty() && body.ID != id) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model ID in path and body must match.",
                           json::value(json::object{{"pathId", id}, {"bodyId", body.ID}}));
    return std::nullopt;
  }
  if (textfmt::is_blank(body.ProviderID)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model providerId is required.");
    return std::nullopt;
  }
  if (!httpapi::validIdentifier(httpapi::apiPatterns().providerID, body.ProviderID)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model providerId is invalid.",
                           detail1("providerId", body.ProviderID));
    return std::nullopt;
  }
  if (textfmt::is_blank(body.Name)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model name is required.");
    return std::nullopt;
  }
  if (!body.Scope.empty() && !domain::IsValidScope(body.Scope)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model scope is not supported.", detail1("scope", body.Scope));
    return std::nullopt;
  }
  return put;
}

// The record to save: the body over the stored record, with endpoint
// families the gateway knows and aliases no other model holds.
bool ModelsAPI::buildModelRecord(http::ResponseWriter& w, http::Request& r, modelPut& put) {
  using namespace models_records_detail;
  auto existing = deps_.Store->FindModel(r.context, put.id);
  if (!existing) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
    return false;
  }
  put.existing = std::move(*existing);
  const putModelRequest& body = put.body;
  domain::Model& record = put.record;
  record = model_for_put(put.id, put.existing, body);
  if (record.EndpointFamilies.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model endpointFamilies must include at least one endpoint.");
    return false;
  }
  for (const auto& fam : record.EndpointFamilies) {
    if (!domain::IsValidEndpointFamily(fam)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model endpoint family is not supported.",
                             detail1("endpoint", fam));
      return false;
    }
  }
  if (body.Aliases) {
    auto aliases = validateModelAliases(w, r, put.id, *body.Aliases);
    if (!aliases) return false;
    record.Aliases = std::move(*aliases);
  }
  if (body.Metadata) {
    json::value md(*body.Metadata);
    if (httpapi::rejectSecretFields(w, r, "metadata", &md)) return false;
  }
  if (body.Compatibility) {
    auto compatibility = validateModelCompatibility(w, r, body.Compatibility);
    if (!compatibility) return false;
    record.Compatibility = std::move(*compatibility);
  }
  return true;
}

// The provider must exist and its kind serve every family the model lists;
// a create-only write stops at an existing record.
bool ModelsAPI::checkModelProvider(http::ResponseWriter& w, http::Request& r, modelPut& put) {
  using namespace models_records_detail;
  const std::string& provider_id = put.body.ProviderID;
  auto provider = deps_.Store->FindProvider(r.context, provider_id);
  if (!provider) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load provider.");
    return false;
  }
  if (!*provider) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model provider does not exist.",
                           detail1("providerId", provider_id));
    return false;
  }
  for (const auto& fam : put.record.EndpointFamilies) {
    if (!providers::KindServesEndpoint((*provider)->Kind, fam)) {
      httpapi::writeAPIError(
          w, &r, 400, "INVALID_REQUEST", "Model endpoint family is not supported by provider kind.",
          json::value(json::object{{"providerId", provider_id}, {"kind", (*provider)->Kind}, {"endpoint", fam}}));
      return false;
    }
  }
  if (put.existing && put.body.CreateOnly.value_or(false)) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Model ID is already in use.", detail1("modelId", put.id));
    return false;
  }
  return true;
}

// The record and its audit event are written together, and the targets whose
// model changed start their health afresh.
void ModelsAPI::saveModel(http::ResponseWriter& w, http::Request& r, modelPut& put) {
  using namespace models_records_detail;
  const std::string& id = put.id;
  domain::Model& record = put.record;
  const bool found = put.existing.has_value();
  json::object audit;
  audit["providerId"] = record.ProviderID;
  audit["scope"] = record.Scope;
  audit["isLocal"] = record.IsLocal;
  audit["hidden"] = record.Hidden;
  audit["endpointFamilies"] = string_list(record.EndpointFamilies);
  // Two writers may both pass the alias check above; the check runs again
  // where the write happens, so an alias never ends up on two models.
  const bool recheck_aliases = put.body.Aliases.has_value() && !record.Aliases.empty();
  auto st = server_.writeWithAuditEvent(
      r, found ? "model.updated" : "model.created", "model", id, std::move(audit),
      [&](const ctx::Context& tc, store::Writer& tx) -> errs::Status {
        if (recheck_aliases) {
          if (auto* reader = dynamic_cast<store::Reader*>(&tx)) {
            auto stored = reader->ListModels(tc);
            if (!stored) return errs::fail(stored.error());
            if (auto taken = alias_taken(*stored, id, record.Aliases)) {
              return errs::fail(errs::typed(recordConflict{400, "INVALID_REQUEST",
                                                           "Model alias is already used by another model.",
                                                           detail1("alias", *taken)}));
            }
          }
        }
        return tx.PutModel(tc, record);
      });
  if (!st) {
    write_record_write_failure(w, r, st.error(), "Unable to save model.");
    return;
  }
  if (found && put.existing->ProviderID != record.ProviderID) resetHealth(put.existing->ProviderID, id);
  resetHealth(record.ProviderID, id);
  record.CanLeaveMachine.reset();
  httpapi::writeJSON(w, found ? 200 : 201, record);
}

void ModelsAPI::deleteModel(http::ResponseWriter& w, http::Request& r) {
  using namespace models_records_detail;
  auto id_or = modelIDFromPathWithValidator(w, r, [](std::string_view id) { return validModelID(id); });
  if (!id_or) return;
  const std::string id = std::move(*id_or);
  if (gateway::IsRouterModelID(id)) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", detail1("modelId", id));
    return;
  }
  const ctx::Context& c = r.context;
  auto existing = deps_.Store->FindModel(c, id);
  if (!existing) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
    return;
  }
  if (!*existing) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.", detail1("modelId", id));
    return;
  }
  static constexpr std::string_view stage_messages[] = {"", "Unable to inspect presets.",
                                                        "Unable to inspect route packs.",
                                                        "Unable to inspect inference pools."};
  int stage = 0;
  auto refs = delete_references(*deps_.Store, c, id, &stage);
  if (!refs) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", stage_messages[stage]);
    return;
  }
  if (*refs) {
    httpapi::writeAPIError(w, &r, (*refs)->status, (*refs)->code, (*refs)->message, (*refs)->details);
    return;
  }
  // A preset, Smart Route or pool written since the check still blocks the
  // delete: the references are read again inside the transaction.
  auto st = server_.writeWithAuditEvent(r, "model.deleted", "model", id, json::object{},
                                        [&](const ctx::Context& tc, store::Writer& tx) -> errs::Status {
                                          if (auto* reader = dynamic_cast<store::Reader*>(&tx)) {
                                            int inner = 0;
                                            auto again = delete_references(*reader, tc, id, &inner);
                                            if (!again) return errs::fail(again.error());
                                            if (*again) return errs::fail(errs::typed(std::move(**again)));
                                          }
                                          return tx.DeleteModel(tc, id);
                                        });
  if (!st) {
    write_record_write_failure(w, r, st.error(), "Unable to delete model.");
    return;
  }
  resetHealth((*existing)->ProviderID, id);
  w.write_header(204);
}

}  // namespace halyx::modelsapi
