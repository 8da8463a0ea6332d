// The strict intake of inference request bodies: the HTTP API's reader (one
// JSON object, members read in place), the road's body split and the guard
// steps' reader that refuses repeated members, and the request profile read
// from the same bytes. They must agree with each other and with the tree.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceext/request_body.h"
#include "internal/rawjson/rawjson.h"

namespace rawjson = halyx::rawjson;
namespace httpapi = halyx::httpapi;
namespace inferenceext = halyx::inferenceext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(halyx::fuzz::bytes(data, size));
  auto tree = rawjson::parse(text);
  // The intake trims only space, tab, CR and LF: other bytes around a value
  // make it invalid, as they do for the tree.
  const bool is_object = tree && tree->is_object();

  halyx::http::RecordingWriter w;
  auto req = halyx::http::RequestBuilder("POST", "/v1/chat/completions").body(text).build();
  auto body = httpapi::readGatewayJSONBody(w, req);
  HALYX_FUZZ_CHECK(body.has_value() == is_object);
  if (!body) {
    HALYX_FUZZ_CHECK(halyx::errs::is(body.error(), tree ? httpapi::errInvalidGatewayJSONObject
                                                        : httpapi::errInvalidGatewayJSON));
  } else {
    HALYX_FUZZ_CHECK(*body->bytes == rawjson::trim_space(text));
    for (const auto& [key, raw] : body->fields) {
      // Every member is a view into the body and holds the last value of its key.
      HALYX_FUZZ_CHECK(raw.data() >= body->bytes->data() &&
                       raw.data() + raw.size() <= body->bytes->data() + body->bytes->size());
      auto value = rawjson::parse(raw.view());
      const rawjson::Value* last = tree->find(key);
      HALYX_FUZZ_CHECK(value.has_value() && last != nullptr && *value == *last);
    }
  }

  auto [split, split_err] = inferenceext::newGatewayJSONBody(halyx::providers::Bytes(text));
  HALYX_FUZZ_CHECK(split.raw.view() == text);
  HALYX_FUZZ_CHECK((split.object != nullptr) == !split_err);
  if (is_object) {
    HALYX_FUZZ_CHECK(split.object != nullptr && split.object->size() == body->fields.size());
    for (const auto& [key, raw] : *split.object) HALYX_FUZZ_CHECK(body->fields.at(key) == raw.view());
  }
  auto [same, same_err] = split.withRaw(split.raw);
  HALYX_FUZZ_CHECK(same.object == split.object && !same_err == !split_err);

  auto copied = inferenceext::gatewayRequestObject(text);
  if (copied) HALYX_FUZZ_CHECK(split.object != nullptr && copied->size() == split.object->size());

  auto guarded = inferenceext::guardedGatewayRequestObject(text);
  if (guarded) {
    // Only a valid object without repeated members passes the guard.
    HALYX_FUZZ_CHECK(is_object && guarded->size() == tree->members().size());
    for (const auto& [key, raw] : *guarded) HALYX_FUZZ_CHECK(body->fields.at(key) == raw.view());
  } else if (is_object) {
    HALYX_FUZZ_CHECK(halyx::errs::is(guarded.error(), inferenceext::errGatewayDuplicateField));
    HALYX_FUZZ_CHECK(body->fields.size() < tree->members().size());
  }

  auto single = httpapi::detail::single_json_value(text);
  if (tree) HALYX_FUZZ_CHECK(single.has_value() && *single == *tree);

  for (const char* endpoint : {"openai.chat_completions", "anthropic.messages", "openai.responses"}) {
    for (bool pool : {false, true}) {
      auto profile = inferenceext::gatewayInferenceProfile(pool, endpoint, "/chat/completions", text, split, split_err);
      HALYX_FUZZ_CHECK(profile.RequestedOutputTokens >= 0);
    }
  }
  return 0;
}
