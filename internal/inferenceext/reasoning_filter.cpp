#include "internal/inferenceext/reasoning_filter.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "internal/inferenceext/replay_body.h"
#include "internal/providers/multipart.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace reasoning_filter_detail {

constexpr std::string_view kAnthropicMessages = "anthropic.messages";
constexpr std::string_view kOpenAIChat = "openai.chat_completions";

// Keeps only the last member of each name in every object of the tree, as a
// decoder into maps would. Walks with an explicit stack: provider JSON may be
// deeply nested.
void keepLastMembers(rawjson::Value& root) {
  std::vector<rawjson::Value*> stack{&root};
  while (!stack.empty()) {
    rawjson::Value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      auto& members = v->members();
      bool duplicates = false;
      if (members.size() <= 16) {
        // Small objects, the usual case, are checked without a set.
        for (size_t i = 1; i < members.size() && !duplicates; ++i) {
          for (size_t j = 0; j < i; ++j) {
            if (members[i].key == members[j].key) {
              duplicates = true;
              break;
            }
          }
        }
      } else {
        std::unordered_set<std::string_view> seen;
        for (const auto& m : members) {
          if (!seen.insert(m.key).second) {
            duplicates = true;
            break;
          }
        }
      }
      if (duplicates) {
        std::unordered_set<std::string> kept;
        std::vector<rawjson::Member> out;
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (kept.insert(it->key).second) out.push_back(std::move(*it));
        }
        std::reverse(out.begin(), out.end());
        members = std::move(out);
      }
      for (auto& m : members) stack.push_back(&m.value);
    } else if (v->is_array()) {
      for (auto& item : v->items()) stack.push_back(&item);
    }
  }
}

// Stands for the clean end of the source inside the filter body.
inline const errs::Error& sseSourceEnded = errs::sentinel("event source ended");

bool isAnthropicThinkingBlock(const rawjson::Value& v) {
  if (!v.is_object()) return false;
  const rawjson::Value* type = v.find("type");
  return type && type->is_string() && (type->text() == "thinking" || type->text() == "redacted_thinking");
}

std::string_view typeOf(const rawjson::Value& obj) {
  const rawjson::Value* t = obj.find("type");
  if (!t || !t->is_string()) return {};
  return t->text();
}

}  // namespace reasoning_filter_detail

namespace rfd = reasoning_filter_detail;

bool mightCarryReasoning(std::string_view payload) {
  return payload.find("reasoning") != std::string_view::npos || payload.find("thinking") != std::string_view::npos ||
         payload.find("\\u") != std::string_view::npos;
}

errs::Result<rawjson::Value> decodeJSONObjectPreservingNumbers(std::string_view raw) {
  auto prefix = rawjson::parse_prefix(raw);
  if (!prefix) return errs::fail(prefix.error());
  if (!prefix->value.is_object()) return errs::fail("json: value is not an object");
  return std::move(prefix->value);
}

std::optional<int64_t> jsonNumberInt(const rawjson::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.to_int64();
}

std::string encodeFilteredJSON(const rawjson::Value& v) { return encodeFilteredJSON(rawjson::Value(v)); }

std::string encodeFilteredJSON(rawjson::Value&& v) {
  rfd::keepLastMembers(v);
  return rawjson::write(v, rawjson::WriteOptions{.escape_html = true, .sort_keys = true});
}

std::pair<std::string, bool> filterOpenAIChatReasoningJSON(std::string_view raw) {
  std::pair<std::string, bool> unchanged{std::string(raw), false};
  if (!mightCarryReasoning(raw)) return unchanged;
  auto obj = decodeJSONObjectPreservingNumbers(raw);
  if (!obj) return unchanged;
  rawjson::Value* choices = obj->find("choices");
  if (!choices || !choices->is_array()) return unchanged;
  bool removed = false;
  for (auto& choice : choices->items()) {
    if (!choice.is_object()) continue;
    for (std::string_view member : {"message", "delta"}) {
      rawjson::Value* m = choice.find(member);
      if (!m || !m->is_object()) continue;
      for (std::string_view field : {"reasoning_content", "reasoning", "thinking"}) {
        if (m->erase(field) > 0) removed = true;
      }
    }
  }
  if (!removed) return unchanged;
  return {encodeFilteredJSON(std::move(*obj)), true};
}

std::pair<std::string, bool> filterAnthropicReasoningJSON(std::string_view raw) {
  std::pair<std::string, bool> unchanged{std::string(raw), false};
  auto obj = decodeJSONObjectPreservingNumbers(raw);
  if (!obj) return unchanged;
  rawjson::Value* content = obj->find("content");
  if (!content || !content->is_array()) return unchanged;
  auto& items = content->items();
  size_t before = items.size();
  std::erase_if(items, [](const rawjson::Value& v) { return rfd::isAnthropicThinkingBlock(v); });
  if (items.size() == before) return unchanged;
  return {encodeFilteredJSON(std::move(*obj)), true};
}

std::string transformSSEDataLines(std::string_view event, const std::function<std::string(std::string_view)>& op) {
  std::string out;
  out.reserve(event.size() + 16);
  size_t start = 0;
  for (;;) {
    size_t nl = event.find('\n', start);
    std::string_view line = event.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view bare = line;
    while (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    bool rewritten = false;
    if (bare.starts_with("data:")) {
      std::string_view payload = bare.substr(5);
      if (payload.starts_with(' ')) payload.remove_prefix(1);
      if (!payload.empty() && payload != "[DONE]") {
        out += "data: ";
        out += op(payload);
        rewritten = true;
      }
    }
    if (!rewritten) out.append(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::pair<std::string, bool> filterOpenAIChatReasoningEvent(std::string_view event) {
  return {transformSSEDataLines(event,
                                [](std::string_view payload) {
                                  auto [out, removed] = filterOpenAIChatReasoningJSON(payload);
                                  return removed ? std::move(out) : std::string(payload);
                                }),
          true};
}

std::shared_ptr<anthropicReasoningEventFilter> newAnthropicReasoningEventFilter() {
  return std::make_shared<anthropicReasoningEventFilter>();
}

std::string rewriteAnthropicEventIndex(rawjson::Value obj, std::string_view raw, int64_t newIndex) {
  (void)raw;  // the encoder of a decoded tree cannot fail
  obj.set("index", rawjson::Value::number(newIndex));
  return encodeFilteredJSON(std::move(obj));
}

std::pair<std::string, bool> anthropicReasoningEventFilter::transform(std::string_view event) {
  bool keep = true;
  std::string out = transformSSEDataLines(event, [&](std::string_view p) { return payload(p, keep); });
  if (!keep) return {std::string(), false};
  return {std::move(out), true};
}

std::string anthropicReasoningEventFilter::payload(std::string_view p, bool& keep) {
  if (filtered_.empty() && !mightCarryReasoning(p)) {
    // Without reasoning nothing is renumbered yet, but every kept block still
    // takes its place in the numbering; only block starts are decoded for it.
    if (p.find("content_block_start") != std::string_view::npos) {
      auto obj = decodeJSONObjectPreservingNumbers(p);
      if (obj && rfd::typeOf(*obj) == "content_block_start") {
        const rawjson::Value* idx = obj->find("index");
        if (idx && jsonNumberInt(*idx)) ++nextKept_;
      }
    }
    return std::string(p);
  }
  auto obj = decodeJSONObjectPreservingNumbers(p);
  if (!obj) return std::string(p);
  std::string_view type = rfd::typeOf(*obj);
  if (type != "content_block_start" && type != "content_block_delta" && type != "content_block_stop") {
    return std::string(p);
  }
  const rawjson::Value* idxValue = obj->find("index");
  std::optional<int64_t> index = idxValue ? jsonNumberInt(*idxValue) : std::nullopt;
  if (!index) return std::string(p);
  if (type == "content_block_start") {
    const rawjson::Value* block = obj->find("content_block");
    if (block && block->is_object() && rfd::isAnthropicThinkingBlock(*block)) {
      filtered_.insert(*index);
      keep = false;
      return std::string(p);
    }
    int64_t newIndex = nextKept_++;
    indexMap_[*index] = newIndex;
    if (newIndex != *index) return rewriteAnthropicEventIndex(std::move(*obj), p, newIndex);
    return std::string(p);
  }
  if (filtered_.contains(*index)) {
    keep = false;
    return std::string(p);
  }
  if (auto it = indexMap_.find(*index); it != indexMap_.end() && it->second != *index) {
    return rewriteAnthropicEventIndex(std::move(*obj), p, it->second);
  }
  return std::string(p);
}

// ---- sseFilterBody

sseFilterBody::sseFilterBody(std::shared_ptr<http::Body> source, sseEventTransform transform, size_t maxEventBytes)
    : source_(std::move(source)), transform_(std::move(transform)), maxEventBytes_(std::max<size_t>(maxEventBytes, 1)) {}

void sseFilterBody::fill() {
  buf_.resize(4096);
  bufPos_ = 0;
  auto r = source_->read(buf_.data(), buf_.size());
  if (!r) {
    buf_.clear();
    sourceDone_ = true;
    sourceErr_ = r.error();
    return;
  }
  buf_.resize(*r);
  if (*r == 0) sourceDone_ = true;
}

void sseFilterBody::readLine(std::string& line, bool& complete, size_t cap) {
  line.clear();
  complete = false;
  while (line.size() < cap) {
    if (bufPos_ == buf_.size()) {
      if (sourceDone_) return;
      fill();
      continue;
    }
    std::string_view avail(buf_.data() + bufPos_, buf_.size() - bufPos_);
    avail = avail.substr(0, cap - line.size());
    size_t nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.substr(0, nl + 1));
      bufPos_ += nl + 1;
      complete = true;
      return;
    }
    line.append(avail);
    bufPos_ += avail.size();
  }
}

namespace reasoning_filter_detail {
bool blankLine(std::string_view line) {
  return line.find_first_not_of("\r\n") == std::string_view::npos;
}
}  // namespace reasoning_filter_detail

void sseFilterBody::finishEvent(std::string_view blank) {
  if (event_.empty()) {
    pending_.append(blank);
    return;
  }
  std::string_view text = event_;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto [out, keep] = transform_(text);
  if (keep) {
    pending_ += out;
    pending_.push_back('\n');
    pending_.append(blank);
  }
  event_.clear();
}

errs::Error sseFilterBody::nextEvent() {
  std::string line;
  bool complete = false;
  for (;;) {
    if (passthrough_) {
      readLine(line, complete, 65536);
      if (line.empty() && !complete) return sourceErr_ ? sourceErr_ : rfd::sseSourceEnded;
      bool blank = complete && rfd::blankLine(line) && !ptLineStarted_;
      pending_ += line;
      if (complete) {
        if (blank) passthrough_ = false;
        ptLineStarted_ = false;
      } else if (line.find_first_not_of('\r') != std::string::npos) {
        ptLineStarted_ = true;
      }
      return {};
    }
    size_t room = maxEventBytes_ > event_.size() ? maxEventBytes_ - event_.size() : 1;
    readLine(line, complete, room);
    if (!complete) {
      if (!sourceDone_ || bufPos_ < buf_.size()) {
        // The event outgrew the bound: hand it on as received.
        pending_ += event_;
        pending_ += line;
        event_.clear();
        passthrough_ = true;
        ptLineStarted_ = line.find_first_not_of('\r') != std::string::npos;
        return {};
      }
      event_ += line;
      return sourceErr_ ? sourceErr_ : rfd::sseSourceEnded;
    }
    if (rfd::blankLine(line)) {
      finishEvent(line);
      return {};
    }
    event_ += line;
  }
}

errs::Result<size_t> sseFilterBody::read(char* buf, size_t n) {
  while (pendingPos_ == pending_.size() && !done_) {
    pending_.clear();
    pendingPos_ = 0;
    errs::Error ended = nextEvent();
    if (ended) {
      done_ = true;
      pending_ += event_;
      event_.clear();
      if (pending_.empty()) {
        if (ended == rfd::sseSourceEnded) return size_t{0};
        return errs::fail(ended);
      }
    }
  }
  if (n == 0 || pendingPos_ == pending_.size()) return size_t{0};
  size_t k = std::min(n, pending_.size() - pendingPos_);
  std::memcpy(buf, pending_.data() + pendingPos_, k);
  pendingPos_ += k;
  return k;
}

errs::Status sseFilterBody::close() { return source_->close(); }

std::shared_ptr<http::Body> newSSEFilterBody(std::shared_ptr<http::Body> source, sseEventTransform transform) {
  return std::make_shared<sseFilterBody>(std::move(source), std::move(transform));
}

// ---- the response

providers::Response filterReasoningFromProviderResponse(std::string_view endpoint, providers::Response response) {
  if (!response.Body) return response;
  if (response.StatusCode < 200 || response.StatusCode > 299) return response;
  if (!response.Headers.get("Content-Encoding").empty()) return response;
  auto media = providers::parse_media_type(response.Headers.get("Content-Type"));
  if (!media) return response;
  std::string type = textfmt::ascii_lower(media->type);

  if (type == "application/json") {
    std::function<std::pair<std::string, bool>(std::string_view)> filter;
    if (endpoint == rfd::kAnthropicMessages) {
      filter = filterAnthropicReasoningJSON;
    } else if (endpoint == rfd::kOpenAIChat) {
      filter = filterOpenAIChatReasoningJSON;
    } else {
      return response;
    }
    auto body = response.Body;
    std::string raw;
    errs::Error readErr;
    char chunk[32768];
    for (;;) {
      auto r = body->read(chunk, sizeof chunk);
      if (!r) {
        readErr = r.error();
        break;
      }
      if (*r == 0) break;
      raw.append(chunk, *r);
      if (raw.size() > reasoningFilterMaxJSONBytes) {
        // Too large to hold for filtering: the caller gets it as sent.
        response.Body = std::make_shared<replayBody>(std::move(raw), body);
        return response;
      }
    }
    auto closed = body->close();
    if (readErr) {
      // What arrived is passed on, followed by the failure, so the cut is
      // not mistaken for a complete answer.
      auto replay = std::make_shared<replayBody>(std::move(raw), nullptr);
      replay->endAfterHead(readErr);
      response.Body = std::move(replay);
      return response;
    }
    if (!closed) {
      response.Body = http::string_body(std::move(raw));
      return response;
    }
    auto [out, removed] = filter(raw);
    if (removed) {
      response.Headers.del("Content-Length");
      response.Body = http::string_body(std::move(out));
    } else {
      response.Body = http::string_body(std::move(raw));
    }
    return response;
  }

  if (type == "text/event-stream") {
    sseEventTransform transform;
    if (endpoint == rfd::kAnthropicMessages) {
      auto state = newAnthropicReasoningEventFilter();
      transform = [state](std::string_view event) { return state->transform(event); };
    } else if (endpoint == rfd::kOpenAIChat) {
      transform = filterOpenAIChatReasoningEvent;
    } else {
      return response;
    }
    response.Body = newSSEFilterBody(std::move(response.Body), std::move(transform));
    return response;
  }
  return response;
}

}  // namespace halyx::inferenceext
