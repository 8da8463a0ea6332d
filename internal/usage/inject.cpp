#include <algorithm>

#include "internal/jsontext/jsontext.h"
#include "internal/rawjson/rawjson.h"
#include "internal/usage/extract.h"

namespace halyx::usage {

namespace {

// {"k":v,...} with keys in byte order; values compacted (their bytes and
// number texts kept, white space dropped).
std::optional<std::string> encodeSorted(const rawjson::TopLevelMembers& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    auto compact = rawjson::compact(value);
    if (!compact) return std::nullopt;
    if (!first) out.push_back(',');
    first = false;
    jsontext::append_string(out, key, false);
    out.push_back(':');
    out.append(*compact);
  }
  out.push_back('}');
  return out;
}

std::optional<rawjson::TopLevelMembers> splitObject(std::string_view text) {
  auto v = rawjson::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto members = rawjson::object_members(text);
  if (!members) return std::nullopt;
  rawjson::TopLevelMembers out;
  for (const auto& m : *members) out[m.key] = std::string(m.value.of(text));
  return out;
}

}  // namespace

IncludeUsage EnsureIncludeUsageObject(std::string_view raw, const rawjson::TopLevelMembers* parsed) {
  std::optional<rawjson::TopLevelMembers> object;
  if (parsed != nullptr) {
    object = *parsed;
  } else {
    object = splitObject(raw);
    if (!object) return IncludeUsage{std::string(raw), std::nullopt, false};
  }
  rawjson::TopLevelMembers options;
  if (auto it = object->find("stream_options"); it != object->end()) {
    auto split = splitObject(it->second);
    if (!split) return IncludeUsage{std::string(raw), std::move(object), false};
    options = std::move(*split);
    if (auto inc = options.find("include_usage"); inc != options.end()) {
      auto v = rawjson::parse(inc->second);
      if (v && v->is_bool() && v->get_bool()) return IncludeUsage{std::string(raw), std::move(object), false};
    }
  }
  options["include_usage"] = "true";
  auto encodedOptions = encodeSorted(options);
  if (!encodedOptions) return IncludeUsage{std::string(raw), std::move(object), false};
  rawjson::TopLevelMembers updated = *object;
  updated["stream_options"] = *encodedOptions;
  auto body = encodeSorted(updated);
  if (!body) return IncludeUsage{std::string(raw), std::move(object), false};
  return IncludeUsage{std::move(*body), std::move(updated), true};
}

}  // namespace halyx::usage
