// An Ollama model's details (the answer of POST /api/show), read for the
// model's capability names. The first byte chooses the input: even, the rest
// is the answer as the server sent it; odd, the rest is lines (the parameters
// text, then one capability a line) that become an answer the way a server
// writes one. A refused answer is the invalid-details error with its reason,
// and never one that is well formed; an accepted one is a JSON object whose capabilities are exactly the texts
// of its "capabilities" list, in order; whatever a server writes with valid
// texts is read back as written; the details read are a fixed point.
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/providermodels/providermodels.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace json = boost::json;
namespace pm = halyx::providermodels;

namespace {

// An answer as a server writes it, with the members the reader ignores around
// the two it reads.
std::string answer(const std::vector<std::string>& capabilities, const std::string& parameters) {
  json::array names;
  for (const auto& c : capabilities) names.emplace_back(c);
  json::object o;
  o["license"] = "MIT";
  o["details"] = json::object{{"format", "gguf"}, {"families", json::array{"llama"}}};
  o["capabilities"] = std::move(names);
  o["parameters"] = parameters;
  o["model_info"] = json::object{{"general.parameter_count", 8030261248}};
  return json::serialize(o);
}

void check_refused(const halyx::errs::Error& err) {
  const auto* invalid = halyx::errs::as<pm::InvalidModelList>(err);
  HALYX_FUZZ_CHECK(invalid != nullptr);
  HALYX_FUZZ_CHECK(invalid->Message == pm::invalidOllamaShowMessage);
  // The reason stays with the error for the log.
  HALYX_FUZZ_CHECK(!err.causes().empty() && !err.causes().front().message().empty());
}

// The details read from an answer describe an answer that reads back as them.
void check_fixed_point(const pm::ollamaShowResponse& shown) {
  for (const auto& c : shown.Capabilities) {
    if (!halyx::textfmt::valid_utf8(c)) return;
  }
  if (!halyx::textfmt::valid_utf8(shown.Parameters)) return;
  auto again = pm::decodeOllamaShow(answer(shown.Capabilities, shown.Parameters));
  HALYX_FUZZ_CHECK(again.has_value());
  HALYX_FUZZ_CHECK(again->Capabilities == shown.Capabilities);
  HALYX_FUZZ_CHECK(again->Parameters == shown.Parameters);
}

// An answer any JSON reader takes as an object whose capabilities are missing,
// null or a list of texts.
bool well_formed(std::string_view body) {
  if (!halyx::textfmt::valid_utf8(body)) return false;
  auto raw = halyx::rawjson::parse(body);
  if (!raw || !raw->is_object()) return false;
  for (const auto& m : raw->members()) {
    if (m.key != "capabilities" || m.value.is_null()) continue;
    if (!m.value.is_array()) return false;
    for (const auto& item : m.value.items()) {
      if (!item.is_string()) return false;
    }
  }
  return true;
}

void check_sent(std::string_view body) {
  auto shown = pm::decodeOllamaShow(body);
  if (!shown) {
    check_refused(shown.error());
    HALYX_FUZZ_CHECK(!well_formed(body));
    return;
  }
  // Only an object is accepted, and what it holds is read as the last member
  // of each name, as any JSON reader of the server's answer would.
  auto raw = halyx::rawjson::parse(body);
  HALYX_FUZZ_CHECK(raw.has_value() && raw->is_object());
  std::vector<std::string> listed;
  if (const auto* caps = raw->find("capabilities"); caps != nullptr && !caps->is_null()) {
    HALYX_FUZZ_CHECK(caps->is_array());
    for (const auto& item : caps->items()) {
      HALYX_FUZZ_CHECK(item.is_string());
      listed.push_back(item.text());
    }
  }
  HALYX_FUZZ_CHECK(shown->Capabilities == listed);
  const auto* params = raw->find("parameters");
  HALYX_FUZZ_CHECK(shown->Parameters == (params != nullptr && params->is_string() ? params->text() : std::string()));
  check_fixed_point(*shown);
}

void check_written(halyx::fuzz::Input in) {
  std::string parameters(in.line());
  if (!halyx::textfmt::valid_utf8(parameters)) parameters.clear();
  std::vector<std::string> capabilities;
  while (!in.rest.empty()) {
    std::string line(in.line());
    if (halyx::textfmt::valid_utf8(line)) capabilities.push_back(std::move(line));
  }
  auto shown = pm::decodeOllamaShow(answer(capabilities, parameters));
  HALYX_FUZZ_CHECK(shown.has_value());
  HALYX_FUZZ_CHECK(shown->Capabilities == capabilities);
  HALYX_FUZZ_CHECK(shown->Parameters == parameters);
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
