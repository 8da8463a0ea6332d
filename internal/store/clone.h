// Deep copies of catalogue records (see clone.cpp).
#pragma once

#include <optional>
#include <vector>

#include "internal/domain/domain.h"

namespace halyx::store {

domain::Provider CloneProvider(const domain::Provider& p);
// An empty scope becomes "local".
domain::Model CloneModel(const domain::Model& m);
domain::Preset ClonePreset(const domain::Preset& p);
domain::Service CloneService(const domain::Service& s);
// The pool defaults are applied to the copy.
domain::InferencePool CloneInferencePool(const domain::InferencePool& pool);

domain::Model cloneModel(const domain::Model& m);
// An empty scope becomes "local".
domain::RoutePack cloneRoutePack(const domain::RoutePack& pack);
std::vector<domain::RoutePackRule> cloneRoutePackRules(const std::vector<domain::RoutePackRule>& rules);
std::vector<domain::RoutePackGuard> cloneRoutePackGuards(const std::vector<domain::RoutePackGuard>& guards);
std::optional<domain::PresetAccelerationProfile> clonePresetAccelerationProfile(
    const std::optional<domain::PresetAccelerationProfile>& p);

}  // namespace halyx::store
