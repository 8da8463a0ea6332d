#include "internal/inferenceext/request_body.h"

#include <algorithm>
#include <charconv>

#include "internal/rawjson/prefix_end.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::inferenceext {

namespace body_members {

const rawjson::MemberText* member(const gatewayBodyObject& o, std::string_view name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

const rawjson::MemberText* present(const gatewayBodyObject& o, std::string_view name) {
  const rawjson::MemberText* v = member(o, name);
  if (!v || isJSONNull(*v)) return nullptr;
  return v;
}

std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  text = rawjson::trim_space(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  size_t pos = 1;
  // Past the JSON white space at pos.
  auto skip = [&] { pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size()); };
  skip();
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    skip();
    if (pos != text.size()) return std::nullopt;
    return out;
  }
  while (true) {
    skip();
    auto rest = text.substr(pos);
    auto end = rawjson::prefix_end(rest);
    if (!end) return std::nullopt;
    out.push_back(rawjson::trim_space(rest.substr(0, *end)));
    pos += *end;
    skip();
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] != ']') return std::nullopt;
    ++pos;
    skip();
    if (pos != text.size()) return std::nullopt;
    return out;
  }
}

bool is_array(std::string_view raw) {
  auto t = rawjson::trim_space(raw);
  if (t.empty() || t.front() != '[') return false;
  return rawjson::valid(t);
}

bool is_object(std::string_view raw) {
  auto t = rawjson::trim_space(raw);
  if (t.empty() || t.front() != '{') return false;
  return rawjson::valid(t);
}

std::optional<int64_t> positive_int(std::string_view raw) {
  auto t = rawjson::trim_space(raw);
  if (!rawjson::valid_number(t)) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (ec != std::errc() || p != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace body_members

using namespace body_members;

errs::Result<gatewayBodyObject> gatewayRequestObject(std::string_view raw) {
  auto t = rawjson::trim_space(raw);
  if (t.empty() || t.front() != '{') return errs::fail(httpapi::errInvalidGatewayJSONObject);
  auto members = rawjson::object_members(t);
  if (!members) return errs::fail(httpapi::errInvalidGatewayJSONObject);
  gatewayBodyObject out;
  for (const auto& m : *members) out.insert_or_assign(m.key, std::string(m.value.of(t)));
  return out;
}

std::pair<gatewayJSONBody, errs::Error> newGatewayJSONBody(providers::Bytes raw) {
  gatewayJSONBody body;
  auto buffer = raw.shared();
  auto t = rawjson::trim_space(*buffer);
  errs::Result<gatewayBodyObject> obj = errs::fail(httpapi::errInvalidGatewayJSONObject);
  if (!t.empty() && t.front() == '{') {
    obj = rawjson::split_members(buffer, t);
    if (!obj) obj = errs::fail(httpapi::errInvalidGatewayJSONObject);
  }
  body.raw = std::move(raw);
  if (!obj) return {std::move(body), obj.error()};
  body.object = std::make_shared<const gatewayBodyObject>(std::move(*obj));
  return {std::move(body), errs::Error()};
}

std::pair<gatewayJSONBody, errs::Error> gatewayJSONBody::withRaw(const providers::Bytes& next) const {
  if (next.same_buffer(raw) || (next.size() == raw.size() && next.view() == raw.view())) {
    return {*this, object ? errs::Error() : httpapi::errInvalidGatewayJSONObject};
  }
  return newGatewayJSONBody(next);
}

errs::Result<gatewayBodyObject> guardedGatewayRequestObject(std::string_view raw) {
  auto t = rawjson::trim_space(raw);
  if (t.empty() || t.front() != '{' || !rawjson::valid(t)) return errs::fail(httpapi::errInvalidGatewayJSONObject);
  auto members = rawjson::object_members(t);
  if (!members) return errs::fail(httpapi::errInvalidGatewayJSONObject);
  gatewayBodyObject out;
  for (const auto& m : *members) {
    if (!out.emplace(m.key, std::string(m.value.of(t))).second) return errs::fail(errGatewayDuplicateField);
  }
  return out;
}

bool isJSONNull(std::string_view raw) { return rawjson::trim_space(raw) == "null"; }

optionalBool optionalBooleanField(const gatewayBodyObject& object, std::string_view name) {
  optionalBool out;
  const rawjson::MemberText* v = member(object, name);
  if (!v || isJSONNull(*v)) return out;
  out.present = true;
  auto t = rawjson::trim_space(*v);
  if (t == "true") {
    out.value = true;
  } else if (t != "false") {
    out.valid = false;
  }
  return out;
}

int64_t gatewayRequestedOutputTokens(const gatewayBodyObject& object, std::string_view endpoint,
                                     std::string_view upstreamPath) {
  if (upstreamPath == "/responses/input_tokens" || upstreamPath == "/messages/count_tokens") return 0;
  auto read = [&](std::string_view name) -> int64_t {
    const rawjson::MemberText* v = present(object, name);
    if (!v) return 0;
    return positive_int(*v).value_or(0);
  };
  if (endpoint == "openai.responses") return read("max_output_tokens");
  if (endpoint == "anthropic.messages") return read("max_tokens");
  if (endpoint == "openai.chat_completions") return std::max(read("max_tokens"), read("max_completion_tokens"));
  return 0;
}

inferenceprofile::InferenceRequestProfile gatewayInferenceProfile(bool pool, std::string_view endpoint,
                                                                  std::string_view upstreamPath, std::string_view raw,
                                                                  const gatewayJSONBody& body,
                                                                  const errs::Error& bodyErr) {
  inferenceprofile::InferenceRequestProfile profile;
  if (pool || bodyErr || !body.object) {
    auto full = inferenceprofile::FromJSON(endpoint, upstreamPath, raw);
    if (full) {
      profile = std::move(*full);
    } else {
      profile.Endpoint = std::string(endpoint);
      profile.UpstreamPath = std::string(upstreamPath);
      profile.BodyBytes = static_cast<int64_t>(raw.size());
    }
  } else {
    profile = inferenceprofile::FromDirectGatewayObject(endpoint, upstreamPath, static_cast<int64_t>(raw.size()),
                                                        body.object.get());
  }
  if (!bodyErr && body.object) {
    profile.RequestedOutputTokens = gatewayRequestedOutputTokens(*body.object, endpoint, upstreamPath);
  }
  return profile;
}

}  // namespace halyx::inferenceext
