// GET/PUT /v1/model-placement-profiles/{id...}, POST
// /v1/model-placement-plans/{id...}, GET /v1/model-placement-states/{id...}
// and GET /v1/model-effective-placements/{id...}.
#include "internal/actionjobs/audit.h"
#include "internal/http/url.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/placementapi/inputs.h"
#include "internal/placementapi/placement_api.h"

namespace halyx::placementapi {

namespace json = boost::json;

namespace {

json::value detail(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// The revision check of a save, a trial plan or an apply: false when the
// reply (400 or 409) was written.
bool revisionMatches(http::ResponseWriter& w, const http::Request& r, std::string_view field,
                     std::string_view required_message, int64_t expected, int64_t current) {
  if (expected <= 0) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", required_message, detail({{"field", json::string(field)}}));
    return false;
  }
  if (expected != current) {
    httpapi::writeAPIError(
        w, &r, 409, "MODEL_PLACEMENT_REVISION_CONFLICT", "The placement profile changed. Refresh it and try again.",
        detail({{"field", json::string(field)}, {"expectedRevision", expected}, {"currentRevision", current}}));
    return false;
  }
  return true;
}

void writePlacementValidationError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (const auto* v = errs::as<placement::ValidationError>(err)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Placement profile is invalid.",
                           detail({{"field", json::string(v->Field)}, {"reasonCode", json::string(v->Code)}}));
    return;
  }
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Placement profile is invalid.");
}

void writePlacementResolverError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  const auto* e = errs::as<placement::InputError>(err);
  if (!e) {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "Unable to inspect this model for placement.");
    return;
  }
  json::object d{{"reasonCode", e->Code}};
  if (!e->Field.empty()) d["field"] = e->Field;
  if (e->Code == "GPU_PLACEMENT_MODEL_NOT_FOUND") {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Local model was not found.", json::value(d));
  } else if (e->Code == "GPU_PLACEMENT_MODEL_UNSUPPORTED") {
    httpapi::writeAPIError(w, &r, 409, "MODEL_PLACEMENT_NOT_APPLICABLE", "This runtime does not support GPU placement.",
                           json::value(d));
  } else if (e->Code == "GPU_PLACEMENT_CONTEXT_EXCEEDS_MODEL") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Context length is larger than this model supports.",
                           json::value(d));
  } else {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "Unable to inspect this model for placement.",
                           json::value(d));
  }
}

}  // namespace

domain::ModelPlacementProfile profileFromInput(const std::string& model_id, int64_t revision,
                                               const ModelPlacementProfileInput& in) {
  domain::ModelPlacementProfile p;
  p.ModelID = model_id;
  p.Goal = in.Goal;
  p.Fallback = in.Fallback;
  p.DeviceMode = in.DeviceMode;
  p.DeviceIDs = in.DeviceIDs;
  p.Weights = in.Weights;
  p.MultiGPU = in.MultiGPU;
  p.KVCache = in.KVCache;
  p.FlashAttention = in.FlashAttention;
  p.ContextLength = in.ContextLength;
  p.BatchSize = in.BatchSize;
  p.MicroBatchSize = in.MicroBatchSize;
  p.CPUMoELayers = in.CPUMoELayers;
  p.ExpertOffload = in.ExpertOffload;
  p.MemoryMap = in.MemoryMap;
  p.MemoryLock = in.MemoryLock;
  p.Revision = revision;
  return placement::NormalizeProfile(std::move(p));
}

PlacementAPI::PlacementAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
}

PlacementAPI::~PlacementAPI() { tasks_.close(); }

std::optional<std::string> PlacementAPI::requireLocalPlacementModel(http::ResponseWriter& w, const http::Request& r) {
  auto id = http::path_unescape(r.path_value("id"));
  if (!id) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model ID path segment must be valid percent-encoding.");
    return std::nullopt;
  }
  if (!domain::IsValidModelID(*id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model ID must use path-safe model segments.",
                           detail({{"modelId", json::string(*id)}}));
    return std::nullopt;
  }
  auto model = deps_.Store->FindModel(r.context, *id);
  if (!model) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to read the model.");
    return std::nullopt;
  }
  if (!*model || !(*model)->IsLocal) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Local model was not found.",
                           detail({{"modelId", json::string(*id)}}));
    return std::nullopt;
  }
  return std::move(*id);
}

errs::Result<domain::ModelPlacementProfile> PlacementAPI::loadPlacementProfile(const ctx::Context& c,
                                                                               const std::string& model_id) {
  auto* reader = dynamic_cast<store::PlacementReader*>(deps_.Store.get());
  if (!reader) return errs::fail("placement profile storage is unavailable");
  auto saved = reader->FindModelPlacementProfile(c, model_id);
  if (!saved) return errs::fail(saved.error());
  return placement::NormalizeProfile(*saved ? std::move(**saved) : placement::DefaultProfile(model_id));
}

std::optional<domain::ModelPlacementProfile> PlacementAPI::savedPlacementProfile(http::ResponseWriter& w,
                                                                                 const http::Request& r,
                                                                                 const std::string& model_id) {
  if (!dynamic_cast<store::PlacementReader*>(deps_.Store.get())) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Placement profile storage is unavailable.");
    return std::nullopt;
  }
  auto profile = loadPlacementProfile(r.context, model_id);
  if (!profile) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to read the placement profile.");
    return std::nullopt;
  }
  return std::move(*profile);
}

errs::Result<domain::ModelPlacementPlan> PlacementAPI::resolvePlacementPlan(
    const ctx::Context& c, const domain::ModelPlacementProfile& profile) {
  if (!deps_.Planner) {
    return errs::fail(errs::typed(
        placement::InputError{.Code = "GPU_PLACEMENT_INPUT_UNAVAILABLE", .Text = "placement planner is unavailable"}));
  }
  return deps_.Planner->Plan(c, profile);
}

std::optional<domain::ModelPlacementPlan> PlacementAPI::buildPlacementPlan(
    http::ResponseWriter& w, const http::Request& r, const domain::ModelPlacementProfile& profile) {
  if (!deps_.Planner) {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "GPU placement planning is unavailable.");
    return std::nullopt;
  }
  auto plan = resolvePlacementPlan(r.context, profile);
  if (plan) return std::move(*plan);
  if (errs::as<placement::ValidationError>(plan.error())) {
    writePlacementValidationError(w, r, plan.error());
  } else if (errs::as<placement::InputError>(plan.error())) {
    writePlacementResolverError(w, r, plan.error());
  } else {
    httpapi::writeAPIError(w, &r, 503, "MODEL_PLACEMENT_UNAVAILABLE", "Unable to build a placement plan.");
  }
  return std::nullopt;
}

void PlacementAPI::getModelPlacementProfile(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  auto profile = savedPlacementProfile(w, r, *model_id);
  if (!profile) return;
  httpapi::writeJSON(w, 200, *profile);
}

void PlacementAPI::putModelPlacementProfile(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  ModelPlacementProfileInput input;
  if (auto st = httpapi::decodeJSONRequestBody(r, input, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Placement profile must be valid JSON with known fields.");
    return;
  }
  std::lock_guard lock(profileSaveMu_);
  auto current = savedPlacementProfile(w, r, *model_id);
  if (!current) return;
  if (!revisionMatches(w, r, "expectedRevision", "expectedRevision is required.", input.ExpectedRevision,
                       current->Revision)) {
    return;
  }
  auto profile = profileFromInput(*model_id, current->Revision + 1, input);
  if (auto st = placement::ValidateProfile(profile); !st) {
    writePlacementValidationError(w, r, st.error());
    return;
  }
  profile.UpdatedAt = timex::format_rfc3339nano(deps_.Clock->now());
  auto* tx = dynamic_cast<store::PlacementAuditTransactionWriter*>(deps_.Store.get());
  if (!tx) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Placement profile storage is unavailable.");
    return;
  }
  const auto actor = httpapi::auditActorFromContext(r.context);
  auto event = actionjobs::NewAuditEvent(
      r.context, actionjobs::AuditEventOptions{
                     .Action = "model.updated",
                     .ResourceType = "model",
                     .ResourceID = *model_id,
                     .ActorType = actor.Type,
                     .ActorID = actor.ID,
                     .Metadata = {{"section", "placementProfile"}, {"placementProfileRevision", profile.Revision}},
                 });
  auto saved = tx->WithPlacementAuditEvent(r.context, event, [&](const ctx::Context& c, store::PlacementWriter& pw) {
    return pw.PutModelPlacementProfile(c, profile);
  });
  if (!saved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the placement profile.");
    return;
  }
  httpapi::writeJSON(w, 200, profile);
}

void PlacementAPI::postModelPlacementPlan(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  placementPlanRequest req;
  if (auto st = decodeOptionalJSONRequestBody(r, req); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Placement plan input must be valid JSON with known fields.");
    return;
  }
  auto profile = savedPlacementProfile(w, r, *model_id);
  if (!profile) return;
  if (req.Profile) {
    if (!revisionMatches(w, r, "profile.expectedRevision", "profile.expectedRevision is required.",
                         req.Profile->ExpectedRevision, profile->Revision)) {
      return;
    }
    // A trial profile: planned, never stored.
    profile = profileFromInput(*model_id, profile->Revision + 1, *req.Profile);
    if (auto st = placement::ValidateProfile(*profile); !st) {
      writePlacementValidationError(w, r, st.error());
      return;
    }
  }
  auto plan = buildPlacementPlan(w, r, *profile);
  if (!plan) return;
  httpapi::writeJSON(w, 200, *plan);
}

std::optional<std::optional<domain::ModelPlacementState>> PlacementAPI::placementStateFor(
    http::ResponseWriter& w, const http::Request& r, const std::string& model_id, std::string_view read_failed) {
  auto* reader = dynamic_cast<store::PlacementReader*>(deps_.Store.get());
  if (!reader) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Placement state storage is unavailable.");
    return std::nullopt;
  }
  auto state = reader->FindModelPlacementState(r.context, model_id);
  if (!state) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", read_failed);
    return std::nullopt;
  }
  return std::move(*state);
}

void PlacementAPI::getModelPlacementState(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  auto state = placementStateFor(w, r, *model_id, "Unable to read placement state.");
  if (!state) return;
  if (*state) {
    httpapi::writeJSON(w, 200, **state);
    return;
  }
  domain::ModelPlacementState none;
  none.Object = std::string(domain::ModelPlacementStateObject);
  none.ModelID = *model_id;
  none.Status = std::string(domain::PlacementStatusUnconfigured);
  httpapi::writeJSON(w, 200, none);
}

void PlacementAPI::getModelEffectivePlacement(http::ResponseWriter& w, http::Request& r) {
  auto model_id = requireLocalPlacementModel(w, r);
  if (!model_id) return;
  auto state = placementStateFor(w, r, *model_id, "Unable to read effective placement.");
  if (!state) return;
  if (!*state || !(*state)->Effective) {
    httpapi::writeAPIError(w, &r, 404, "MODEL_PLACEMENT_UNAVAILABLE", "This model has no verified placement yet.",
                           detail({{"modelId", json::string(*model_id)}}));
    return;
  }
  httpapi::writeJSON(w, 200, *(*state)->Effective);
}

}  // namespace halyx::placementapi
