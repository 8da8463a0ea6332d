#include "internal/modelcaps/image_options.h"

#include <array>
#include <cstdlib>

#include <boost/json/array.hpp>


namespace halyx::modelcaps {

namespace json = boost::json;

namespace image_options_detail {

constexpr std::array<std::string_view, 5> kThreeQualityFamilies = {
    "gpt-image-1", "gpt-image-1-mini", "gpt-image-1.5", "gpt-image-2", "chatgpt-image-latest"};
constexpr std::array<std::string_view, 4> kFiveQualityFamilies = {
    "gpt-image-2.5-sunburst", "gpt-image-2.5-flare", "gpt-image-2.6-sunburst", "gpt-image-2.6-flare"};

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) { return std::atoi(std::string(s).c_str()); }

// "YYYY-MM-DD" naming a day of the calendar.
bool calendar_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  int year = number(y), month = number(m), day = number(d);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) last = 29;
  return day <= last;
}

// The identity is the family itself or the family with a release date.
bool image_model_version(std::string_view identity, std::string_view family) {
  if (identity == family) return true;
  if (!identity.starts_with(family) || identity.size() != family.size() + 11) return false;
  return identity[family.size()] == '-' && calendar_date(identity.substr(family.size() + 1));
}

}  // namespace image_options_detail

namespace iod = image_options_detail;

std::vector<std::string> openAIImageSizes() { return {"1024x1024", "1024x1536", "1536x1024"}; }

std::optional<std::vector<std::string>> documentedOpenAIImageQualities(std::string_view identity) {
  for (std::string_view family : iod::kFiveQualityFamilies) {
    if (iod::image_model_version(identity, family)) return std::vector<std::string>{"low", "medium", "high", "xhigh", "max"};
  }
  for (std::string_view family : iod::kThreeQualityFamilies) {
    if (iod::image_model_version(identity, family)) return std::vector<std::string>{"low", "medium", "high"};
  }
  return std::nullopt;
}

void ApplyImageOptions(std::string_view kind, std::string_view model_id, json::object& metadata) {
  if (kind != "openai" || model_id.starts_with("@")) return;
  auto qualities = documentedOpenAIImageQualities(modelIdentity(model_id, metadata));
  if (!qualities) return;
  auto list = [](const std::vector<std::string>& items) {
    json::array out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
  };
  if (!metadata.contains("supportedParameters")) metadata["supportedParameters"] = list({"size", "quality"});
  if (!metadata.contains("imageOptions")) {
    metadata["imageOptions"] = json::object{{"qualities", list(*qualities)}, {"sizes", list(openAIImageSizes())}};
  }
}

bool SupportsOpenAIImageEditing(std::string_view model_id, const json::object& metadata) {
  if (model_id.starts_with("@")) return false;
  return documentedOpenAIImageQualities(modelIdentity(model_id, metadata)).has_value();
}

}  // namespace halyx::modelcaps
