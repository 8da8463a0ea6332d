#include "internal/streamoutput/detector.h"

#include <algorithm>

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::streamoutput {

namespace {

using rawjson::Value;

// The member when it is a string of at least one byte.
bool nonEmptyString(const Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() && !v->text().empty();
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return object.find(key);
}

const Value* objectMember(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const std::vector<Value>* arrayMember(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_array() ? &v->items() : nullptr;
}

bool anyNameArgumentsInput(const Value* v) {
  return v != nullptr && (nonEmptyString(*v, "name") || nonEmptyString(*v, "arguments") || nonEmptyString(*v, "input"));
}

bool messageOutput(const Value& v);

bool contentOutput(const Value& v) {
  if (!v.is_object()) return false;
  const Value* type = v.find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& t = type->text();
  if (t == "text" || t == "output_text" || t == "reasoning_text" || t == "summary_text") {
    return nonEmptyString(v, "text");
  }
  if (t == "thinking") return nonEmptyString(v, "thinking");
  if (t == "refusal") return nonEmptyString(v, "refusal");
  if (t == "tool_use" || t == "server_tool_use" || t == "function_call" || t == "custom_tool_call") {
    return anyNameArgumentsInput(&v);
  }
  if (t == "message") return messageOutput(v);
  return false;
}

bool messageOutput(const Value& v) {
  if (!v.is_object()) return false;
  for (std::string_view key : {"content", "thinking", "reasoning", "reasoning_content"}) {
    if (nonEmptyString(v, key)) return true;
  }
  if (nonEmptyString(v, "refusal")) return true;
  if (const auto* content = arrayMember(v, "content")) {
    if (std::any_of(content->begin(), content->end(), contentOutput)) return true;
  }
  if (const auto* details = arrayMember(v, "reasoning_details")) {
    for (const Value& d : *details) {
      if (nonEmptyString(d, "text") || nonEmptyString(d, "summary")) return true;
    }
  }
  if (const auto* calls = arrayMember(v, "tool_calls")) {
    for (const Value& call : *calls) {
      if (!call.is_object()) continue;
      if (anyNameArgumentsInput(objectMember(call, "function")) || anyNameArgumentsInput(objectMember(call, "custom"))) {
        return true;
      }
    }
  }
  if (anyNameArgumentsInput(objectMember(v, "function_call"))) return true;
  if (const Value* audio = objectMember(v, "audio")) {
    if (nonEmptyString(*audio, "data") || nonEmptyString(*audio, "transcript")) return true;
  }
  return false;
}

std::string_view payloadKind(const Value& object, std::string_view eventName) {
  const Value* type = member(object, "type");
  if (type != nullptr && type->is_string() && !type->text().empty()) return type->text();
  return eventName;
}

bool candidatesOutput(const Value& object) {
  const auto* candidates = arrayMember(object, "candidates");
  if (candidates == nullptr) return false;
  for (const Value& c : *candidates) {
    const Value* content = objectMember(c, "content");
    if (content == nullptr) continue;
    const auto* parts = arrayMember(*content, "parts");
    if (parts == nullptr) continue;
    for (const Value& p : *parts) {
      if (!p.is_object()) continue;
      if (nonEmptyString(p, "text")) return true;
      if (anyNameArgumentsInput(objectMember(p, "functionCall"))) return true;
      const Value* inline_data = objectMember(p, "inlineData");
      if (inline_data != nullptr && nonEmptyString(*inline_data, "data")) return true;
    }
  }
  return false;
}

constexpr std::string_view kDeltaKinds[] = {
    "response.output_text.delta",          "response.refusal.delta",
    "response.audio.delta",                "response.audio_transcript.delta",
    "response.reasoning_text.delta",       "response.reasoning_summary_text.delta",
    "response.function_call_arguments.delta", "response.custom_tool_call_input.delta",
};

}  // namespace

bool generatedOutput(const Value& object, std::string_view eventName) {
  if (const auto* choices = arrayMember(object, "choices")) {
    for (const Value& choice : *choices) {
      if (!choice.is_object()) continue;
      if (nonEmptyString(choice, "text")) return true;
      if (const Value* delta = member(choice, "delta"); delta != nullptr && messageOutput(*delta)) return true;
      if (const Value* message = member(choice, "message"); message != nullptr && messageOutput(*message)) return true;
    }
  }
  if (const Value* message = member(object, "message"); message != nullptr && messageOutput(*message)) return true;
  if (nonEmptyString(object, "response")) return true;

  std::string_view kind = payloadKind(object, eventName);
  if (kind == "response.completed") {
    if (const Value* response = objectMember(object, "response")) {
      if (const auto* output = arrayMember(*response, "output")) {
        if (std::any_of(output->begin(), output->end(), contentOutput)) return true;
      }
    }
  } else if (kind == "content_block_delta") {
    const Value* delta = objectMember(object, "delta");
    return delta != nullptr &&
           (nonEmptyString(*delta, "text") || nonEmptyString(*delta, "thinking") ||
            nonEmptyString(*delta, "partial_json"));
  } else if (kind == "content_block_start") {
    const Value* block = objectMember(object, "content_block");
    return block != nullptr && contentOutput(*block);
  } else if (kind == "response.output_item.added" || kind == "response.output_item.done") {
    const Value* item = objectMember(object, "item");
    return item != nullptr && contentOutput(*item);
  } else if (kind == "response.content_part.added" || kind == "response.content_part.done") {
    const Value* part = objectMember(object, "part");
    return part != nullptr && contentOutput(*part);
  } else if (std::find(std::begin(kDeltaKinds), std::end(kDeltaKinds), kind) != std::end(kDeltaKinds)) {
    return nonEmptyString(object, "delta");
  }
  return candidatesOutput(object);
}

Detector::Detector(std::string_view contentType) {
  std::string ct = textfmt::ascii_lower(contentType);
  sse_ = ct.find("text/event-stream") != std::string::npos;
  rawOutput_ = ct.starts_with("audio/") || ct.starts_with("image/") || ct.starts_with("video/");
}

void Detector::release() {
  std::string().swap(line_);
  std::string().swap(data_);
}

bool Detector::Feed(std::string_view chunk) {
  if (found_ || terminal_) return found_;
  if (rawOutput_) {
    if (!chunk.empty()) found_ = true;
    return found_;
  }
  size_t i = 0;
  for (;;) {
    if (skipLF_) {
      skipLF_ = false;
      if (i < chunk.size() && chunk[i] == '\n') ++i;
    }
    if (i >= chunk.size()) break;
    size_t p = chunk.find_first_of("\r\n", i);
    if (p == std::string_view::npos) {
      std::string_view rest = chunk.substr(i);
      if (!lineOverflow_) {
        if (line_.size() + rest.size() <= maxEventBytes) {
          line_.append(rest);
        } else {
          lineOverflow_ = true;
          eventOverflow_ = true;
          line_.clear();
        }
      }
      break;
    }
    std::string_view piece = chunk.substr(i, p - i);
    if (!lineOverflow_) {
      if (line_.empty()) {
        if (piece.size() <= maxEventBytes) {
          observeLine(piece);
        } else {
          eventOverflow_ = true;
        }
      } else if (line_.size() + piece.size() <= maxEventBytes) {
        line_.append(piece);
        observeLine(line_);
      } else {
        eventOverflow_ = true;
      }
    }
    line_.clear();
    lineOverflow_ = false;
    skipLF_ = chunk[p] == '\r';
    i = p + 1;
    if (found_ || terminal_) {
      release();
      return found_;
    }
  }
  return found_;
}

bool Detector::Finish() {
  if (!found_ && !terminal_) {
    if (!line_.empty() && !lineOverflow_) {
      std::string last = std::move(line_);
      line_.clear();
      observeLine(last);
    }
    if (sse_) finishEvent();
  }
  release();
  return found_;
}

void Detector::observeLine(std::string_view line) {
  if (!firstLineSeen_) {
    firstLineSeen_ = true;
    if (line.size() > 2 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    finishEvent();
    return;
  }
  if (line.starts_with("data:")) {
    sse_ = true;
    std::string_view value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (data_.size() + value.size() + 1 > maxEventBytes) eventOverflow_ = true;
    if (eventOverflow_) return;
    if (!data_.empty()) data_.push_back('\n');
    data_.append(value);
    return;
  }
  if (line.starts_with("event:")) {
    sse_ = true;
    event_ = std::string(textfmt::trim_space(line.substr(6)));
    return;
  }
  if (!sse_) observePayload(line, "");
}

void Detector::finishEvent() {
  if (!eventOverflow_ && !data_.empty() && !found_ && !terminal_) observePayload(data_, event_);
  data_.clear();
  event_.clear();
  eventOverflow_ = false;
}

void Detector::observePayload(std::string_view payload, std::string_view eventName) {
  payload = textfmt::trim_space(payload);
  if (payload == "[DONE]") {
    terminal_ = true;
    return;
  }
  auto parsed = rawjson::parse(payload);
  if (!parsed) return;
  Value object = std::move(*parsed);
  if (object.is_null()) object = Value::object();
  if (!object.is_object()) return;
  found_ = generatedOutput(object, eventName);
  std::string_view kind = payloadKind(object, eventName);
  if (kind == "message_stop" || kind == "response.completed" || kind == "response.failed") terminal_ = true;
  const Value* done = object.find("done");
  if (done != nullptr && done->is_bool() && done->get_bool()) terminal_ = true;
}

}  // namespace halyx::streamoutput
