// Conversion between the Anthropic and OpenAI shapes: an Anthropic event
// stream read as chat completion chunks, a plain messages answer, and a chat
// request turned into a messages request. Every data line written is JSON (or
// the closing "[DONE]"), a finished stream closes exactly once, and the
// result does not depend on how the source's reads were cut.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/providers/anthropic_convert.h"
#include "internal/rawjson/rawjson.h"

namespace providers = halyx::providers;

namespace {

struct Converted {
  std::string out;
  bool ok = false;
};

Converted convert(std::string_view sse, size_t piece, const providers::anthropicOpenAIChatBridge& bridge) {
  size_t pos = 0;
  providers::StreamReader source = [&](char* buf, size_t n) -> halyx::errs::Result<size_t> {
    size_t k = std::min({n, piece, sse.size() - pos});
    std::memcpy(buf, sse.data() + pos, k);
    pos += k;
    return k;
  };
  Converted c;
  auto st = providers::convertAnthropicStreamToOpenAIChat(
      source,
      [&](std::string_view d) -> halyx::errs::Status {
        c.out.append(d);
        return {};
      },
      bridge);
  c.ok = st.has_value();
  return c;
}

// Every event written is one "data: " line holding JSON or "[DONE]".
void check_events(std::string_view out, bool finished) {
  size_t done = 0;
  while (!out.empty()) {
    auto end = out.find("\n\n");
    HALYX_FUZZ_CHECK(end != std::string_view::npos);
    auto event = out.substr(0, end);
    out.remove_prefix(end + 2);
    HALYX_FUZZ_CHECK(event.starts_with("data: "));
    auto payload = event.substr(6);
    HALYX_FUZZ_CHECK(payload.find('\n') == std::string_view::npos);
    if (payload == "[DONE]") {
      ++done;
      continue;
    }
    HALYX_FUZZ_CHECK(done == 0);
    HALYX_FUZZ_CHECK(halyx::rawjson::valid(payload));
  }
  HALYX_FUZZ_CHECK(done == (finished ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t knobs = in.take();
  const std::string_view text = in.rest;
  providers::anthropicOpenAIChatBridge bridge{
      .stream = true, .includeUsage = (knobs & 1) != 0, .requestID = "req-1", .model = "m", .created = 7};

  auto whole = convert(text, text.size() + 1, bridge);
  auto cut = convert(text, (knobs >> 1) % 16 + 1, bridge);
  HALYX_FUZZ_CHECK(whole.ok == cut.ok && whole.out == cut.out);
  check_events(whole.out, whole.ok);

  bridge.stream = false;
  auto answer = providers::anthropicMessageResponseToOpenAIChat(text, bridge);
  if (answer) HALYX_FUZZ_CHECK(halyx::rawjson::valid(*answer));

  auto request = providers::anthropicMessagesBodyFromOpenAIChat(text, (knobs & 2) ? "cache-key" : "", 1700000000);
  if (request) {
    auto body = halyx::rawjson::parse(request->body);
    HALYX_FUZZ_CHECK(body.has_value() && body->is_object());
  }
  return 0;
}
