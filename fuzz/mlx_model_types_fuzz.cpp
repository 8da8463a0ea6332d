// The MLX server's status list (GET /v1/models/status), read as model id to
// model type for marking a listing's decision models. The first byte chooses
// the input: even, the rest is the answer as the server sent it; odd, the rest
// is lines "<id>\t<type>" that become an answer the way the server writes
// one. A refused answer is an error with its reason, never part of a list,
// and never one that is well formed; an accepted one is an object with a "models" list, every id and type is
// trimmed, every entry with a text id is in the map, no key comes from
// anywhere else; whatever the server writes with valid texts is read with
// the last entry of an id winning; the map read is a fixed point.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/providermodels/providermodels.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace json = boost::json;
namespace pm = halyx::providermodels;
namespace textfmt = halyx::textfmt;

namespace {

using Types = std::map<std::string, std::string>;

// An answer as the server writes it: each model with its load state beside
// the id and type that are read.
std::string answer(const std::vector<std::pair<std::string, std::string>>& entries) {
  json::array models;
  for (const auto& [id, type] : entries) {
    models.emplace_back(json::object{{"id", id}, {"loaded", false}, {"is_loading", false}, {"model_type", type}});
  }
  return json::serialize(json::object{{"models", std::move(models)}, {"object", "list"}});
}

bool trimmed(std::string_view s) { return textfmt::trim_space(s) == s; }

// The map read from an answer describes an answer that reads back as it.
void check_fixed_point(const Types& types) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [id, type] : types) {
    if (!textfmt::valid_utf8(id) || !textfmt::valid_utf8(type)) return;
    entries.emplace_back(id, type);
  }
  auto again = pm::decodeMLXModelTypes(answer(entries));
  HALYX_FUZZ_CHECK(again.has_value());
  HALYX_FUZZ_CHECK(*again == types);
}

// An object whose every "models" member is a list of objects with text ids
// and types, or none at all.
bool well_formed(std::string_view body) {
  auto raw = halyx::rawjson::parse(body);
  if (!raw || !raw->is_object()) return false;
  bool listed = false;
  for (const auto& m : raw->members()) {
    if (m.key != "models") continue;
    if (!m.value.is_array()) return false;
    listed = true;
    for (const auto& item : m.value.items()) {
      if (!item.is_object()) return false;
      for (const auto& f : item.members()) {
        if ((f.key == "id" || f.key == "model_type") && !f.value.is_string()) return false;
      }
    }
  }
  return listed;
}

void check_sent(std::string_view body) {
  auto types = pm::decodeMLXModelTypes(body);
  if (!types) {
    HALYX_FUZZ_CHECK(!types.error().message().empty());
    HALYX_FUZZ_CHECK(!well_formed(body));
    return;
  }
  auto raw = halyx::rawjson::parse(body);
  HALYX_FUZZ_CHECK(raw.has_value() && raw->is_object());
  const auto* models = raw->find("models");
  HALYX_FUZZ_CHECK(models != nullptr && models->is_array());
  HALYX_FUZZ_CHECK(types->size() <= models->items().size());
  // Every key is "" (an entry without id) or the trimmed id of an entry.
  std::map<std::string, bool> ids{{"", true}};
  for (const auto& item : models->items()) {
    HALYX_FUZZ_CHECK(item.is_null() || item.is_object());
    bool all_text = true;
    for (const auto& m : item.members()) {
      if (m.key == "id" && m.value.is_string()) {
        ids[textfmt::trimmed(m.value.text())] = true;
      } else if (m.key == "id") {
        all_text = false;
      }
    }
    const auto* id = item.find("id");
    if (id != nullptr && all_text) HALYX_FUZZ_CHECK(types->contains(textfmt::trimmed(id->text())));
  }
  for (const auto& [id, type] : *types) {
    HALYX_FUZZ_CHECK(trimmed(id) && trimmed(type));
    HALYX_FUZZ_CHECK(ids.contains(id));
  }
  check_fixed_point(*types);
}

void check_written(halyx::fuzz::Input in) {
  std::vector<std::pair<std::string, std::string>> entries;
  Types want;
  while (!in.rest.empty()) {
    std::string_view line = in.line();
    auto tab = line.find('\t');
    std::string id(line.substr(0, tab));
    std::string type(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    if (!textfmt::valid_utf8(id) || !textfmt::valid_utf8(type)) continue;
    want[textfmt::trimmed(id)] = textfmt::trimmed(type);
    entries.emplace_back(std::move(id), std::move(type));
  }
  auto types = pm::decodeMLXModelTypes(answer(entries));
  HALYX_FUZZ_CHECK(types.has_value());
  HALYX_FUZZ_CHECK(*types == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  if (mode % 2 == 0) {
    check_sent(in.rest);
  } else {
    check_written(in);
  }
  return 0;
}
