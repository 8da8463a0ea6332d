#include "internal/inferenceext/image_capture.h"

#include <map>

#include <boost/json/serialize.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace {

// What the gallery keeps as the prompt and model, or never keeps at all.
bool left_out(std::string_view key) {
  return key == "model" || key == "prompt" || key == "user" || key == "stream" || key == "partial_images" ||
         key == "response_format";
}

void describe(imageGalleryNotes& notes, std::string_view model, std::string prompt,
              const std::map<std::string, std::string>& params, int64_t references) {
  std::string encoded = "{";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) encoded += ",";
    first = false;
    encoded += boost::json::serialize(boost::json::value(k));
    encoded += ":";
    encoded += v;
  }
  encoded += "}";
  std::lock_guard lock(notes.mu);
  notes.note = imageGalleryRequestNote{.described = true,
                                       .prompt = std::move(prompt),
                                       .model = std::string(model),
                                       .params = std::move(encoded),
                                       .referenceCount = references};
}

}  // namespace

void captureImageGalleryJSONRequest(const ctx::Context& c, std::string_view model, const gatewayBodyObject& body) {
  const auto* notes = c.value(imageGalleryCaptureKey);
  if (!notes || !*notes) return;
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : body) {
    if (left_out(k) || v.size() > maxImageGalleryParamBytes) continue;
    params.emplace(k, v);
  }
  std::string prompt;
  if (auto it = body.find("prompt"); it != body.end()) {
    auto parsed = jsonx::parse(it->second);
    if (parsed && parsed->is_string()) prompt = std::string(parsed->get_string());
  }
  describe(**notes, model, std::move(prompt), params, 0);
}

void captureImageGalleryFormRequest(const ctx::Context& c, std::string_view model, const receivedMultipartForm& form) {
  const auto* notes = c.value(imageGalleryCaptureKey);
  if (!notes || !*notes) return;
  std::map<std::string, std::string> params;
  for (const auto& [name, values] : form.Value) {
    std::string key = textfmt::ascii_lower(textfmt::trim_space(name));
    if (name == "prompt" || key == "model" || key.starts_with("model[") || left_out(name) || values.empty()) continue;
    std::string encoded;
    if (values.size() == 1) {
      encoded = boost::json::serialize(boost::json::value(values.front()));
    } else {
      boost::json::array list;
      for (const auto& v : values) list.emplace_back(v);
      encoded = boost::json::serialize(list);
    }
    if (encoded.size() > maxImageGalleryParamBytes) continue;
    params.emplace(name, std::move(encoded));
  }
  std::string prompt;
  if (auto it = form.Value.find("prompt"); it != form.Value.end() && !it->second.empty()) prompt = it->second.front();
  int64_t references = 0;
  for (std::string_view field : {"image", "image[]"}) {
    if (auto it = form.File.find(std::string(field)); it != form.File.end()) references += static_cast<int64_t>(it->second.size());
  }
  describe(**notes, model, std::move(prompt), params, references);
}

}  // namespace halyx::inferenceext
