#include "internal/providers/json_body.h"

#include <vector>

#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

const char kExpectedObject[] = "decode provider request body: expected JSON object";

}  // namespace

errs::Result<JSON> decodeProviderJSONObject(std::string_view raw) {
  auto parsed = rawjson::parse_prefix(raw);
  if (!parsed || !parsed->value.is_object()) return errs::fail(kExpectedObject);
  JSON v = std::move(parsed->value);
  rawjson::collapse_duplicate_members(v);
  return v;
}

errs::Result<JSON> decode_provider_json_value(std::string_view raw) {
  auto parsed = rawjson::parse(raw);
  if (!parsed) return errs::fail(parsed.error());
  rawjson::collapse_duplicate_members(*parsed);
  return std::move(*parsed);
}

std::string encodeProviderJSON(const JSON& v) {
  return rawjson::write(v, rawjson::WriteOptions{.escape_html = true, .sort_keys = true});
}

void encode_provider_json_to(std::string& out, const JSON& v) {
  rawjson::write(out, v, rawjson::WriteOptions{.escape_html = true, .sort_keys = true});
}

const JSON* member(const JSON* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->find(key);
}

const JSON* present(const JSON& obj, std::string_view key) {
  const JSON* v = member(&obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string stringValue(const JSON* v) { return v && v->is_string() ? v->text() : std::string(); }

const JSON* objectValue(const JSON* v) { return v && v->is_object() ? v : nullptr; }

bool boolValue(const JSON* v) { return v && v->is_bool() && v->get_bool(); }

std::optional<int64_t> int64Value(const JSON* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_int64();
}

JSON json_string(std::string_view s) { return JSON::string(std::string(s)); }

JSON json_object(std::initializer_list<std::pair<std::string_view, JSON>> members) {
  JSON o = JSON::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}

}  // namespace halyx::providers
