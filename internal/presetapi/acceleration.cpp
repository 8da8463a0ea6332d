// The acceleration profiles of presets on a machine whose runtimes offer no
// speculative decoding: switching it off is always valid, every mode is
// refused as unsupported by the runtime.
#include "internal/presetapi/preset_api.h"

namespace halyx::presetapi {

domain::PresetAccelerationProfile defaultPresetAccelerationProfile(std::string_view slug, const domain::Model& target) {
  domain::PresetAccelerationProfile p;
  p.PresetSlug = std::string(slug);
  p.TargetModelID = target.ID;
  p.RuntimeID = target.ProviderID;
  p.Enabled = false;
  p.Mode = std::string(domain::AccelerationModeOff);
  p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityUnknown);
  p.ReloadRequirement = std::string(domain::AccelerationReloadNone);
  p.ReasonCode = "disabled";
  p.MessageKey = "presets.acceleration.status.disabled";
  p.SupportedModes = {std::string(domain::AccelerationModeOff)};
  return p;
}

namespace {

class UnsupportedAcceleration final : public AccelerationValidator {
 public:
  explicit UnsupportedAcceleration(std::shared_ptr<timex::Clock> clock) : clock_(std::move(clock)) {}

  errs::Result<std::pair<domain::PresetAccelerationProfile, bool>> Validate(
      const ctx::Context&, std::string_view preset_slug, const domain::Model& target,
      const PresetAccelerationInput& input) override {
    auto p = defaultPresetAccelerationProfile(preset_slug, target);
    if (!input.Enabled || input.Mode.empty() || input.Mode == domain::AccelerationModeOff) {
      const auto now = clock_->now();
      p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityValid);
      p.LastValidatedAt = now;
      p.UpdatedAt = now;
      p.RuntimeConfigUpdatedAt = now;
      return std::pair{std::move(p), true};
    }
    p.Enabled = input.Enabled;
    p.Mode = input.Mode;
    p.DraftModelID = input.DraftModelID;
    p.MTPDepth = domain::NormalizedPresetMTPDepth(input.MTPDepth);
    p.CompatibilityStatus = std::string(domain::AccelerationCompatibilityInvalid);
    p.ReasonCode = "unsupported_runtime";
    p.MessageKey = "presets.acceleration.status.unsupportedRuntime";
    return std::pair{std::move(p), false};
  }

  domain::PresetAccelerationProfile Profile(const ctx::Context&, const domain::Preset& preset,
                                            const domain::Model& target) override {
    if (!preset.Acceleration) return defaultPresetAccelerationProfile(preset.Slug, target);
    auto p = *preset.Acceleration;
    p.PresetSlug = preset.Slug;
    p.TargetModelID = target.ID;
    p.RuntimeID = target.ProviderID;
    p.SupportedModes = {std::string(domain::AccelerationModeOff)};
    p.ReloadRequirement = std::string(domain::AccelerationReloadNone);
    return p;
  }

 private:
  std::shared_ptr<timex::Clock> clock_;
};

}  // namespace

std::shared_ptr<AccelerationValidator> NewUnsupportedAccelerationValidator(std::shared_ptr<timex::Clock> clock) {
  if (!clock) clock = timex::system_clock();
  return std::make_shared<UnsupportedAcceleration>(std::move(clock));
}

}  // namespace halyx::presetapi
