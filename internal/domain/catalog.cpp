#include "internal/domain/catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <re2/re2.h>

namespace halyx::domain {

namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

const RE2& model_id_re() {
  static const RE2 re{std::string(modelIDPattern)};
  return re;
}

// An integer held in a metadata tree: integers as they are, other numbers
// truncated toward zero; anything else (or out of range) is 0.
int64_t metadata_int(const boost::json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    // 2^63 is the first double above the int64 range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace

bool IsValidScope(std::string_view scope) { return contains(Scopes, scope); }
bool IsValidEndpointFamily(std::string_view family) { return contains(EndpointFamilies, family); }
bool IsValidThinkingEffort(std::string_view effort) { return contains(ThinkingEfforts, effort); }
bool IsValidAccelerationMode(std::string_view mode) { return contains(AccelerationModes, mode); }

bool IsValidModelID(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), model_id_re());
}

std::optional<ProviderModelSelection> Provider::ModelSelection() const {
  const auto* raw = Metadata.if_contains("modelSelection");
  if (raw == nullptr) return std::nullopt;
  ProviderModelSelection sel;
  if (!jsonx::decode_value(*raw, sel, jsonx::DecodeOptions{})) return std::nullopt;
  return sel;
}

boost::json::object DecisionCapability::Map() const {
  boost::json::object out;
  if (Vision) out["vision"] = true;
  if (MaxQuestions > 0) out["maxQuestions"] = MaxQuestions;
  if (MaxOptions > 0) out["maxOptions"] = MaxOptions;
  if (MaxScoreLevels > 0) out["maxScoreLevels"] = MaxScoreLevels;
  if (ContextTokens > 0) out["contextTokens"] = ContextTokens;
  return out;
}

std::optional<DecisionCapability> ModelDecisionCapability(const Model& model) {
  const auto& families = model.EndpointFamilies;
  if (std::find(families.begin(), families.end(), EndpointEvaluationSystemOne) == families.end()) return std::nullopt;
  DecisionCapability cap;
  const auto* decision = model.Metadata.if_contains("decision");
  if (decision == nullptr || !decision->is_object()) return cap;
  const auto& obj = decision->get_object();
  if (const auto* vision = obj.if_contains("vision"); vision != nullptr && vision->is_bool()) {
    cap.Vision = vision->get_bool();
  }
  cap.MaxQuestions = metadata_int(obj.if_contains("maxQuestions"));
  cap.MaxOptions = metadata_int(obj.if_contains("maxOptions"));
  cap.MaxScoreLevels = metadata_int(obj.if_contains("maxScoreLevels"));
  cap.ContextTokens = metadata_int(obj.if_contains("contextTokens"));
  return cap;
}

bool IsZero(const std::optional<PresetThinking>& thinking) { return !thinking || thinking->IsZero(); }
bool IsZero(const std::optional<PresetDataProtection>& protection) { return !protection || protection->IsZero(); }

bool IsValidPresetMTPDepth(const PresetMTPDepth& depth) {
  if (depth.Mode.empty() || depth.Mode == MTPDepthModeAuto) return depth.Tokens == 0;
  if (depth.Mode == MTPDepthModeMax || depth.Mode == MTPDepthModeFixed) {
    return depth.Tokens >= 1 && depth.Tokens <= MaxMTPDepthTokens;
  }
  return false;
}

PresetMTPDepth NormalizedPresetMTPDepth(const PresetMTPDepth& depth) {
  if (depth.Mode == MTPDepthModeAuto) return PresetMTPDepth{};
  return depth;
}

}  // namespace halyx::domain
