#include "internal/inferenceprofile/profile.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceprofile {

namespace {

using rawjson::Value;

struct requestWalker {
  int remaining = maxProfileWalkNodes;
  bool vision = false;
  bool audio = false;

  void walk(const Value& v, int depth) {
    if (depth > maxProfileWalkDepth || remaining <= 0 || (vision && audio)) return;
    --remaining;
    if (v.is_object()) {
      for (const auto& m : v.members()) {
        std::string key = textfmt::ascii_lower(textfmt::trim_space(m.key));
        if (key == "type") {
          if (m.value.is_string()) {
            std::string type = textfmt::ascii_lower(textfmt::trim_space(m.value.text()));
            if (type.find("image") != std::string::npos) vision = true;
            if (type.find("audio") != std::string::npos) audio = true;
          }
        } else if (key == "audio" || key == "input_audio") {
          audio = true;
        } else if (key == "image" || key == "image_url" || key == "input_image") {
          vision = true;
        }
        walk(m.value, depth + 1);
      }
    } else if (v.is_array()) {
      for (const auto& item : v.items()) walk(item, depth + 1);
    }
  }
};

bool nonEmptyValue(const Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case rawjson::Kind::Null: return false;
    case rawjson::Kind::Bool: return v->get_bool();
    case rawjson::Kind::Object: return !v->members().empty();
    case rawjson::Kind::Array: return !v->items().empty();
    case rawjson::Kind::String: return !textfmt::trim_space(v->text()).empty();
    case rawjson::Kind::Number: return true;
  }
  return true;
}

// A positive decimal integer that fits 32 bits; anything else is 0.
int64_t integerValue(const Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  auto n = v->to_int64();
  if (!n || *n <= 0 || *n > INT32_MAX) return 0;
  return *n;
}

bool structuredOutputRequested(const Value& body) {
  if (nonEmptyValue(body.find("guided_json"))) return true;
  if (nonEmptyValue(body.find("json_schema"))) return true;
  if (const Value* rf = body.find("response_format"); rf != nullptr && rf->is_object()) {
    const Value* type = rf->find("type");
    if (type != nullptr && type->is_string() && !type->text().empty() && type->text() != "text") return true;
  }
  if (const Value* text = body.find("text"); text != nullptr && text->is_object()) {
    if (nonEmptyValue(text->find("format"))) return true;
  }
  return false;
}

bool anyAccepted(const std::vector<std::string>& list, std::initializer_list<std::string_view> accepted) {
  if (list.empty()) return true;
  for (const auto& value : list) {
    std::string v = textfmt::ascii_lower(textfmt::trim_space(value));
    if (std::find(accepted.begin(), accepted.end(), v) != accepted.end()) return true;
  }
  return false;
}

}  // namespace

errs::Result<InferenceRequestProfile> FromJSON(std::string_view endpoint, std::string_view upstreamPath,
                                               std::string_view body) {
  InferenceRequestProfile p;
  p.Endpoint = std::string(endpoint);
  p.UpstreamPath = std::string(upstreamPath);
  p.Replayable = true;
  p.BodyBytes = static_cast<int64_t>(body.size());

  auto decoded = rawjson::parse_prefix(body);
  if (!decoded) return errs::fail(decoded.error());
  const Value& object = decoded->value;
  if (object.is_null()) return errs::fail("gateway request profile requires an object");
  if (!object.is_object()) return errs::fail(jsonx::type_error(object, "object", ""));

  const Value* stream = object.find("stream");
  p.Streaming = stream != nullptr && stream->is_bool() && stream->get_bool();
  const Value* tools = object.find("tools");
  p.NeedsTools = tools != nullptr && tools->is_array() && !tools->items().empty();
  p.NeedsStructured = structuredOutputRequested(object);
  p.NeedsReasoning = nonEmptyValue(object.find("reasoning")) || nonEmptyValue(object.find("reasoning_effort"));
  p.MinContext = std::max({integerValue(object.find("max_tokens")), integerValue(object.find("max_completion_tokens")),
                           integerValue(object.find("context_length"))});

  requestWalker walker;
  walker.walk(object, 0);
  p.NeedsVision = walker.vision;
  p.NeedsAudio = walker.audio || endpoint == "openai.audio_transcriptions";
  return p;
}

InferenceRequestProfile FromDirectGatewayObject(std::string_view endpoint, std::string_view upstreamPath,
                                                int64_t bodyBytes, const rawjson::TopLevelMembers* body) {
  InferenceRequestProfile p;
  p.Endpoint = std::string(endpoint);
  p.UpstreamPath = std::string(upstreamPath);
  p.Replayable = true;
  p.BodyBytes = std::max<int64_t>(bodyBytes, 0);
  if (body != nullptr) {
    auto it = body->find("stream");
    p.Streaming = it != body->end() && textfmt::trim_space(it->second) == "true";
  }
  return p;
}

bool Supports(const InferenceRequestProfile& profile, const domain::Model& model) {
  if (!model.Compatibility) return true;
  const domain::ModelCompatibility& c = *model.Compatibility;
  if (c.MaxContextTokens > 0 && c.MaxContextTokens < profile.MinContext) return false;
  if (profile.NeedsVision && !anyAccepted(c.Modalities, {"vision", "image", "images", "multimodal"})) return false;
  if (profile.NeedsAudio && !anyAccepted(c.Modalities, {"audio", "speech", "multimodal"})) return false;
  if (profile.NeedsTools &&
      !anyAccepted(c.Features, {"tools", "tool_use", "tool-use", "function_calling", "function-calling"})) {
    return false;
  }
  if (profile.NeedsStructured &&
      !anyAccepted(c.Features, {"structured_output", "structured-output", "json_schema", "json-schema", "json_mode",
                                "json-mode"})) {
    return false;
  }
  if (profile.NeedsReasoning && !anyAccepted(c.Features, {"reasoning", "thinking"})) return false;
  return true;
}

}  // namespace halyx::inferenceprofile
