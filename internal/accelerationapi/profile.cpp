// The acceleration profile every preset view shows: the stored one or the
// default, with what the runtime must do before it serves it, and marked
// stale while something it needs is gone or stopped.
#include "internal/accelerationapi/acceleration_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accelerationapi {

using P = domain::PresetAccelerationProfile;

std::string presetAccelerationRuntimeConfigKey(const P& p) {
  const std::string parts[] = {textfmt::trimmed(p.PresetSlug),
                               textfmt::trimmed(p.TargetModelID),
                               textfmt::trimmed(p.RuntimeID),
                               p.Enabled ? "true" : "false",
                               p.Mode,
                               textfmt::trimmed(p.DraftModelID),
                               p.MTPDepth.Mode,
                               std::to_string(p.MTPDepth.Tokens)};
  std::string key;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) key.push_back('\0');
    key += parts[i];
  }
  return key;
}

timex::Time accelerationRuntimeConfigUpdatedAt(const P& p) {
  return p.RuntimeConfigUpdatedAt.is_zero() ? p.UpdatedAt : p.RuntimeConfigUpdatedAt;
}

P withPresetAccelerationRuntimeConfigTimestamp(const P& previous, P next) {
  if (presetAccelerationRuntimeConfigKey(previous) == presetAccelerationRuntimeConfigKey(next)) {
    next.RuntimeConfigUpdatedAt = accelerationRuntimeConfigUpdatedAt(previous);
  }
  return next;
}

bool runtimeStartedAfterProfileUpdate(const domain::Service& service, const P& profile) {
  const timex::Time configured = accelerationRuntimeConfigUpdatedAt(profile);
  if (configured.is_zero()) return false;
  const auto* v = service.Metadata.if_contains("runtimeStartedAt");
  if (!v || !v->is_string() || textfmt::is_blank(v->as_string())) return false;
  auto started = timex::parse_rfc3339(std::string_view(v->as_string()));
  if (!started) return false;
  return !(*started < configured);
}

std::string Checker::reloadRequirement(const ctx::Context& c, const P& p) {
  if (!p.Enabled || p.Mode == domain::AccelerationModeOff) return std::string(domain::AccelerationReloadNone);
  auto service = deps_.Store->FindService(c, p.RuntimeID);
  if (service && *service && (*service)->State == "running") {
    return std::string(runtimeStartedAfterProfileUpdate(**service, p) ? domain::AccelerationReloadNone
                                                                      : domain::AccelerationReloadRestartRuntime);
  }
  return std::string(domain::AccelerationReloadNextLoad);
}

P Checker::withRuntimeAvailabilityStatus(const ctx::Context& c, P p) {
  if (!p.Enabled || p.Mode == domain::AccelerationModeOff ||
      p.CompatibilityStatus != domain::AccelerationCompatibilityValid || textfmt::is_blank(p.RuntimeID)) {
    return p;
  }
  auto unavailable = [](P q) {
    q.CompatibilityStatus = std::string(domain::AccelerationCompatibilityStale);
    q.ReasonCode = "runtime_stopped";
    q.MessageKey = "presets.acceleration.status.runtimeStopped";
    return q;
  };
  auto provider = deps_.Store->FindProvider(c, p.RuntimeID);
  if (!provider) return p;
  if (!*provider || !(*provider)->Enabled) return unavailable(std::move(p));
  auto service = deps_.Store->FindService(c, p.RuntimeID);
  if (!service || !*service) return p;
  if (!(*service)->Enabled || (*service)->State == "stopped") return unavailable(std::move(p));
  return p;
}

P Checker::Profile(const ctx::Context& c, const domain::Preset& preset, const domain::Model& target) {
  P p = preset.Acceleration ? *preset.Acceleration : defaultPresetAccelerationProfile(preset.Slug, target);
  p.PresetSlug = preset.Slug;
  p.TargetModelID = target.ID;
  p.RuntimeID = target.ProviderID;
  p.SupportedModes = supportedModes(c, target);
  if (!preset.Acceleration) return p;
  p.ReloadRequirement = reloadRequirement(c, p);
  if (p.Enabled) p = withRuntimeAvailabilityStatus(c, withStaleStatus(c, std::move(p)));
  return p;
}

}  // namespace halyx::accelerationapi
