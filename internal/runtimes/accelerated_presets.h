// The stored presets whose acceleration may be launched, for the llama.cpp
// and MLX launch profiles.
#pragma once

#include <map>
#include <string>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/runtimes/store_views.h"

namespace halyx::runtimes {

// The stored models by id.
using AcceleratedPresetModels = std::map<std::string, const domain::Model*>;

// Calls visit(preset, acceleration, models) for every stored preset whose
// acceleration is enabled and was found valid; nothing when the presets or the
// models cannot be read or there are none.
template <class Visit>
void forEachLaunchableAcceleration(PresetAccelerationRuntimeReader& reader, Visit&& visit) {
  auto c = ctx::background();
  auto presets = reader.ListPresets(c);
  if (!presets || presets->empty()) return;
  auto models = reader.ListModels(c);
  if (!models || models->empty()) return;
  AcceleratedPresetModels by_id;
  for (const auto& m : *models) by_id.emplace(m.ID, &m);
  for (const auto& preset : *presets) {
    if (!preset.Acceleration) continue;
    const auto& a = *preset.Acceleration;
    if (!a.Enabled || a.CompatibilityStatus != "valid") continue;
    visit(preset, a, by_id);
  }
}

}  // namespace halyx::runtimes
