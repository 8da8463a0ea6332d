// Pseudonym restore: whole JSON bodies and the three dialects' streams.
#include "internal/gatewayprotection/restore.h"

#include <re2/re2.h>

#include "internal/dataprotection/detectors.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/inferenceext/reasoning_filter.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gatewayprotection {
namespace {

using rawjson::Value;
using Values = std::shared_ptr<const std::map<std::string, std::string>>;

bool restoreDue(const State* state) {
  return state && state->restorePseudonyms && state->summary && state->summary->Pseudonyms &&
         !state->summary->Pseudonyms->empty();
}

// The body of a JSON string holding text, without its quotes.
std::string jsonStringContent(std::string_view text) {
  std::string quoted = rawjson::write(Value::string(std::string(text)), {.escape_html = true});
  return quoted.substr(1, quoted.size() - 2);
}

void restoreStrings(Value& value, const pseudonymRestorer& restorer, bool jsonText) {
  switch (value.kind()) {
    case rawjson::Kind::String:
      value = Value::string(restorer.restoreAll(value.text(), jsonText));
      break;
    case rawjson::Kind::Array:
      for (auto& item : value.items()) restoreStrings(item, restorer, jsonText);
      break;
    case rawjson::Kind::Object:
      for (auto& m : value.members()) restoreStrings(m.value, restorer, m.key == "arguments" || m.key == "partial_json");
      break;
    default:
      break;
  }
}

std::string encode(Value&& v) { return inferenceext::encodeFilteredJSON(std::move(v)); }

bool isSSEDone(std::string_view event) {
  size_t pos = 0;
  while (pos <= event.size()) {
    size_t nl = event.find('\n', pos);
    std::string_view line = event.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:") && textfmt::trim_space(line.substr(5)) == "[DONE]") return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::optional<int64_t> intMember(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v ? inferenceext::jsonNumberInt(*v) : std::nullopt;
}

class ChatStream {
 public:
  explicit ChatStream(Values values) : values_(std::move(values)) {}

  std::pair<std::string, bool> transform(std::string_view event) {
    if (isSSEDone(event)) return {flushBeforeDone(event), true};
    return {inferenceext::transformSSEDataLines(event, [this](std::string_view p) { return payload(p); }), true};
  }

 private:
  pseudonymRestorer& content(int64_t choice) {
    return content_.try_emplace(choice, values_).first->second;
  }

  std::string payload(std::string_view raw) {
    auto parsed = inferenceext::decodeJSONObjectPreservingNumbers(raw);
    if (!parsed) return std::string(raw);
    Value object = std::move(*parsed);
    bool changed = false;
    if (Value* choices = object.find("choices"); choices && choices->is_array()) {
      int64_t p = 0;
      for (auto& choice : choices->items()) {
        int64_t position = p++;
        if (!choice.is_object()) continue;
        int64_t index = intMember(choice, "index").value_or(position);
        Value delta = Value::object();
        bool attached = false;
        if (const Value* d = choice.find("delta"); d && d->is_object()) {
          delta = *d;
          attached = true;
        }
        if (const Value* c = delta.find("content"); c && c->is_string()) {
          delta.set("content", Value::string(content(index).feed(c->text(), false)));
          changed = true;
        }
        if (Value* calls = delta.find("tool_calls"); calls && calls->is_array()) {
          int64_t i = 0;
          for (auto& call : calls->items()) {
            int64_t at = i++;
            if (!call.is_object()) continue;
            Value* fn = call.find("function");
            if (!fn || !fn->is_object()) continue;
            const Value* args = fn->find("arguments");
            if (!args || !args->is_string()) continue;
            int64_t toolIndex = intMember(call, "index").value_or(at);
            std::string key = std::to_string(index) + "/" + std::to_string(toolIndex);
            auto& r = tools_.try_emplace(key, values_).first->second;
            fn->set("arguments", Value::string(r.feed(args->text(), true)));
            changed = true;
          }
        }
        bool finished = false;
        if (const Value* f = choice.find("finish_reason"); f && f->is_string() && !f->text().empty()) {
          std::string held = content(index).takePending();
          if (!held.empty()) {
            std::string existing;
            if (const Value* c = delta.find("content"); c && c->is_string()) existing = c->text();
            delta.set("content", Value::string(existing + held));
            finished = true;
            changed = true;
          }
        }
        if (attached || finished) choice.set("delta", std::move(delta));
      }
    }
    if (!skeleton_) {
      Value s = Value::object();
      s.set("object", Value::string("chat.completion.chunk"));
      for (std::string_view key : {"id", "created", "model", "system_fingerprint"}) {
        if (const Value* v = object.find(key)) s.set(key, *v);
      }
      skeleton_ = std::move(s);
    }
    if (!changed) return std::string(raw);
    return encode(std::move(object));
  }

  std::string flushBeforeDone(std::string_view done) {
    std::string out;
    for (auto& [index, restorer] : content_) {
      std::string held = restorer.takePending();
      if (held.empty()) continue;
      Value chunk = skeleton_ ? *skeleton_ : Value::object();
      Value delta = Value::object();
      delta.set("content", Value::string(held));
      Value choice = Value::object();
      choice.set("index", Value::number(index));
      choice.set("delta", std::move(delta));
      choice.set("finish_reason", Value::null());
      Value choices = Value::array();
      choices.items().push_back(std::move(choice));
      chunk.set("choices", std::move(choices));
      out += "data: " + encode(std::move(chunk)) + "\n\n";
    }
    out += done;
    return out;
  }

  Values values_;
  std::map<int64_t, pseudonymRestorer> content_;
  std::map<std::string, pseudonymRestorer> tools_;
  std::optional<Value> skeleton_;
};

class AnthropicStream {
 public:
  explicit AnthropicStream(Values values) : values_(std::move(values)) {}

  std::pair<std::string, bool> transform(std::string_view event) {
    extra_.clear();
    std::string out = inferenceext::transformSSEDataLines(event, [this](std::string_view p) { return payload(p); });
    return {extra_.empty() ? out : extra_ + out, true};
  }

 private:
  std::string payload(std::string_view raw) {
    auto parsed = inferenceext::decodeJSONObjectPreservingNumbers(raw);
    if (!parsed) return std::string(raw);
    Value object = std::move(*parsed);
    std::string type;
    if (const Value* t = object.find("type"); t && t->is_string()) type = t->text();
    auto index = intMember(object, "index");
    if (type == "ping" || type == "error" || type == "message_start" || type == "message_delta" ||
        type == "message_stop" || type == "content_block_start") {
      return std::string(raw);
    }
    if (type == "content_block_stop") {
      if (!index) return std::string(raw);
      std::string held = blocks_.try_emplace(*index, values_).first->second.takePending();
      if (!held.empty()) {
        Value delta = Value::object();
        if (kinds_[*index] == "json") {
          delta.set("type", Value::string("input_json_delta"));
          delta.set("partial_json", Value::string(held));
        } else {
          delta.set("type", Value::string("text_delta"));
          delta.set("text", Value::string(held));
        }
        Value extra = Value::object();
        extra.set("type", Value::string("content_block_delta"));
        extra.set("index", Value::number(*index));
        extra.set("delta", std::move(delta));
        extra_ = "event: content_block_delta\ndata: " + encode(std::move(extra)) + "\n\n";
      }
      return std::string(raw);
    }
    if (type == "content_block_delta") {
      Value* delta = object.find("delta");
      if (!delta || !delta->is_object() || !index) return std::string(raw);
      auto& r = blocks_.try_emplace(*index, values_).first->second;
      if (const Value* text = delta->find("text"); text && text->is_string()) {
        kinds_[*index] = "text";
        delta->set("text", Value::string(r.feed(text->text(), false)));
      } else if (const Value* json = delta->find("partial_json"); json && json->is_string()) {
        kinds_[*index] = "json";
        delta->set("partial_json", Value::string(r.feed(json->text(), true)));
      } else {
        return std::string(raw);
      }
      return encode(std::move(object));
    }
    pseudonymRestorer whole(values_);
    restoreStrings(object, whole, false);
    return encode(std::move(object));
  }

  Values values_;
  std::map<int64_t, pseudonymRestorer> blocks_;
  std::map<int64_t, std::string> kinds_;
  std::string extra_;
};

class ResponsesStream {
 public:
  explicit ResponsesStream(Values values) : values_(std::move(values)) {}

  std::pair<std::string, bool> transform(std::string_view event) {
    extra_.clear();
    std::string out = inferenceext::transformSSEDataLines(event, [this](std::string_view p) { return payload(p); });
    return {extra_.empty() ? out : extra_ + out, true};
  }

 private:
  pseudonymRestorer& restorer(const Value& payload) {
    std::string key;
    if (const Value* v = payload.find("item_id"); v && v->is_string()) key = v->text();
    for (std::string_view name : {"output_index", "content_index"}) {
      key += "/";
      const Value* v = payload.find(name);
      key += v ? rawjson::write(*v) : std::string("\x01");
    }
    return streams_.try_emplace(key, values_).first->second;
  }

  std::string payload(std::string_view raw) {
    auto parsed = inferenceext::decodeJSONObjectPreservingNumbers(raw);
    if (!parsed) return std::string(raw);
    Value object = std::move(*parsed);
    std::string type;
    if (const Value* t = object.find("type"); t && t->is_string()) type = t->text();
    if (type == "response.output_text.delta" || type == "response.function_call_arguments.delta") {
      const Value* delta = object.find("delta");
      if (!delta || !delta->is_string()) return std::string(raw);
      bool json = type == "response.function_call_arguments.delta";
      object.set("delta", Value::string(restorer(object).feed(delta->text(), json)));
      return encode(std::move(object));
    }
    if (type == "response.output_text.done" || type == "response.function_call_arguments.done") {
      std::string held = restorer(object).takePending();
      if (!held.empty()) {
        std::string kind = type == "response.output_text.done" ? "response.output_text.delta"
                                                                : "response.function_call_arguments.delta";
        Value extra = Value::object();
        extra.set("type", Value::string(kind));
        extra.set("delta", Value::string(held));
        for (std::string_view key : {"item_id", "output_index", "content_index", "sequence_number"}) {
          if (const Value* v = object.find(key)) extra.set(key, *v);
        }
        extra_ = "event: " + kind + "\ndata: " + encode(std::move(extra)) + "\n\n";
      }
    }
    pseudonymRestorer whole(values_);
    restoreStrings(object, whole, false);
    return encode(std::move(object));
  }

  Values values_;
  std::map<std::string, pseudonymRestorer> streams_;
  std::string extra_;
};

template <class Stream>
inferenceext::sseEventTransform transformOf(Values values) {
  auto stream = std::make_shared<Stream>(std::move(values));
  return [stream](std::string_view event) { return stream->transform(event); };
}

}  // namespace

std::string pseudonymRestorer::restoreAll(std::string_view text, bool jsonText) const {
  if (text.find('[') == std::string_view::npos) return std::string(text);
  const re2::RE2& pattern = dataprotection::pseudonymTokenPattern();
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() &&
         pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string token(match.data(), match.size());
    auto it = values_->find(token);
    if (it == values_->end()) {
      out += token;
    } else {
      out += jsonText ? jsonStringContent(it->second) : it->second;
    }
    pos = start + match.size();
    if (match.empty()) break;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string pseudonymRestorer::feed(std::string_view text, bool jsonText) {
  std::string joined = std::exchange(pending_, {});
  joined += text;
  std::string restored = restoreAll(joined, jsonText);
  size_t at = restored.rfind('[');
  if (at != std::string::npos && restored.size() - at < httpapi::maxPseudonymTokenLength() &&
      re2::RE2::FullMatch(std::string_view(restored).substr(at), httpapi::apiPatterns().partialPseudonymToken)) {
    pending_ = restored.substr(at);
    restored.resize(at);
  }
  return restored;
}

providers::Response restoreDataProtectionPseudonyms(std::string_view endpoint, const State* state,
                                                    providers::Response response) {
  if (!restoreDue(state) || !response.Body) return response;
  if (response.StatusCode < 200 || response.StatusCode > 299) return response;
  if (!response.Headers.get("Content-Encoding").empty()) return response;
  std::string contentType(response.Headers.get("Content-Type"));
  std::string mediaType =
      textfmt::ascii_lower(textfmt::trim_space(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (mediaType.empty() || mediaType.find('/') == std::string::npos) return response;
  auto values = std::make_shared<const std::map<std::string, std::string>>(*state->summary->Pseudonyms);
  if (mediaType == "application/json") {
    std::string bytes;
    char buf[64 * 1024];
    bool failed = false;
    while (true) {
      auto n = response.Body->read(buf, sizeof buf);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    if (!response.Body->close()) failed = true;
    if (failed) {
      response.Body = http::string_body(std::move(bytes));
      return response;
    }
    auto parsed = inferenceext::decodeJSONObjectPreservingNumbers(bytes);
    if (!parsed) {
      response.Body = http::string_body(std::move(bytes));
      return response;
    }
    pseudonymRestorer restorer(values);
    restoreStrings(*parsed, restorer, false);
    response.Headers.del("Content-Length");
    response.Body = http::string_body(encode(std::move(*parsed)));
    return response;
  }
  if (mediaType == "text/event-stream") {
    inferenceext::sseEventTransform transform;
    if (endpoint == "openai.chat_completions") {
      transform = transformOf<ChatStream>(values);
    } else if (endpoint == "anthropic.messages") {
      transform = transformOf<AnthropicStream>(values);
    } else if (endpoint == "openai.responses") {
      transform = transformOf<ResponsesStream>(values);
    } else {
      return response;
    }
    response.Body = std::make_shared<inferenceext::sseFilterBody>(response.Body, std::move(transform));
    return response;
  }
  return response;
}

void markPseudonymRestore(http::Header& header, const State* state) {
  if (restoreDue(state)) header.set(RestoredHeader, "pseudonyms");
}

}  // namespace halyx::gatewayprotection
