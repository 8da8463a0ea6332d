// Copies of catalogue records for caches that hand every caller its own copy.
// Records are plain values, so a copy shares no list, map or nested record
// with its source; some copies also normalise the record on the way.
#include "internal/store/clone.h"

namespace halyx::store {

domain::Provider CloneProvider(const domain::Provider& p) { return p; }

domain::Model cloneModel(const domain::Model& m) {
  domain::Model out = m;
  if (out.Scope.empty()) out.Scope = domain::ScopeLocal;
  return out;
}

domain::Model CloneModel(const domain::Model& m) { return cloneModel(m); }

domain::Preset ClonePreset(const domain::Preset& p) { return p; }

domain::Service CloneService(const domain::Service& s) { return s; }

domain::InferencePool CloneInferencePool(const domain::InferencePool& pool) {
  return domain::ApplyInferencePoolDefaults(pool);
}

std::vector<domain::RoutePackRule> cloneRoutePackRules(const std::vector<domain::RoutePackRule>& rules) {
  return rules;
}

std::vector<domain::RoutePackGuard> cloneRoutePackGuards(const std::vector<domain::RoutePackGuard>& guards) {
  return guards;
}

std::optional<domain::PresetAccelerationProfile> clonePresetAccelerationProfile(
    const std::optional<domain::PresetAccelerationProfile>& p) {
  return p;
}

domain::RoutePack cloneRoutePack(const domain::RoutePack& pack) {
  domain::RoutePack out = pack;
  if (out.Scope.empty()) out.Scope = domain::ScopeLocal;
  return out;
}

}  // namespace halyx::store
