// The event-stream reader of the reasoning filter: events split at blank
// lines, each rewritten by a transform, events too large to hold passed on as
// received. With a transform that keeps every event as it is the stream comes
// out byte for byte as it went in; with the real filters the output does not
// depend on how the source's reads were cut. The whole-body filters keep
// JSON valid.
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/piece_body.h"
#include "internal/inferenceext/reasoning_filter.h"
#include "internal/rawjson/rawjson.h"

namespace inferenceext = halyx::inferenceext;

namespace {

std::string filter(const std::string& text, size_t piece, size_t read_size, size_t max_event,
                   inferenceext::sseEventTransform transform) {
  inferenceext::sseFilterBody body(std::make_shared<halyx::fuzz::PieceBody>(text, piece), std::move(transform),
                                   max_event);
  std::string out;
  std::string buf(read_size, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    HALYX_FUZZ_CHECK(n.has_value());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // The filter never makes up bytes: the output stays within a bound of
    // the input (re-encoding may escape a few characters).
    HALYX_FUZZ_CHECK(out.size() <= 8 * text.size() + 64);
  }
  return out;
}

std::pair<std::string, bool> keep(std::string_view event) { return {std::string(event), true}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t knobs = in.take();
  const std::string text(in.rest);
  const size_t piece = knobs % 13 + 1;
  const size_t read_size = (knobs >> 4) % 7 + 1;
  const size_t max_event = (knobs & 0x80) ? 48 : inferenceext::sseFilterMaxEventBytes;

  // An event's final line ending is written as a line feed: only streams
  // without carriage returns come out unchanged.
  auto same = filter(text, piece, read_size, max_event, keep);
  if (text.find('\r') == std::string::npos) HALYX_FUZZ_CHECK(same == text);

  auto openai_whole = filter(text, text.size() + 1, 4096, max_event, inferenceext::filterOpenAIChatReasoningEvent);
  auto openai_cut = filter(text, piece, read_size, max_event, inferenceext::filterOpenAIChatReasoningEvent);
  HALYX_FUZZ_CHECK(openai_whole == openai_cut);

  auto transform_of = [](std::shared_ptr<inferenceext::anthropicReasoningEventFilter> f) {
    return [f](std::string_view e) { return f->transform(e); };
  };
  auto anthropic_whole = filter(text, text.size() + 1, 4096, max_event,
                                transform_of(inferenceext::newAnthropicReasoningEventFilter()));
  auto anthropic_cut =
      filter(text, piece, read_size, max_event, transform_of(inferenceext::newAnthropicReasoningEventFilter()));
  HALYX_FUZZ_CHECK(anthropic_whole == anthropic_cut);

  for (auto f : {inferenceext::filterOpenAIChatReasoningJSON, inferenceext::filterAnthropicReasoningJSON}) {
    auto [out, removed] = f(text);
    if (removed) {
      HALYX_FUZZ_CHECK(halyx::rawjson::valid(out));
    } else {
      HALYX_FUZZ_CHECK(out == text);
    }
  }
  return 0;
}
