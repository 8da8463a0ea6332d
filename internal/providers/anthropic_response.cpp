// Anthropic messages answers → OpenAI chat completions and chunk streams.
#include <string>
#include <utility>

#include "internal/providers/anthropic_convert.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

JSON response_array(std::vector<JSON> items) {
  JSON a = JSON::array();
  a.items() = std::move(items);
  return a;
}

JSON content_choice(JSON delta) {
  return json_object({{"index", JSON::number(int64_t{0})}, {"delta", std::move(delta)}, {"finish_reason", JSON::null()}});
}

errs::Status write_delta(const StreamWriter& dst, const openAIChatStreamState& state, JSON delta) {
  return writeOpenAIChatStreamChunk(dst, state, response_array({content_choice(std::move(delta))}), nullptr);
}

}  // namespace

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!textfmt::is_blank(v)) return std::string(v);
  return {};
}

std::string openAIFinishReasonFromAnthropic(std::string_view reason) {
  std::string r(textfmt::trim_space(reason));
  if (r == "end_turn" || r == "stop_sequence") return "stop";
  if (r == "max_tokens") return "length";
  if (r == "tool_use") return "tool_calls";
  return r;
}

std::string anthropicMessageText(const JSON* content) {
  std::string out;
  if (!content || !content->is_array()) return out;
  for (const JSON& block : content->items()) {
    if (!block.is_object() || stringValue(member(block, "type")) != "text") continue;
    out += stringValue(member(block, "text"));
  }
  return out;
}

std::string anthropicMessageReasoningContent(const JSON* content) {
  std::string out;
  if (!content || !content->is_array()) return out;
  for (const JSON& block : content->items()) {
    if (!block.is_object() || stringValue(member(block, "type")) != "thinking") continue;
    out += stringValue(member(block, "thinking"));
  }
  return out;
}

std::vector<JSON> openAIToolCallsFromAnthropicContent(const JSON* content) {
  std::vector<JSON> calls;
  if (!content || !content->is_array()) return calls;
  int64_t index = 0;
  for (const JSON& block : content->items()) {
    int64_t position = index++;
    if (!block.is_object() || stringValue(member(block, "type")) != "tool_use") continue;
    const JSON* input = member(block, "input");
    std::string arguments = input ? encodeProviderJSON(*input) : std::string("null");
    calls.push_back(json_object({{"index", JSON::number(position)},
                                 {"id", json_string(stringValue(member(block, "id")))},
                                 {"type", json_string("function")},
                                 {"function", json_object({{"name", json_string(stringValue(member(block, "name")))},
                                                           {"arguments", JSON::string(std::move(arguments))}})}}));
  }
  return calls;
}

JSON openAIUsage(int64_t input, int64_t output, int64_t cacheRead, int64_t cacheWrite) {
  int64_t prompt = input + cacheRead + cacheWrite;
  JSON usage = json_object({{"prompt_tokens", JSON::number(prompt)},
                            {"completion_tokens", JSON::number(output)},
                            {"total_tokens", JSON::number(prompt + output)}});
  if (cacheRead > 0 || cacheWrite > 0) {
    JSON details = json_object({{"cached_tokens", JSON::number(cacheRead)}});
    if (cacheWrite > 0) details.set("cache_write_tokens", JSON::number(cacheWrite));
    usage.set("prompt_tokens_details", std::move(details));
  }
  return usage;
}

JSON openAIUsageFromAnthropicUsage(const JSON& usage) {
  auto count = [&](std::string_view key) { return int64Value(member(usage, key)).value_or(0); };
  return openAIUsage(count("input_tokens"), count("output_tokens"), count("cache_read_input_tokens"),
                     count("cache_creation_input_tokens"));
}

errs::Result<std::string> anthropicMessageResponseToOpenAIChat(std::string_view raw,
                                                               const anthropicOpenAIChatBridge& bridge) {
  auto decoded = decodeProviderJSONObject(raw);
  if (!decoded) return errs::fail(decoded.error());
  const JSON& answer = *decoded;
  const JSON* content = member(answer, "content");

  JSON message = JSON::object();
  message.set("role", json_string("assistant"));
  std::string text = anthropicMessageText(content);
  auto calls = openAIToolCallsFromAnthropicContent(content);
  if (!calls.empty() && text.empty())
    message.set("content", JSON::null());
  else
    message.set("content", JSON::string(std::move(text)));
  if (std::string reasoning = anthropicMessageReasoningContent(content); !reasoning.empty())
    message.set("reasoning_content", JSON::string(std::move(reasoning)));
  if (!calls.empty()) message.set("tool_calls", response_array(std::move(calls)));

  JSON choice = json_object({{"index", JSON::number(int64_t{0})},
                             {"message", std::move(message)},
                             {"finish_reason", JSON::string(openAIFinishReasonFromAnthropic(
                                                   stringValue(member(answer, "stop_reason"))))}});
  JSON out = json_object({{"id", JSON::string(firstNonEmptyString(
                                     {stringValue(member(answer, "id")), bridge.requestID, "chatcmpl_anthropic"}))},
                          {"object", json_string("chat.completion")},
                          {"created", JSON::number(bridge.created)},
                          {"model", JSON::string(firstNonEmptyString({stringValue(member(answer, "model")), bridge.model}))},
                          {"choices", response_array({std::move(choice)})}});
  if (const JSON* usage = objectValue(member(answer, "usage"))) out.set("usage", openAIUsageFromAnthropicUsage(*usage));
  return encodeProviderJSON(out);
}

// ---- streams

openAIChatStreamState new_openai_chat_stream_state(const anthropicOpenAIChatBridge& bridge) {
  openAIChatStreamState state;
  state.id = firstNonEmptyString({bridge.requestID, "chatcmpl_anthropic"});
  state.model = bridge.model;
  state.created = bridge.created;
  state.requestID = bridge.requestID;
  state.includeUsage = bridge.includeUsage;
  return state;
}

errs::Status writeOpenAIChatSSEData(const StreamWriter& destination, const JSON& value) {
  std::string event = "data: ";
  encode_provider_json_to(event, value);
  event += "\n\n";
  return destination(event);
}

errs::Status writeOpenAIChatStreamDone(const StreamWriter& destination) { return destination("data: [DONE]\n\n"); }

errs::Status writeOpenAIChatStreamChunk(const StreamWriter& destination, const openAIChatStreamState& state,
                                        JSON choices, const JSON* usage) {
  JSON chunk = json_object({{"id", JSON::string(state.id)},
                            {"object", json_string("chat.completion.chunk")},
                            {"created", JSON::number(state.created)},
                            {"model", JSON::string(state.model)},
                            {"choices", std::move(choices)}});
  if (usage) chunk.set("usage", *usage);
  return writeOpenAIChatSSEData(destination, chunk);
}

errs::Status writeOpenAIChatStreamFinish(const StreamWriter& destination, openAIChatStreamState& state) {
  if (state.finished) return {};
  state.finished = true;
  std::string reason = state.finishReason.empty() ? "stop" : state.finishReason;
  JSON choice = json_object({{"index", JSON::number(int64_t{0})},
                             {"delta", JSON::object()},
                             {"finish_reason", JSON::string(std::move(reason))}});
  if (auto st = writeOpenAIChatStreamChunk(destination, state, response_array({std::move(choice)}), nullptr); !st) return st;
  if (state.includeUsage && (state.hasPromptTokens || state.hasOutputTokens)) {
    JSON usage = openAIUsage(state.promptTokens, state.completionTokens, state.cacheReadTokens, state.cacheWriteTokens);
    return writeOpenAIChatStreamChunk(destination, state, JSON::array(), &usage);
  }
  return {};
}

void observeAnthropicStreamUsage(openAIChatStreamState& state, const JSON& usage, bool includeOutput) {
  if (auto v = int64Value(member(usage, "input_tokens"))) {
    state.promptTokens = *v;
    state.hasPromptTokens = true;
  }
  if (includeOutput) {
    if (auto v = int64Value(member(usage, "output_tokens"))) {
      state.completionTokens = *v;
      state.hasOutputTokens = true;
    }
  }
  if (auto v = int64Value(member(usage, "cache_read_input_tokens"))) state.cacheReadTokens = *v;
  if (auto v = int64Value(member(usage, "cache_creation_input_tokens"))) state.cacheWriteTokens = *v;
}

errs::Status handleAnthropicStreamPayload(const StreamWriter& destination, openAIChatStreamState& state,
                                          std::string_view payload) {
  auto decoded = decodeProviderJSONObject(payload);
  if (!decoded) return {};
  const JSON& event = *decoded;
  std::string type = stringValue(member(event, "type"));
  int64_t index = int64Value(member(event, "index")).value_or(0);

  if (type == "message_start") {
    const JSON* message = member(event, "message");
    if (std::string id = stringValue(member(message, "id")); !textfmt::is_blank(id)) state.id = id;
    if (std::string model = stringValue(member(message, "model")); !textfmt::is_blank(model)) state.model = model;
    if (const JSON* usage = objectValue(member(message, "usage"))) observeAnthropicStreamUsage(state, *usage, false);
    return write_delta(destination, state, json_object({{"role", json_string("assistant")}}));
  }
  if (type == "content_block_start") {
    const JSON* block = member(event, "content_block");
    std::string kind = stringValue(member(block, "type"));
    if (kind == "thinking") {
      std::string thinking = stringValue(member(block, "thinking"));
      if (thinking.empty()) return {};
      return write_delta(destination, state, json_object({{"reasoning_content", JSON::string(std::move(thinking))}}));
    }
    if (kind == "tool_use") {
      JSON call = json_object({{"index", JSON::number(index)},
                               {"id", json_string(stringValue(member(block, "id")))},
                               {"type", json_string("function")},
                               {"function", json_object({{"name", json_string(stringValue(member(block, "name")))},
                                                         {"arguments", json_string("")}})}});
      return write_delta(destination, state, json_object({{"tool_calls", response_array({std::move(call)})}}));
    }
    return {};
  }
  if (type == "content_block_delta") {
    const JSON* delta = member(event, "delta");
    std::string kind = stringValue(member(delta, "type"));
    if (kind == "text_delta") {
      std::string text = stringValue(member(delta, "text"));
      if (text.empty()) return {};
      return write_delta(destination, state, json_object({{"content", JSON::string(std::move(text))}}));
    }
    if (kind == "thinking_delta") {
      std::string thinking = stringValue(member(delta, "thinking"));
      if (thinking.empty()) return {};
      return write_delta(destination, state, json_object({{"reasoning_content", JSON::string(std::move(thinking))}}));
    }
    if (kind == "input_json_delta") {
      std::string partial = stringValue(member(delta, "partial_json"));
      if (partial.empty()) return {};
      JSON call = json_object(
          {{"index", JSON::number(index)}, {"function", json_object({{"arguments", JSON::string(std::move(partial))}})}});
      return write_delta(destination, state, json_object({{"tool_calls", response_array({std::move(call)})}}));
    }
    return {};
  }
  if (type == "message_delta") {
    std::string reason = openAIFinishReasonFromAnthropic(stringValue(member(member(event, "delta"), "stop_reason")));
    if (!reason.empty()) state.finishReason = std::move(reason);
    if (const JSON* usage = objectValue(member(event, "usage"))) observeAnthropicStreamUsage(state, *usage, true);
    return {};
  }
  if (type == "message_stop") return writeOpenAIChatStreamFinish(destination, state);
  if (type == "error") {
    const JSON* error = member(event, "error");
    return writeOpenAIChatSSEData(destination, json_object({{"error", error ? *error : JSON::null()}}));
  }
  return {};
}

namespace {

// Splits a byte stream into lines ("\n"-separated, a "\r" before it dropped),
// holding at most the line limit.
class LineReader {
 public:
  explicit LineReader(const StreamReader& source) : source_(source) { buf_.reserve(kAnthropicStreamLineStart); }

  // The next line; nullopt at the end of the stream.
  errs::Result<std::optional<std::string_view>> next() {
    while (true) {
      if (auto nl = buf_.find('\n', scan_); nl != std::string::npos) {
        if (nl - start_ > kAnthropicStreamLineMax) return errs::fail(ErrStreamLineTooLong);
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ > kAnthropicStreamLineMax) return errs::fail(ErrStreamLineTooLong);
      if (eof_) {
        if (start_ == buf_.size()) return std::optional<std::string_view>();
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      size_t old = buf_.size();
      size_t want = std::max<size_t>(kAnthropicStreamLineStart / 2, buf_.capacity() - old);
      buf_.resize(old + want);
      auto n = source_(buf_.data() + old, want);
      if (!n) {
        buf_.resize(old);
        return errs::fail(n.error());
      }
      buf_.resize(old + *n);
      if (*n == 0) eof_ = true;
    }
  }

 private:
  const StreamReader& source_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // bytes before this hold no line feed
  bool eof_ = false;
};

}  // namespace

struct AnthropicChatStreamConverter::Impl {
  Impl(StreamReader source, const anthropicOpenAIChatBridge& bridge)
      : source(std::move(source)), state(new_openai_chat_stream_state(bridge)), lines(this->source) {}
  StreamReader source;
  openAIChatStreamState state;
  LineReader lines;
  std::string pending;
  bool done = false;
};

AnthropicChatStreamConverter::AnthropicChatStreamConverter(StreamReader source,
                                                           const anthropicOpenAIChatBridge& bridge)
    : impl_(std::make_unique<Impl>(std::move(source), bridge)) {}

AnthropicChatStreamConverter::~AnthropicChatStreamConverter() = default;

errs::Result<bool> AnthropicChatStreamConverter::step(const StreamWriter& destination) {
  Impl& s = *impl_;
  if (s.done) return false;
  auto dispatch = [&]() -> errs::Status {
    std::string data(textfmt::trim_space(s.pending));
    s.pending.clear();
    if (data.empty() || data == "[DONE]") return {};
    return handleAnthropicStreamPayload(destination, s.state, data);
  };
  auto line = s.lines.next();
  if (!line) return errs::fail(line.error());
  if (*line) {
    std::string_view text = **line;
    if (text.starts_with("data:")) {
      if (!s.pending.empty()) s.pending.push_back('\n');
      s.pending += textfmt::trim_space(text.substr(5));
    } else if (text.empty()) {
      if (auto st = dispatch(); !st) return errs::fail(st.error());
    }
    return true;
  }
  s.done = true;
  if (auto st = dispatch(); !st) return errs::fail(st.error());
  if (auto st = writeOpenAIChatStreamFinish(destination, s.state); !st) return errs::fail(st.error());
  if (auto st = writeOpenAIChatStreamDone(destination); !st) return errs::fail(st.error());
  return false;
}

errs::Status convertAnthropicStreamToOpenAIChat(const StreamReader& source, const StreamWriter& destination,
                                                const anthropicOpenAIChatBridge& bridge) {
  AnthropicChatStreamConverter converter(source, bridge);
  while (true) {
    auto more = converter.step(destination);
    if (!more) return errs::fail(more.error());
    if (!*more) return {};
  }
}

}  // namespace halyx::providers
