// The provider layer's JSON: the reader of request and answer bodies (numbers
// keep their text), the one encoder (compact, keys in ascending order, <, >
// and & escaped) and small typed readers of decoded values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::providers {

using JSON = rawjson::Value;

// The first JSON value of raw, which must be an object; text after it is not
// looked at. Members repeated in an object keep only their last value, as a
// decoder into a map would.
errs::Result<JSON> decodeProviderJSONObject(std::string_view raw);

// One value read as ordinary JSON: exactly one value, repeated members
// collapsed to the last one.
errs::Result<JSON> decode_provider_json_value(std::string_view raw);

// Compact JSON, object members in ascending key order, numbers as their text,
// <, > and & written as \u003c, \u003e and \u0026.
std::string encodeProviderJSON(const JSON& v);
void encode_provider_json_to(std::string& out, const JSON& v);

// A member of an object, or null when v is absent, not an object or lacks it.
const JSON* member(const JSON* v, std::string_view key);
inline const JSON* member(const JSON& v, std::string_view key) { return member(&v, key); }
// A member that is present and not null.
const JSON* present(const JSON& obj, std::string_view key);

// The string when v is a string, else "".
std::string stringValue(const JSON* v);
// v when it is an object, else null.
const JSON* objectValue(const JSON* v);
// The boolean when v is a boolean, else false.
bool boolValue(const JSON* v);
// A whole number written without fraction or exponent and in range.
std::optional<int64_t> int64Value(const JSON* v);

// Object construction helpers.
JSON json_string(std::string_view s);
JSON json_object(std::initializer_list<std::pair<std::string_view, JSON>> members);

}  // namespace halyx::providers
