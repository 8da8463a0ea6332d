// POST /v1/presets/{slug}/acceleration/actions: "validate" checks and stores
// the preset's setting, "apply" stores a passing one and restarts its running
// runtime, "disable" switches it off (and restarts the runtime too).
#include "internal/accelerationapi/acceleration_api.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accelerationapi {

namespace json = boost::json;
using P = domain::PresetAccelerationProfile;

namespace {

struct actionInput {
  std::string Action;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("action", &actionInput::Action)); }
};

struct validationResult {
  bool Valid = false;
  P Profile;
  std::vector<domain::PresetAccelerationWarning> Warnings;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using V = validationResult;
    return std::make_tuple(field("valid", &V::Valid), field("profile", &V::Profile),
                           field("warnings", &V::Warnings, omitempty), field("messageKey", &V::MessageKey, omitempty));
  }
};

struct actionResult {
  std::string Action;
  bool Accepted = false;
  P Profile;
  std::optional<validationResult> Validation;
  std::optional<domain::Job> Job;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = actionResult;
    return std::make_tuple(field("action", &A::Action), field("accepted", &A::Accepted), field("profile", &A::Profile),
                           field("validation", &A::Validation, omitempty), field("job", &A::Job, omitempty),
                           field("messageKey", &A::MessageKey, omitempty));
  }
};

constexpr std::string_view keyQueued = "presets.acceleration.apply.queued";
constexpr std::string_view keyNextLoad = "presets.acceleration.apply.nextLoad";
constexpr std::string_view keyBusy = "presets.acceleration.apply.runtimeBusy";

Input inputFromProfile(const P& p) { return Input{p.Enabled, p.Mode, p.DraftModelID, p.MTPDepth}; }

validationResult validationOf(bool valid, const P& p) { return {valid, p, p.Warnings, p.MessageKey}; }

json::value mtpDepthJSON(const domain::PresetMTPDepth& d) {
  auto v = jsonx::parse(jsonx::encode(d));
  return v ? std::move(*v) : json::value(json::object{});
}

}  // namespace

AccelerationAPI::AccelerationAPI(httpapi::Server& server, ActionDeps deps) : server_(server), deps_(std::move(deps)) {}

errs::Status AccelerationAPI::savePresetAccelerationProfile(const http::Request& r, const domain::Preset& preset,
                                                            const P& profile, json::object metadata) {
  domain::Preset next = preset;
  next.Acceleration = profile;
  return server_.writeWithAuditEvent(r, "preset.updated", "preset", preset.Slug, std::move(metadata),
                                     [&next](const ctx::Context& c, store::Writer& w) { return w.PutPreset(c, next); });
}

void AccelerationAPI::requestPresetAccelerationAction(http::ResponseWriter& w, http::Request& r) {
  const std::string slug = r.path_value("slug");
  if (!presetapi::validPresetSlug(slug)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Preset slug must use letters, numbers, dots, underscores, or hyphens.",
                           json::value(json::object{{"slug", slug}}));
    return;
  }
  actionInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON",
                           "Request body must be a valid preset acceleration action object.");
    return;
  }
  if (in.Action != "validate" && in.Action != "apply" && in.Action != "disable") {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Preset acceleration action is not supported.",
                           json::value(json::object{{"field", "action"}, {"action", in.Action}}));
    return;
  }
  const ctx::Context& c = r.context;
  auto preset = deps_.Store->FindPresetBySlug(c, slug);
  if (!preset) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load preset acceleration.");
    return;
  }
  if (!*preset) {
    httpapi::writeAPIError(w, &r, 404, "PRESET_NOT_FOUND", "Preset was not found.",
                           json::value(json::object{{"slug", slug}}));
    return;
  }
  auto target = deps_.Router->ResolvePresetModel(c, (*preset)->ModelID);
  if (!target) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load preset model.");
    return;
  }
  if (!*target) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Preset model does not exist.",
                           json::value(json::object{{"modelId", (*preset)->ModelID}}));
    return;
  }
  const domain::Preset& p = **preset;
  const domain::Model& model = **target;
  Checker& checks = *deps_.Checks;
  actionResult out{.Action = in.Action};

  // The reply of a queued restart, for "apply" and "disable" alike.
  auto answerRestart = [&](P profile) {
    auto job = checks.QueueRestart(r, slug, profile);
    if (!job) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to apply preset acceleration.");
      return;
    }
    out.Profile = std::move(profile);
    auto& [queuedJob, busy] = *job;
    if (busy) {
      out.Accepted = false;
      out.Profile.ReasonCode = "runtime_busy";
      out.Profile.MessageKey = std::string(keyBusy);
      out.Job = queuedJob;
      out.MessageKey = std::string(keyBusy);
      httpapi::writeJSON(w, 200, out);
    } else if (queuedJob) {
      out.Accepted = true;
      out.Job = queuedJob;
      out.MessageKey = std::string(keyQueued);
      httpapi::writeJSON(w, 202, out);
    } else {
      out.Accepted = true;
      out.MessageKey = std::string(keyNextLoad);
      httpapi::writeJSON(w, 200, out);
    }
  };

  if (in.Action == "disable") {
    P profile = checks.disabledProfile(slug, model);
    profile.SupportedModes = checks.supportedModes(c, model);
    if (auto st = savePresetAccelerationProfile(
            r, p, profile,
            {{"presetSlug", slug}, {"modelId", model.ID}, {"enabled", false}, {"mode", domain::AccelerationModeOff}});
        !st) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to disable preset acceleration.");
      return;
    }
    return answerRestart(std::move(profile));
  }

  const P current = checks.Profile(c, p, model);
  if (in.Action == "apply" && !current.Enabled) {
    out.Accepted = true;
    out.Profile = current;
    out.MessageKey = std::string(keyNextLoad);
    httpapi::writeJSON(w, 200, out);
    return;
  }
  auto checked = checks.Validate(c, slug, model, inputFromProfile(current));
  if (!checked) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to validate preset acceleration.");
    return;
  }
  auto [profile, valid] = std::move(*checked);
  profile = withPresetAccelerationRuntimeConfigTimestamp(current, std::move(profile));
  profile.ReloadRequirement = checks.reloadRequirement(c, profile);

  if (in.Action == "validate") {
    profile = checks.withRuntimeAvailabilityStatus(c, std::move(profile));
    valid = valid && profile.CompatibilityStatus == domain::AccelerationCompatibilityValid;
    if (auto st = savePresetAccelerationProfile(
            r, p, profile,
            {{"presetSlug", slug}, {"validation", profile.CompatibilityStatus}, {"reasonCode", profile.ReasonCode}});
        !st) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save preset acceleration.");
      return;
    }
    out.Accepted = valid;
    out.Validation = validationOf(valid, profile);
    out.MessageKey = profile.MessageKey;
    out.Profile = std::move(profile);
    httpapi::writeJSON(w, 200, out);
    return;
  }

  // "apply"
  if (!valid) {
    out.Accepted = false;
    out.Validation = validationOf(false, profile);
    out.MessageKey = profile.MessageKey;
    out.Profile = std::move(profile);
    httpapi::writeJSON(w, 200, out);
    return;
  }
  if (auto st = savePresetAccelerationProfile(r, p, profile,
                                              {{"presetSlug", slug},
                                               {"modelId", model.ID},
                                               {"enabled", profile.Enabled},
                                               {"mode", profile.Mode},
                                               {"draftModel", profile.DraftModelID},
                                               {"mtpDepth", mtpDepthJSON(profile.MTPDepth)},
                                               {"validation", profile.CompatibilityStatus}});
      !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save preset acceleration.");
    return;
  }
  if (profile.ReloadRequirement == domain::AccelerationReloadNone) {
    out.Accepted = true;
    out.MessageKey = profile.MessageKey;
    out.Profile = std::move(profile);
    httpapi::writeJSON(w, 200, out);
    return;
  }
  answerRestart(std::move(profile));
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AccelerationAPI> api) {
  return {{"POST", "/v1/presets/{slug}/acceleration/actions", "",
           httpapi::bindHandler(api, &AccelerationAPI::requestPresetAccelerationAction)}};
}

}  // namespace halyx::accelerationapi
