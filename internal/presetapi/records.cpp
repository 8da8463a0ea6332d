// The preset records over HTTP: list, read, create or replace, delete and the
// dry-run validation, with the warnings and acceleration profile computed for
// every answer.
#include <algorithm>

#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/presetapi/preset_api.h"
#include "internal/presetapply/presetapply.h"
#include "internal/providers/upstream.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetapi {

namespace {

inline const errs::Error& errPresetCreateConflict = errs::sentinel("preset create conflict");
inline const errs::Error& errPresetAtomicCreateUnavailable = errs::sentinel("atomic preset creation unavailable");

constexpr std::string_view kAuditResource = "preset";

json::object one(std::string_view key, std::string_view value) { return json::object{{key, value}}; }

void bad_request(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                 std::optional<json::value> details = std::nullopt) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

void internal_error(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", message);
}

bool check_slug(http::ResponseWriter& w, const http::Request& r, const std::string& slug) {
  if (validPresetSlug(slug)) return true;
  bad_request(w, r, "Preset slug must use letters, numbers, dots, underscores, or hyphens.", one("slug", slug));
  return false;
}

// The preset of the path's slug; answers the request itself when there is none.
std::optional<domain::Preset> stored_preset(http::ResponseWriter& w, const http::Request& r, store::Reader& st) {
  const std::string slug = r.path_value("slug");
  if (!check_slug(w, r, slug)) return std::nullopt;
  auto found = st.FindPresetBySlug(r.context, slug);
  if (!found) {
    internal_error(w, r, "Unable to load preset.");
    return std::nullopt;
  }
  if (!*found) httpapi::writeAPIError(w, &r, 404, "PRESET_NOT_FOUND", "Preset was not found.", one("slug", slug));
  return std::move(*found);
}

void write_validation_error(http::ResponseWriter& w, const http::Request& r, presetValidationError e) {
  std::optional<json::value> details;
  if (e.details) details = json::value(std::move(*e.details));
  bad_request(w, r, e.message, std::move(details));
}

bool serves(const domain::Model& m, std::string_view family) {
  return std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), family) != m.EndpointFamilies.end();
}

// The field check of a requested acceleration; an empty mode means "off".
bool acceleration_input_valid(http::ResponseWriter& w, const http::Request& r, PresetAccelerationInput& input) {
  if (input.Mode.empty()) input.Mode = std::string(domain::AccelerationModeOff);
  if (!domain::IsValidAccelerationMode(input.Mode)) {
    bad_request(w, r, "Preset acceleration mode is not supported.",
                json::object{{"field", "acceleration.mode"}, {"mode", input.Mode}});
    return false;
  }
  if (!domain::IsValidPresetMTPDepth(input.MTPDepth)) {
    bad_request(w, r,
                fmt::format("Preset MTP depth must be auto, or max or fixed with 1 to {} tokens.",
                            domain::MaxMTPDepthTokens),
                json::object{{"field", "acceleration.mtpDepth"}, {"maxTokens", domain::MaxMTPDepthTokens}});
    return false;
  }
  return true;
}

struct PresetList {
  std::vector<domain::Preset> data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &PresetList::data)); }
};
HALYX_JSON_CODEC(PresetList);
HALYX_JSON_CODEC_DEFINE(PresetList)

struct AccelerationValidation {
  bool valid = false;
  domain::PresetAccelerationProfile profile;
  std::vector<domain::PresetAccelerationWarning> warnings;
  std::string messageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = AccelerationValidation;
    return std::make_tuple(field("valid", &A::valid), field("profile", &A::profile),
                           field("warnings", &A::warnings, omitempty), field("messageKey", &A::messageKey, omitempty));
  }
};
HALYX_JSON_CODEC(AccelerationValidation);
HALYX_JSON_CODEC_DEFINE(AccelerationValidation)

struct PresetValidation {
  bool valid = false;
  std::vector<domain::PresetWarning> warnings;
  std::optional<AccelerationValidation> acceleration;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = PresetValidation;
    return std::make_tuple(field("valid", &P::valid), field("warnings", &P::warnings, omitempty),
                           field("acceleration", &P::acceleration, omitempty));
  }
};
HALYX_JSON_CODEC(PresetValidation);
HALYX_JSON_CODEC_DEFINE(PresetValidation)

}  // namespace

PresetAPI::PresetAPI(httpapi::Server& server, PresetDeps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
  if (!deps_.Acceleration) deps_.Acceleration = NewUnsupportedAccelerationValidator(deps_.Clock);
}

// ---- lookups

errs::Result<std::optional<domain::Model>> PresetAPI::resolvePresetTarget(const ctx::Context& c,
                                                                          std::string_view model_id) {
  if (model_id.starts_with(domain::RouteModelPrefix)) {
    if (!deps_.RouteModel) return std::optional<domain::Model>();
    return deps_.RouteModel(c, model_id);
  }
  if (model_id.starts_with(domain::PoolModelPrefix)) {
    auto pool = deps_.Router->ResolveInferencePoolModel(c, model_id);
    if (!pool) return errs::fail(pool.error());
    if (!*pool) return std::optional<domain::Model>();
    return std::optional<domain::Model>(std::move((*pool)->Model));
  }
  return deps_.Router->ResolvePresetModel(c, model_id);
}

errs::Result<std::optional<domain::Model>> PresetAPI::resolveDecisionPresetTarget(const ctx::Context& c,
                                                                                  std::string_view model_id,
                                                                                  bool decision) {
  if (decision && !model_id.starts_with(domain::RouteModelPrefix) && !model_id.starts_with(domain::PoolModelPrefix)) {
    return deps_.Router->ResolveDecisionModel(c, model_id);
  }
  return resolvePresetTarget(c, model_id);
}

errs::Result<std::optional<std::string>> PresetAPI::presetInUseMessage(const ctx::Context& c, std::string_view slug) {
  const std::string reference = fmt::format("{}{}", domain::PresetModelPrefix, slug);
  auto packs = deps_.Store->ListRoutePacks(c);
  if (!packs) return errs::fail(packs.error());
  for (const auto& pack : *packs) {
    for (const auto& route : pack.Routes) {
      if (route.TargetModelID == reference) return std::optional(fmt::format("Preset is used by Smart Route '{}'.", pack.Name));
    }
    for (const auto& target : routepackapi::routePackRuleTargets(pack)) {
      if (target == reference) {
        return std::optional(fmt::format("Preset is used by a rule in Smart Route '{}'.", pack.Name));
      }
    }
  }
  if (auto* pools = dynamic_cast<store::InferencePoolReader*>(deps_.Store.get())) {
    auto list = pools->ListInferencePools(c);
    if (!list) return errs::fail(list.error());
    for (const auto& pool : *list) {
      for (const auto& target : pool.Targets) {
        if (target.ModelID == reference) {
          return std::optional(fmt::format("Preset is used by Inference Pool '{}'.", pool.Name));
        }
      }
    }
  }
  return std::optional<std::string>();
}

errs::Result<std::vector<domain::PresetWarning>> PresetAPI::presetWarnings(const ctx::Context& c,
                                                                           const domain::Preset& preset) {
  using Warnings = std::vector<domain::PresetWarning>;
  const bool thinking = preset.Thinking && !preset.Thinking->IsZero();
  if (!thinking && !preset.PromptCache && preset.Params.empty() && preset.ProviderOptions.empty()) return Warnings{};
  // Virtual models have no single provider whose fields could be checked.
  if (preset.ModelID.starts_with(domain::RouteModelPrefix) || preset.ModelID.starts_with(domain::PoolModelPrefix)) {
    return Warnings{};
  }
  auto model = deps_.Router->ResolvePresetModel(c, preset.ModelID);
  if (!model) return errs::fail(model.error());
  if (!*model) return Warnings{};
  std::string kind;
  if (!(*model)->ProviderID.empty()) {
    auto provider = deps_.Store->FindProvider(c, (*model)->ProviderID);
    if (!provider) return errs::fail(provider.error());
    if (*provider) kind = (*provider)->Kind;
  }
  const std::string upstream = providers::UpstreamModelID(**model);
  std::vector<std::string_view> families;
  for (std::string_view f :
       {domain::EndpointOpenAIChatCompletions, domain::EndpointAnthropicMessages, domain::EndpointOpenAIResponses}) {
    if (!serves(**model, f)) continue;
    families.push_back(f);
    if (kind != domain::ProviderKindOpenAI) break;
  }
  auto validate = [&](std::string_view family) {
    return presetapply::Validate(kind, family, &(*model)->Metadata, upstream, preset).Warnings;
  };
  if (families.empty()) return validate("");
  // A field one family of the model accepts is not worth a warning.
  Warnings kept = validate(families.front());
  for (size_t i = 1; i < families.size() && !kept.empty(); ++i) {
    const Warnings other = validate(families[i]);
    std::erase_if(kept, [&](const domain::PresetWarning& w) {
      return std::find(other.begin(), other.end(), w) == other.end();
    });
  }
  return kept;
}

errs::Result<domain::Preset> PresetAPI::presetForResponse(const ctx::Context& c, domain::Preset preset) {
  auto warnings = presetWarnings(c, preset);
  if (!warnings) return errs::fail(warnings.error());
  preset.Warnings = std::move(*warnings);
  auto target = resolvePresetTarget(c, preset.ModelID);
  if (!target) return errs::fail(target.error());
  if (*target) preset.Acceleration = deps_.Acceleration->Profile(c, preset, **target);
  return preset;
}

errs::Result<std::vector<domain::Preset>> PresetAPI::presetsForResponse(const ctx::Context& c,
                                                                        std::vector<domain::Preset> presets) {
  for (auto& p : presets) {
    auto shaped = presetForResponse(c, std::move(p));
    if (!shaped) return errs::fail(shaped.error());
    p = std::move(*shaped);
  }
  return presets;
}

// ---- routes

void PresetAPI::listPresets(http::ResponseWriter& w, http::Request& r) {
  auto list = deps_.Store->ListPresets(r.context);
  if (!list) return internal_error(w, r, "Unable to list presets.");
  auto shaped = presetsForResponse(r.context, std::move(*list));
  if (!shaped) return internal_error(w, r, "Unable to list presets.");
  httpapi::writeJSON(w, 200, PresetList{std::move(*shaped)});
}

void PresetAPI::getPreset(http::ResponseWriter& w, http::Request& r) {
  auto found = stored_preset(w, r, *deps_.Store);
  if (!found) return;
  auto shaped = presetForResponse(r.context, std::move(*found));
  if (!shaped) return internal_error(w, r, "Unable to load preset.");
  httpapi::writeJSON(w, 200, *shaped);
}

void PresetAPI::deletePreset(http::ResponseWriter& w, http::Request& r) {
  auto found = stored_preset(w, r, *deps_.Store);
  if (!found) return;
  const std::string slug = r.path_value("slug");
  auto in_use = presetInUseMessage(r.context, slug);
  if (!in_use) return internal_error(w, r, "Unable to check preset references.");
  if (*in_use) {
    httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST", **in_use, one("slug", slug));
    return;
  }
  auto st = server_.writeWithAuditEvent(r, "preset.deleted", kAuditResource, slug, {},
                                        [&slug](const ctx::Context& c, store::Writer& tx) {
                                          return tx.DeletePresetBySlug(c, slug);
                                        });
  if (!st) return internal_error(w, r, "Unable to delete preset.");
  w.write_header(204);
}

std::optional<domain::Model> PresetAPI::checkedTarget(http::ResponseWriter& w, http::Request& r,
                                                      const std::string& model_id, bool decision) {
  auto model = resolveDecisionPresetTarget(r.context, model_id, decision);
  if (!model) {
    internal_error(w, r, "Unable to load model.");
    return std::nullopt;
  }
  if (!*model) {
    bad_request(w, r, "Preset model does not exist.", one("modelId", model_id));
    return std::nullopt;
  }
  if (decision && !serves(**model, domain::EndpointEvaluationSystemOne)) {
    bad_request(w, r, "Choose an evaluation model for this preset.");
    return std::nullopt;
  }
  if (!decision && requiresDecisionDefinition(**model)) {
    bad_request(w, r, "Add decision questions for this evaluation model.", one("field", "decision"));
    return std::nullopt;
  }
  return std::move(*model);
}

void PresetAPI::validatePreset(http::ResponseWriter& w, http::Request& r) {
  const std::string slug = r.path_value("slug");
  if (!check_slug(w, r, slug)) return;
  putPresetRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid preset object.");
    return;
  }
  if (auto e = validatePresetGenerationControls(req)) return write_validation_error(w, r, std::move(*e));
  const std::string model_id(textfmt::trim_space(req.ModelID));
  if (model_id.empty()) return bad_request(w, r, "Preset modelId is required.");
  if (!validPresetModelID(model_id)) return bad_request(w, r, "Preset modelId is invalid.", one("modelId", model_id));
  auto target = checkedTarget(w, r, model_id, req.Decision.has_value());
  if (!target) return;
  PresetValidation out;
  if (req.Acceleration) {
    if (!acceleration_input_valid(w, r, *req.Acceleration)) return;
    auto checked = deps_.Acceleration->Validate(r.context, slug, *target, *req.Acceleration);
    if (!checked) return internal_error(w, r, "Unable to validate preset acceleration.");
    auto& [profile, valid] = *checked;
    out.acceleration = AccelerationValidation{valid, profile, profile.Warnings, profile.MessageKey};
  }
  domain::Preset candidate;
  candidate.Slug = slug;
  candidate.ModelID = model_id;
  candidate.Params = req.Params;
  candidate.ProviderOptions = namespacedProviderOptions(req.ProviderOptions);
  if (req.Thinking && !req.Thinking->IsZero()) candidate.Thinking = req.Thinking;
  candidate.PromptCache = req.PromptCache;
  auto warnings = presetWarnings(r.context, candidate);
  if (!warnings) return internal_error(w, r, "Unable to validate preset.");
  out.warnings = std::move(*warnings);
  out.valid = out.warnings.empty() && (!out.acceleration || out.acceleration->valid);
  httpapi::writeJSON(w, 200, out);
}

// ---- PUT

struct PresetAPI::presetPut {
  std::string slug;
  putPresetRequest req;
  std::string scope;
  domain::Model target;
  std::optional<domain::Preset> stored;
  std::string id;
  domain::Preset next;
};

void PresetAPI::putPreset(http::ResponseWriter& w, http::Request& r) {
  presetPut put;
  put.slug = r.path_value("slug");
  if (!check_slug(w, r, put.slug)) return;
  if (!httpapi::decodeJSONRequestBody(r, put.req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid preset object.");
    return;
  }
  if (!checkPresetPut(w, r, put) || !resolvePutTarget(w, r, put) || !checkPresetIdentity(w, r, put) ||
      !validatePutAcceleration(w, r, put)) {
    return;
  }
  savePreset(w, r, put);
}

// The body's own checks, before anything is read.
bool PresetAPI::checkPresetPut(http::ResponseWriter& w, http::Request& r, presetPut& put) {
  const putPresetRequest& req = put.req;
  auto refuse = [&](std::string_view message, std::optional<json::value> details = std::nullopt) {
    bad_request(w, r, message, std::move(details));
    return false;
  };
  if (!req.Slug.empty() && req.Slug != put.slug) {
    return refuse("Preset slug in path and body must match.",
                  json::object{{"pathSlug", put.slug}, {"bodySlug", req.Slug}});
  }
  if (textfmt::trim_space(req.Name).empty()) return refuse("Preset name is required.");
  if (textfmt::trim_space(req.ModelID).empty()) return refuse("Preset modelId is required.");
  // Exactly as sent: surrounding blanks would be stored and never resolve.
  if (!validPresetModelID(req.ModelID)) return refuse("Preset modelId is invalid.", one("modelId", req.ModelID));
  if (!req.CreateOnly &&
      (req.ModelID.starts_with(domain::RouteModelPrefix) || req.ModelID.starts_with(domain::PoolModelPrefix))) {
    // A Smart Route or pool that calls this preset would call itself.
    auto in_use = presetInUseMessage(r.context, put.slug);
    if (!in_use) {
      internal_error(w, r, "Unable to check preset references.");
      return false;
    }
    if (*in_use) {
      httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST",
                             "This preset is used by a Smart Route or Rovaz Eduruzar. Choose a model, or remove it "
                             "from those targets first.");
      return false;
    }
  }
  if (req.Params.contains("model")) return refuse("Preset params cannot override model.");
  if (req.ProviderOptions.contains("model")) return refuse("Preset providerOptions cannot override model.");
  if (!req.Params.empty()) {
    json::value params(req.Params);
    if (httpapi::rejectSecretFields(w, r, "params", &params)) return false;
  }
  if (!req.ProviderOptions.empty()) {
    json::value options(req.ProviderOptions);
    if (httpapi::rejectSecretFields(w, r, "providerOptions", &options)) return false;
  }
  if (auto e = validatePresetGenerationControls(req)) {
    write_validation_error(w, r, std::move(*e));
    return false;
  }
  if (req.Routing && (req.Routing->AllowFallbacks || req.Routing->AllowPaidFallback)) {
    return refuse("Preset fallback routing is not supported yet.");
  }
  put.scope = req.Scope.empty() ? "local" : req.Scope;
  if (put.scope != "local" && put.scope != "team" && put.scope != "account") {
    return refuse("Preset scope is not supported.", one("scope", put.scope));
  }
  return true;
}

bool PresetAPI::resolvePutTarget(http::ResponseWriter& w, http::Request& r, presetPut& put) {
  auto target = checkedTarget(w, r, put.req.ModelID, put.req.Decision.has_value());
  if (!target) return false;
  put.target = std::move(*target);
  return true;
}

// Id, slug and name: taken ones refused, the stored id kept.
bool PresetAPI::checkPresetIdentity(http::ResponseWriter& w, http::Request& r, presetPut& put) {
  const putPresetRequest& req = put.req;
  auto stored = deps_.Store->FindPresetBySlug(r.context, put.slug);
  if (!stored) {
    internal_error(w, r, "Unable to load preset.");
    return false;
  }
  put.stored = std::move(*stored);
  if (req.CreateOnly && put.stored) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Preset ID is already in use.");
    return false;
  }
  put.id = req.ID.empty() ? put.slug : req.ID;
  if (!validPresetSlug(put.id)) {
    bad_request(w, r, "Preset ID must use letters, numbers, dots, underscores, or hyphens.", one("presetId", put.id));
    return false;
  }
  if (put.stored && !put.stored->ID.empty()) {
    if (!req.ID.empty() && req.ID != put.stored->ID) {
      bad_request(w, r, "Preset ID cannot be changed through the slug route.",
                  json::object{{"slug", put.slug}, {"existingId", put.stored->ID}, {"bodyId", req.ID}});
      return false;
    }
    if (req.ID.empty()) put.id = put.stored->ID;
  }
  if (!put.stored || !samePresetName(req.Name, put.stored->Name)) {
    auto all = deps_.Store->ListPresets(r.context);
    if (!all) {
      internal_error(w, r, "Unable to inspect presets.");
      return false;
    }
    for (const auto& other : *all) {
      if (other.Slug != put.slug && samePresetName(other.Name, req.Name)) {
        httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Preset name is already in use.",
                               json::object{{"presetName", other.Name}, {"conflictingPresetSlug", other.Slug}});
        return false;
      }
    }
  }
  domain::Preset& next = put.next;
  next.ID = put.id;
  next.Slug = put.slug;
  next.Name = req.Name;
  next.Scope = put.scope;
  next.ModelID = req.ModelID;
  next.Params = req.Params;
  next.ProviderOptions = namespacedProviderOptions(req.ProviderOptions);
  if (req.Thinking && !req.Thinking->IsZero()) next.Thinking = req.Thinking;
  next.PromptCache = req.PromptCache;
  if (req.DataProtection && req.DataProtection->Enabled) next.DataProtection = domain::PresetDataProtection{true};
  if (req.WebSearch && (req.WebSearch->Enabled || req.WebSearch->MaxSearches != 0 || req.WebSearch->HideSources)) {
    next.WebSearch = req.WebSearch;
  }
  next.Decision = req.Decision;
  if (req.Routing) next.Routing.PreferLocal = req.Routing->PreferLocal;
  next.CreatedAt = put.stored ? put.stored->CreatedAt : deps_.Clock->now();
  return true;
}

// An update without "acceleration" keeps the stored setting and checks it again.
bool PresetAPI::validatePutAcceleration(http::ResponseWriter& w, http::Request& r, presetPut& put) {
  std::optional<PresetAccelerationInput> input = put.req.Acceleration;
  if (!input && put.stored && put.stored->Acceleration) {
    const auto& a = *put.stored->Acceleration;
    input = PresetAccelerationInput{a.Enabled, a.Mode, a.DraftModelID, a.MTPDepth};
  }
  if (!input) return true;
  if (!acceleration_input_valid(w, r, *input)) return false;
  auto checked = deps_.Acceleration->Validate(r.context, put.slug, put.target, *input);
  if (!checked) {
    internal_error(w, r, "Unable to validate preset acceleration.");
    return false;
  }
  auto& [profile, valid] = *checked;
  if (input->Enabled && !valid) {
    httpapi::writeAPIError(w, &r, 409, "SPECULATIVE_DECODING_VALIDATION_FAILED", "Preset acceleration validation failed.",
                           json::object{{"presetSlug", put.slug},
                                        {"modelId", put.req.ModelID},
                                        {"reasonCode", profile.ReasonCode},
                                        {"messageKey", profile.MessageKey}});
    return false;
  }
  if (put.stored && put.stored->Acceleration) {
    profile = deps_.Acceleration->Settle(r.context, *put.stored->Acceleration, std::move(profile));
  }
  put.next.Acceleration = std::move(profile);
  return true;
}

// A saved setting that a running runtime must restart for: the restart is
// queued unless the setting is the stored one for the same model. Its
// outcome is only logged; the answer does not depend on it.
void PresetAPI::queueAccelerationRestart(const http::Request& r, const presetPut& put) {
  const auto& next = put.next.Acceleration;
  if (!next || !next->Enabled || next->ReloadRequirement != domain::AccelerationReloadRestartRuntime) return;
  const auto* old = put.stored && put.stored->Acceleration ? &*put.stored->Acceleration : nullptr;
  if (old && old->Mode == next->Mode && old->DraftModelID == next->DraftModelID &&
      old->TargetModelID == next->TargetModelID && put.stored->ModelID == put.next.ModelID) {
    logging::info("Preset acceleration unchanged, skipping runtime restart.", {{"preset", put.slug}});
    return;
  }
  auto queued = deps_.Acceleration->QueueRestart(r, put.slug, *next);
  if (!queued) {
    logging::error("Unable to queue preset acceleration runtime restart.",
                   {{"preset", put.slug}, {"error", queued.error()}});
  } else if (queued->second && queued->first) {
    logging::info("Preset acceleration runtime restart already queued.",
                  {{"preset", put.slug}, {"jobId", queued->first->ID}});
  } else if (queued->first) {
    logging::info("Queued preset acceleration runtime restart.", {{"preset", put.slug}, {"jobId", queued->first->ID}});
  }
}

void PresetAPI::savePreset(http::ResponseWriter& w, http::Request& r, presetPut& put) {
  const bool creating = !put.stored.has_value();
  const domain::Preset& next = put.next;
  json::object audit{{"scope", next.Scope},
                     {"modelId", next.ModelID},
                     {"accelerationEnabled", next.Acceleration && next.Acceleration->Enabled},
                     {"dataProtectionEnabled", next.DataProtection && next.DataProtection->Enabled}};
  const bool create_only = put.req.CreateOnly;
  auto saved = server_.writeWithAuditEvent(
      r, creating ? "preset.created" : "preset.updated", kAuditResource, put.slug, std::move(audit),
      [&next, create_only](const ctx::Context& c, store::Writer& tx) -> errs::Status {
        if (!create_only) return tx.PutPreset(c, next);
        auto* creator = dynamic_cast<store::ImportDependencyCreator*>(&tx);
        if (creator == nullptr) return errs::fail(errPresetAtomicCreateUnavailable);
        auto inserted = creator->CreatePreset(c, next);
        if (!inserted) return errs::fail(inserted.error());
        if (!*inserted) return errs::fail(errPresetCreateConflict);
        return {};
      });
  if (!saved) {
    if (errs::is(saved.error(), errPresetCreateConflict)) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Preset ID or name is already in use.");
    } else {
      internal_error(w, r, "Unable to save preset.");
    }
    return;
  }
  queueAccelerationRestart(r, put);
  auto shaped = presetForResponse(r.context, next);
  if (!shaped) return internal_error(w, r, "Unable to load preset.");
  httpapi::writeJSON(w, creating ? 201 : 200, *shaped);
}

}  // namespace halyx::presetapi
