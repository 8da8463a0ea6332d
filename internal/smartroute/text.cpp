#include "internal/smartroute/text.h"

#include <optional>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/jsonsplice/jsonsplice.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

using rawjson::Value;

inline const errs::Error& errInvalidRouteableJSON = errs::sentinel("routeable text: invalid JSON");

// Decoded elements and values are walked recursively; deeper nesting than any
// real conversation is refused as a decoding error.
const rawjson::Options kStrict{.max_depth = 256};

errs::Result<Value> decode(std::string_view raw) { return rawjson::parse(raw, kStrict); }

// The raw value of a top-level member; nullopt when absent or the text does
// not scan as an object.
std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  auto f = jsonsplice::Field(object, key);
  if (!f || !f->found) return std::nullopt;
  return f->value(object);
}

std::vector<std::string_view> elements(std::string_view raw) {
  std::vector<std::string_view> out;
  auto spans = jsonsplice::Elements(raw);
  if (!spans) return out;
  out.reserve(spans->size());
  for (const auto& s : *spans) out.push_back(s.of(raw));
  return out;
}

// "role" and "type" of a raw item: a string member of at most 128 raw bytes.
std::string stringField(std::string_view object, std::string_view key) {
  auto raw = member(object, key);
  if (!raw || raw->size() > 128) return {};
  auto v = decode(*raw);
  if (!v || !v->is_string()) return {};
  return v->text();
}

// A string member of any length.
std::string spliceString(std::string_view object, std::string_view key) {
  auto raw = member(object, key);
  if (!raw || raw->size() <= 1 || raw->front() != '"') return {};
  auto v = decode(*raw);
  if (!v || !v->is_string()) return {};
  return v->text();
}

bool is_string_member(const Value& v, std::string_view key, std::string_view want) {
  const Value* m = v.find(key);
  return m != nullptr && m->is_string() && m->text() == want;
}

void join_line(std::string& out, const std::string& text) {
  if (text.empty()) return;
  if (!out.empty()) out.push_back('\n');
  out += text;
}

std::string routeableTextFromContent(const Value* v) {
  if (v == nullptr) return {};
  switch (v->kind()) {
    case rawjson::Kind::String:
      return v->text();
    case rawjson::Kind::Array: {
      std::string out;
      for (const Value& item : v->items()) join_line(out, routeableTextFromContent(&item));
      return out;
    }
    case rawjson::Kind::Object: {
      if (is_string_member(*v, "type", "tool_result")) return {};
      for (std::string_view key : {"text", "input_text", "content"}) {
        const Value* m = v->find(key);
        if (m != nullptr && m->is_string() && !textfmt::is_blank(m->text())) return m->text();
      }
      return routeableTextFromContent(v->find("content"));
    }
    default:
      return {};
  }
}

std::string routeableTextFromResponsesInput(const Value& v) {
  if (v.is_array()) {
    std::string out;
    for (const Value& item : v.items()) join_line(out, routeableTextFromContent(&item));
    return out;
  }
  if (v.is_string()) return v.text();
  return routeableTextFromContent(&v);
}

// The latest user message with text, else the latest message with text; each
// element is decoded at most once, and only when reached.
errs::Result<std::string> routeableTextFromMessageBytes(std::string_view raw) {
  std::vector<std::string_view> items = elements(raw);
  std::vector<std::optional<Value>> decoded(items.size());
  auto at = [&](size_t i) -> errs::Result<const Value*> {
    if (!decoded[i]) {
      auto v = decode(items[i]);
      if (!v) return errs::fail(v.error());
      decoded[i] = std::move(*v);
    }
    return &*decoded[i];
  };
  for (size_t i = items.size(); i-- > 0;) {
    auto v = at(i);
    if (!v) return errs::fail(v.error());
    if (!(*v)->is_object() || !is_string_member(**v, "role", "user")) continue;
    std::string text = routeableTextFromContent((*v)->find("content"));
    if (!text.empty()) return text;
  }
  for (size_t i = items.size(); i-- > 0;) {
    auto v = at(i);
    if (!v) return errs::fail(v.error());
    if (!(*v)->is_object()) continue;
    std::string text = routeableTextFromContent((*v)->find("content"));
    if (!text.empty()) return text;
  }
  return std::string();
}

std::string_view conversationMember(std::string_view endpoint) {
  if (endpoint == domain::EndpointOpenAIResponses) return "input";
  if (endpoint == domain::EndpointAnthropicMessages || endpoint == domain::EndpointOpenAIChatCompletions) {
    return "messages";
  }
  return {};
}

bool userItemHasText(std::string_view item) {
  auto content = member(item, "content");
  if (!content) return false;
  std::string_view raw = *content;
  if (raw.starts_with('"')) return raw.size() > 2;
  if (!raw.starts_with('[')) return false;
  for (std::string_view part : elements(raw)) {
    if (spliceString(part, "type") != "tool_result") return true;
  }
  return false;
}

int64_t countUserItems(std::string_view raw) {
  int64_t n = 0;
  for (std::string_view item : elements(raw)) {
    if (spliceString(item, "role") == "user" && userItemHasText(item)) ++n;
  }
  return n;
}

bool nonEmptyArrayField(std::string_view raw, std::string_view key) {
  auto v = member(raw, key);
  if (!v) return false;
  auto spans = jsonsplice::Elements(*v);
  return spans && !spans->empty();
}

std::vector<std::string_view> contentParts(std::string_view item) {
  auto content = member(item, "content");
  return content ? elements(*content) : std::vector<std::string_view>();
}

bool turnContinues(std::string_view item) {
  std::string role = stringField(item, "role");
  if (role == "tool" || role == "function" || role == "assistant") return true;
  if (role == "user") {
    for (std::string_view part : contentParts(item)) {
      if (stringField(part, "type") == "tool_result") return true;
    }
    return false;
  }
  if (!role.empty()) return false;
  std::string type = stringField(item, "type");
  return type == "function_call" || type == "function_call_output" || type == "custom_tool_call_output";
}

bool itemHasImage(std::string_view item, int depth) {
  std::string type = stringField(item, "type");
  if (type == "image" || type == "image_url" || type == "input_image") return true;
  if (depth > 2) return false;
  for (std::string_view part : contentParts(item)) {
    if (itemHasImage(part, depth + 1)) return true;
  }
  return false;
}

// The longest prefix of s within max bytes that is valid UTF-8 as a whole.
size_t validPrefix(std::string_view s, size_t max) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = textfmt::decode_rune(s, i);
    if ((r == 0xFFFD && n == 1) || i + n > max) break;
    i += n;
  }
  return i;
}

}  // namespace

std::string limitBytes(std::string_view value, int64_t max) {
  if (max <= 0 || value.size() <= static_cast<size_t>(max)) return std::string(value);
  return std::string(textfmt::trim_space(value.substr(0, validPrefix(value, static_cast<size_t>(max)))));
}

std::string limitTailBytes(std::string_view value, int64_t max) {
  if (max <= 0 || value.size() <= static_cast<size_t>(max)) return std::string(value);
  size_t start = value.size() - static_cast<size_t>(max);
  while (start < value.size() && (static_cast<uint8_t>(value[start]) & 0xC0) == 0x80) ++start;
  return std::string(textfmt::trim_space(value.substr(start)));
}

std::pair<std::string, std::string> splitTextEdges(std::string_view value, int64_t max) {
  constexpr int64_t marker = static_cast<int64_t>(EdgeMarker.size());
  value = textfmt::trim_space(value);
  if (max <= 0 || value.size() <= static_cast<size_t>(max)) return {std::string(value), {}};
  if (max <= marker) return {limitBytes(value, max), {}};
  // A budget of 0 is no room at all here (for the byte limits it means no
  // limit), so a head or tail without room stays empty and the three parts
  // always fit.
  auto head_of = [&](int64_t n) { return n > 0 ? limitBytes(value, n) : std::string(); };
  auto tail_of = [&](int64_t n) { return n > 0 ? limitTailBytes(value, n) : std::string(); };
  const int64_t headBytes = (max - marker) / 2;
  std::string head = head_of(headBytes);
  const int64_t tailRoom = max - headBytes - marker;
  std::string tail = tail_of(tailRoom);
  if (static_cast<int64_t>(head.size()) < headBytes) {
    tail = tail_of(max - static_cast<int64_t>(head.size()) - marker);
    return {std::move(head), std::move(tail)};
  }
  if (static_cast<int64_t>(tail.size()) >= tailRoom) return {std::move(head), std::move(tail)};
  head = head_of(max - static_cast<int64_t>(tail.size()) - marker);
  return {std::move(head), std::move(tail)};
}

std::string edgeLimit(std::string_view value, int64_t max) {
  auto [head, tail] = splitTextEdges(value, max);
  if (tail.empty()) return head;
  head.append(EdgeMarker);
  head.append(tail);
  return head;
}

errs::Result<RouteableText> ExtractRouteableText(std::string_view endpoint, std::string_view raw) {
  std::string_view key =
      endpoint == domain::EndpointOpenAIImages ? std::string_view("prompt") : conversationMember(endpoint);
  if (key.empty()) {
    if (rawjson::valid(raw)) return RouteableText{};
    return errs::fail(errInvalidRouteableJSON);
  }
  auto f = jsonsplice::Field(raw, key);
  if (!f) {
    // Not an object the scanner reads: the decoder says why, and null holds no text.
    auto whole = decode(raw);
    if (!whole) return errs::fail(whole.error());
    if (whole->is_null()) return RouteableText{};
    return errs::fail(jsonx::type_error(jsonx::kind_name(*whole), "object", ""));
  }
  std::string text;
  if (f->found) {
    std::string_view value = f->value(raw);
    if (key == "messages") {
      auto t = routeableTextFromMessageBytes(value);
      if (!t) return errs::fail(t.error());
      text = std::move(*t);
    } else {
      auto v = decode(value);
      if (!v) return errs::fail(v.error());
      if (key == "input") {
        text = routeableTextFromResponsesInput(*v);
      } else if (v->is_string()) {
        text = v->text();
      }
    }
  }
  RouteableText out;
  out.Text = edgeLimit(text, MaxRouteableTextBytes);
  out.OK = !out.Text.empty();
  return out;
}

std::string LatestResponsesUserText(std::string_view raw) {
  auto input = member(raw, "input");
  if (!input) return {};
  if (auto s = decode(*input); s && s->is_string()) return edgeLimit(s->text(), MaxRouteableTextBytes);
  std::vector<std::string_view> items = elements(*input);
  for (size_t i = items.size(); i-- > 0;) {
    auto v = decode(items[i]);
    if (!v || !v->is_object() || !is_string_member(*v, "role", "user")) continue;
    return edgeLimit(routeableTextFromContent(v->find("content")), MaxRouteableTextBytes);
  }
  return {};
}

int64_t CountUserTurns(std::string_view endpoint, std::string_view raw) {
  if (endpoint == domain::EndpointOpenAIResponses) {
    auto input = member(raw, "input");
    if (!input) return 0;
    // A plain string input is one turn, even an empty one.
    if (input->starts_with('"')) return 1;
    return countUserItems(*input);
  }
  if (endpoint == domain::EndpointAnthropicMessages || endpoint == domain::EndpointOpenAIChatCompletions) {
    auto messages = member(raw, "messages");
    return messages ? countUserItems(*messages) : 0;
  }
  return 0;
}

TurnShape InspectTurn(std::string_view endpoint, std::string_view raw) {
  TurnShape shape;
  std::string_view key = conversationMember(endpoint);
  if (key.empty()) return shape;
  shape.Tools = nonEmptyArrayField(raw, "tools") || nonEmptyArrayField(raw, "functions");
  auto conversation = member(raw, key);
  if (!conversation) return shape;
  std::vector<std::string_view> items = elements(*conversation);
  if (items.empty()) return shape;
  shape.Continuation = turnContinues(items.back());
  if (conversation->find("image") != std::string_view::npos) {
    for (std::string_view item : items) {
      if (itemHasImage(item, 0)) {
        shape.Images = true;
        break;
      }
    }
  }
  return shape;
}

}  // namespace halyx::smartroute
