// The compatibility facts a client sends with a model: bounded, trimmed,
// free of control characters, and never a path on this machine (the facts
// are shown to other clients and compared across machines, where a local
// path would only leak the user's folder layout).
#include "internal/httpapi/envelope.h"
#include "internal/modelsapi/models_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace {

constexpr size_t maxModelCompatibilityModalities = 32;
constexpr size_t maxModelCompatibilityFeatures = 64;
constexpr size_t maxModelCompatibilityLabel = 128;
constexpr size_t maxModelCompatibilityValue = 512;
constexpr int64_t maxModelCompatibilityTokens = 1'000'000'000;

void refuseBounds(http::ResponseWriter& w, const http::Request& r, std::string_view field) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Model compatibility value is outside the supported bounds.",
                         boost::json::object{{"field", field}});
}

std::optional<std::vector<std::string>> validateModelCompatibilityLabels(http::ResponseWriter& w,
                                                                         const http::Request& r,
                                                                         std::string_view field,
                                                                         const std::vector<std::string>& labels,
                                                                         size_t maxCount) {
  if (labels.size() > maxCount) {
    refuseBounds(w, r, field);
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    auto t = textfmt::trimmed(label);
    if (t.empty() || !safeModelCompatibilityValue(t, maxModelCompatibilityLabel) ||
        std::find(out.begin(), out.end(), t) != out.end()) {
      refuseBounds(w, r, field);
      return std::nullopt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool safeModelCompatibilityValue(std::string_view value, size_t maxBytes) {
  if (value.size() > maxBytes || !textfmt::valid_utf8(value)) return false;
  for (size_t i = 0; i < value.size();) {
    auto [rune, n] = textfmt::decode_rune(value, i);
    if (rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool modelCompatibilityLooksLikeAbsolutePath(std::string_view value) {
  if (value.starts_with("/") || value.starts_with("~/")) return true;
  if (textfmt::ascii_lower(textfmt::trim_space(value)).starts_with("file://")) return true;
  return value.size() > 2 && asciiLetter(value[0]) && value[1] == ':' && (value[2] == '/' || value[2] == '\\');
}

std::optional<std::optional<domain::ModelCompatibility>> validateModelCompatibility(
    http::ResponseWriter& w, const http::Request& r, const std::optional<domain::ModelCompatibility>& sent) {
  using Out = std::optional<domain::ModelCompatibility>;
  if (!sent) return Out();
  domain::ModelCompatibility c = *sent;
  auto modalities = validateModelCompatibilityLabels(w, r, "compatibility.modalities", c.Modalities,
                                                     maxModelCompatibilityModalities);
  if (!modalities) return std::nullopt;
  auto features =
      validateModelCompatibilityLabels(w, r, "compatibility.features", c.Features, maxModelCompatibilityFeatures);
  if (!features) return std::nullopt;
  c.Modalities = std::move(*modalities);
  c.Features = std::move(*features);
  const std::pair<int64_t, std::string_view> counts[] = {
      {c.MaxContextTokens, "compatibility.maxContextTokens"},
      {c.EmbeddingDimensions, "compatibility.embeddingDimensions"}};
  for (const auto& [v, field] : counts) {
    if (v < 0 || v > maxModelCompatibilityTokens) {
      refuseBounds(w, r, field);
      return std::nullopt;
    }
  }
  const std::tuple<std::string*, std::string_view, size_t> texts[] = {
      {&c.Source, "compatibility.source", maxModelCompatibilityValue},
      {&c.Revision, "compatibility.revision", maxModelCompatibilityValue},
      {&c.ArtifactDigest, "compatibility.artifactDigest", maxModelCompatibilityValue},
      {&c.TokenizerDigest, "compatibility.tokenizerDigest", maxModelCompatibilityValue},
      {&c.TemplateDigest, "compatibility.templateDigest", maxModelCompatibilityValue},
      {&c.Quantization, "compatibility.quantization", maxModelCompatibilityLabel},
  };
  for (const auto& [text, field, bound] : texts) {
    *text = textfmt::trimmed(*text);
    if (!safeModelCompatibilityValue(*text, bound)) {
      refuseBounds(w, r, field);
      return std::nullopt;
    }
  }
  if (modelCompatibilityLooksLikeAbsolutePath(c.Source)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Model compatibility source must not contain an absolute local path.",
                           boost::json::object{{"field", "compatibility.source"}});
    return std::nullopt;
  }
  return Out(std::move(c));
}

}  // namespace halyx::modelsapi
