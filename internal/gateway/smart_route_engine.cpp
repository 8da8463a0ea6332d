#include "internal/gateway/smart_route_engine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

errs::Result<std::string> SetField(std::string_view data, std::string_view key, std::string_view value) {
  auto out = rawjson::set_member(data, key, value);
  if (!out) return errs::fail(ErrMalformedJSON);
  return std::move(*out);
}

namespace {

using rawjson::Value;

inline const errs::Error& errInvalidRouteableJSON = errs::sentinel("routeable text: invalid JSON");
constexpr std::string_view kEdgeMarker = "\n[...]\n";

// The last top-level member of an object text with this key, parsed; nullopt
// when the text is no object or lacks the member.
std::optional<Value> member_value(std::string_view body, std::string_view key) {
  auto m = rawjson::find_member(body, key);
  if (!m || !*m) return std::nullopt;
  auto v = rawjson::parse((*m)->value.of(body));
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string_view string_member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->text();
}

// "role" and "type" as the engine reads them: short strings only.
std::string_view string_field(const Value& obj, std::string_view key) {
  std::string_view s = string_member(obj, key);
  return s.size() <= 128 ? s : std::string_view();
}

bool is_blank(std::string_view s) { return textfmt::trim_space(s).empty(); }

std::string limit_bytes(std::string_view value, size_t max) {
  if (max == 0 || value.size() <= max) return std::string(value);
  std::string_view head = value.substr(0, max);
  while (!head.empty() && !textfmt::valid_utf8(head)) head.remove_suffix(1);
  return std::string(textfmt::trim_space(head));
}

std::string limit_tail_bytes(std::string_view value, size_t max) {
  if (max == 0 || value.size() <= max) return std::string(value);
  size_t start = value.size() - max;
  while (start < value.size() && (static_cast<uint8_t>(value[start]) & 0xC0) == 0x80) ++start;
  return std::string(textfmt::trim_space(value.substr(start)));
}

std::pair<std::string, std::string> split_text_edges(std::string_view value, size_t max) {
  std::string_view trimmed = textfmt::trim_space(value);
  if (max == 0 || trimmed.size() <= max) return {std::string(trimmed), {}};
  if (max <= kEdgeMarker.size()) return {limit_bytes(value, max), {}};
  const size_t head_bytes = (max - kEdgeMarker.size()) / 2;
  std::string head = limit_bytes(value, head_bytes);
  std::string tail = limit_tail_bytes(value, max - head_bytes - kEdgeMarker.size());
  if (head.size() < head_bytes) {
    tail = limit_tail_bytes(value, max - head.size() - kEdgeMarker.size());
    return {head, tail};
  }
  const size_t tail_room = max - head_bytes - kEdgeMarker.size();
  if (tail.size() >= tail_room) return {head, tail};
  head = limit_bytes(value, max - tail.size() - kEdgeMarker.size());
  return {head, tail};
}

std::string edge_limit(std::string_view text) {
  auto [head, tail] = split_text_edges(text, MaxRouteableTextBytes);
  if (tail.empty()) return head;
  return head + std::string(kEdgeMarker) + tail;
}

std::string content_text(const Value& v) {
  switch (v.kind()) {
    case rawjson::Kind::String:
      return v.text();
    case rawjson::Kind::Array: {
      std::string out;
      bool first = true;
      for (const Value& item : v.items()) {
        std::string t = content_text(item);
        if (t.empty()) continue;
        if (!first) out += '\n';
        out += t;
        first = false;
      }
      return out;
    }
    case rawjson::Kind::Object: {
      if (string_member(v, "type") == "tool_result") return {};
      for (std::string_view key : {"text", "input_text", "content"}) {
        const Value* m = v.find(key);
        if (m != nullptr && m->is_string() && !is_blank(m->text())) return m->text();
      }
      if (const Value* c = v.find("content"); c != nullptr) return content_text(*c);
      return {};
    }
    default:
      return {};
  }
}

std::string text_from_messages(const Value& messages) {
  if (!messages.is_array()) return {};
  const auto& items = messages.items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object() || string_member(*it, "role") != "user") continue;
    const Value* content = it->find("content");
    std::string t = content != nullptr ? content_text(*content) : std::string();
    if (!t.empty()) return t;
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object()) continue;
    const Value* content = it->find("content");
    std::string t = content != nullptr ? content_text(*content) : std::string();
    if (!t.empty()) return t;
  }
  return {};
}

std::string text_from_responses_input(const Value& input) {
  if (input.is_array()) {
    std::string out;
    bool first = true;
    for (const Value& item : input.items()) {
      std::string t = content_text(item);
      if (t.empty()) continue;
      if (!first) out += '\n';
      out += t;
      first = false;
    }
    return out;
  }
  if (input.is_string()) return input.text();
  return content_text(input);
}

bool non_empty_array(std::string_view body, std::string_view key) {
  auto v = member_value(body, key);
  return v && v->is_array() && !v->items().empty();
}

bool turn_continues(const Value& item) {
  std::string_view role = string_field(item, "role");
  if (role == "tool" || role == "function" || role == "assistant") return true;
  if (role == "user") {
    const Value* content = item.find("content");
    if (content == nullptr || !content->is_array()) return false;
    for (const Value& part : content->items()) {
      if (string_field(part, "type") == "tool_result") return true;
    }
    return false;
  }
  if (!role.empty()) return false;
  std::string_view type = string_field(item, "type");
  return type == "function_call" || type == "function_call_output" || type == "custom_tool_call_output";
}

bool item_has_image(const Value& item, int depth) {
  std::string_view type = string_field(item, "type");
  if (type == "image" || type == "image_url" || type == "input_image") return true;
  if (depth > 2 || !item.is_object()) return false;
  const Value* content = item.find("content");
  if (content == nullptr || !content->is_array()) return false;
  return std::any_of(content->items().begin(), content->items().end(),
                     [&](const Value& part) { return item_has_image(part, depth + 1); });
}

std::string_view conversation_member(std::string_view endpoint) {
  if (endpoint == domain::EndpointOpenAIResponses) return "input";
  if (endpoint == domain::EndpointAnthropicMessages || endpoint == domain::EndpointOpenAIChatCompletions) {
    return "messages";
  }
  return {};
}

bool user_item_has_text(const Value& item) {
  const Value* content = item.find("content");
  if (content == nullptr) return false;
  if (content->is_string()) return !content->text().empty();
  if (!content->is_array()) return false;
  for (const Value& part : content->items()) {
    if (string_member(part, "type") != "tool_result") return true;
  }
  return false;
}

int64_t count_user_items(const Value& v) {
  if (!v.is_array()) return 0;
  int64_t n = 0;
  for (const Value& item : v.items()) {
    if (string_member(item, "role") == "user" && user_item_has_text(item)) ++n;
  }
  return n;
}

// ---- follow-up words

const std::set<std::string, std::less<>>& whole_messages() {
  static const std::set<std::string, std::less<>> s = {
      "why",      "why not",       "how so",       "really",      "and",         "so",           "shorter",
      "longer",   "simpler",       "again",        "more",        "more please", "continue",     "please continue",
      "go on",    "keep going",    "go ahead",     "thanks",      "thank you",   "thx",          "ok",
      "okay",     "sure",          "yes",          "yes please",  "no",          "nope",         "explain",
      "elaborate", "explain that", "explain this", "explain it",  "fix it",      "fix that",     "try again",
      "what else", "anything else", "more details"};
  return s;
}

const std::set<std::string, std::less<>>& new_task_words() {
  static const std::set<std::string, std::less<>> s = {
      "draw",      "sketch",   "paint",     "image",   "images",     "picture",   "pictures", "photo",
      "photos",    "illustration", "illustrate", "logo", "icon",     "render",    "generate", "create",
      "write",     "translate", "translation", "diagram", "video",    "audio",     "speech",   "voice",
      "song",      "search",   "browse",    "code",    "offline",    "private",   "locally",  "local",
      "summarize", "summarise", "summary",  "research", "compare",   "english",   "spanish",  "french",
      "german",    "italian",  "portuguese", "dutch",  "russian",    "chinese",   "mandarin", "japanese",
      "korean",    "arabic",   "hindi",     "turkish", "polish",     "swedish",   "greek",    "hebrew",
      "vietnamese"};
  return s;
}

const std::set<std::string, std::less<>>& referential_words() {
  static const std::set<std::string, std::less<>> s = {"it",       "that", "this", "these", "those", "them",
                                                       "above",    "previous", "last", "same", "again"};
  return s;
}

using Words = std::vector<std::string>;
using Phrase = std::vector<std::string_view>;

const std::vector<Phrase> kPrefixes = {
    {"make", "it"}, {"make", "that"}, {"make", "this"}, {"make", "them"}, {"shorter"},      {"longer"},
    {"simpler"},    {"again"},        {"continue"},     {"go", "on"},     {"explain", "that"}, {"explain", "this"},
    {"explain", "it"}, {"fix", "it"}, {"fix", "that"},  {"fix", "this"},  {"add"},          {"try", "again"},
    {"same", "but"}, {"same", "thing", "but"}};
const std::vector<Phrase> kConditionalPrefixes = {{"now"},  {"also"},   {"and"},  {"what", "about"}, {"how", "about"},
                                                  {"change"}, {"instead"}, {"more"}, {"less"}};
const std::vector<Phrase> kAcknowledgements = {{"thanks"}, {"thank", "you"}, {"ok"}, {"okay"}, {"sure"}, {"yes"}};
const std::vector<Phrase> kReferentialPrefixes = {{"can", "you"}, {"could", "you"}, {"please"}, {"why"}};

bool is_word_rune(char32_t r) {
  if (r == '\'') return true;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  // Outside ASCII, letters of any script count; the common punctuation and
  // space blocks separate words.
  if ((r >= 0x80 && r <= 0xBF) || r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x206F) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  if (r >= 0xFE30 && r <= 0xFE4F) return false;
  if (r >= 0xFF00 && r <= 0xFF0F) return false;
  if (r == 0xFFFD || r == 0xFEFF) return false;
  return true;
}

Words follow_up_words(std::string_view text) {
  Words words;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = textfmt::decode_rune(text, i);
    if (is_word_rune(r)) {
      if (r < 0x80) {
        cur += static_cast<char>(r >= 'A' && r <= 'Z' ? r + 32 : r);
      } else {
        cur.append(text.substr(i, n));
      }
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    i += n;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool has_word_prefix(const Words& words, size_t from, const Phrase& phrase) {
  if (words.size() - from < phrase.size()) return false;
  for (size_t k = 0; k < phrase.size(); ++k) {
    if (words[from + k] != phrase[k]) return false;
  }
  return true;
}

bool has_referential_word(const Words& words, size_t from) {
  for (size_t k = from; k < words.size(); ++k) {
    if (referential_words().contains(words[k])) return true;
  }
  return false;
}

bool clear_follow_up_words(const Words& words, size_t from) {
  const size_t n = words.size() - from;
  if (n == 0 || n > MaxFollowUpWords) return false;
  for (size_t k = from; k < words.size(); ++k) {
    if (new_task_words().contains(words[k])) return false;
  }
  std::string joined;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) joined += ' ';
    joined += words[k];
  }
  if (whole_messages().contains(joined)) return true;
  for (const auto& p : kPrefixes) {
    if (has_word_prefix(words, from, p)) return true;
  }
  for (const auto& p : kConditionalPrefixes) {
    if (!has_word_prefix(words, from, p)) continue;
    if (has_referential_word(words, from + p.size()) || clear_follow_up_words(words, from + p.size())) return true;
  }
  for (const auto& p : kAcknowledgements) {
    if (!has_word_prefix(words, from, p)) continue;
    if (n <= 3 || clear_follow_up_words(words, from + p.size())) return true;
  }
  for (const auto& p : kReferentialPrefixes) {
    if (has_word_prefix(words, from, p) && has_referential_word(words, from + p.size())) return true;
  }
  return false;
}

}  // namespace

TurnShape InspectTurn(std::string_view endpoint, std::string_view body) {
  TurnShape shape;
  std::string_view member = conversation_member(endpoint);
  if (member.empty()) return shape;
  shape.Tools = non_empty_array(body, "tools") || non_empty_array(body, "functions");
  auto span = rawjson::find_member(body, member);
  if (!span || !*span) return shape;
  std::string_view raw = (*span)->value.of(body);
  auto conv = rawjson::parse(raw);
  if (!conv || !conv->is_array() || conv->items().empty()) return shape;
  shape.Continuation = turn_continues(conv->items().back());
  if (raw.find("image") != std::string_view::npos) {
    shape.Images = std::any_of(conv->items().begin(), conv->items().end(),
                               [](const Value& item) { return item_has_image(item, 0); });
  }
  return shape;
}

errs::Result<RouteableText> ExtractRouteableText(std::string_view endpoint, std::string_view body) {
  std::string_view key;
  if (endpoint == domain::EndpointOpenAIImages) {
    key = "prompt";
  } else {
    key = conversation_member(endpoint);
  }
  if (key.empty()) {
    if (rawjson::valid(body)) return RouteableText{};
    return errs::fail(errInvalidRouteableJSON);
  }
  auto span = rawjson::find_member(body, key);
  if (!span) {
    auto whole = rawjson::parse(body);
    if (!whole) return errs::fail(whole.error());
    if (whole->is_null()) return RouteableText{};
    return errs::fail(jsonx::type_error(jsonx::kind_name(*whole), "object", ""));
  }
  std::string text;
  if (*span) {
    auto value = rawjson::parse((*span)->value.of(body));
    if (!value) return errs::fail(value.error());
    if (key == "messages") {
      text = text_from_messages(*value);
    } else if (key == "input") {
      text = text_from_responses_input(*value);
    } else if (value->is_string()) {
      text = value->text();
    }
  }
  RouteableText out;
  out.text = edge_limit(text);
  out.ok = !out.text.empty();
  return out;
}

std::string LatestResponsesUserText(std::string_view body) {
  auto input = member_value(body, "input");
  if (!input) return {};
  if (input->is_string()) return edge_limit(input->text());
  if (!input->is_array()) return {};
  const auto& items = input->items();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_object() || string_member(*it, "role") != "user") continue;
    const Value* content = it->find("content");
    return edge_limit(content != nullptr ? content_text(*content) : std::string());
  }
  return {};
}

bool IsClearFollowUp(std::string_view text) { return clear_follow_up_words(follow_up_words(text), 0); }

int64_t CountUserTurns(std::string_view endpoint, std::string_view body) {
  if (endpoint == domain::EndpointOpenAIResponses) {
    auto input = member_value(body, "input");
    if (!input) return 0;
    if (input->is_string()) return 1;
    return count_user_items(*input);
  }
  if (endpoint == domain::EndpointAnthropicMessages || endpoint == domain::EndpointOpenAIChatCompletions) {
    auto messages = member_value(body, "messages");
    return messages ? count_user_items(*messages) : 0;
  }
  return 0;
}

// ---- router model identity

namespace {

struct RouterBackend {
  std::string_view service_id;
  std::string_view model;
};
constexpr std::array<RouterBackend, 3> kRouterBackends = {{
    {"mlx", "mlx-community/Arch-Router-1.5B-mlx-8Bit"},
    {"llamacpp", "Arch-Router-1.5B-Q4_K_M.gguf"},
    {"ollama", "hf.co/katanemo/Arch-Router-1.5B.gguf:Q4_K_M"},
}};

std::string_view last_path_element(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool is_router_runtime_model(std::string_view service_id, std::string_view runtime_model) {
  service_id = textfmt::trim_space(service_id);
  std::string name(runtime_model);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view n = textfmt::trim_space(name);
  for (const auto& b : kRouterBackends) {
    if (b.service_id != service_id) continue;
    if (textfmt::equal_fold(n, b.model)) return true;
    if (b.service_id == "mlx") {
      std::string dashed(n);
      for (size_t pos; (pos = dashed.find("--")) != std::string::npos;) dashed.replace(pos, 2, "/");
      if (textfmt::equal_fold(dashed, b.model)) return true;
    }
    if (b.service_id == "llamacpp" && textfmt::equal_fold(last_path_element(n), last_path_element(b.model))) return true;
  }
  return false;
}

std::string metadata_string(const domain::Model& m, std::string_view key) {
  const auto* v = m.Metadata.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

bool IsRouterModelID(std::string_view id) {
  return id == "ollama/smart-route-arch-router-q4_k_m" || id == "mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit" ||
         id == "llamacpp/smart-route-arch-router-q4_k_m.gguf";
}

bool IsRouterModel(const domain::Model& model) {
  std::string_view id = textfmt::trim_space(model.ID);
  if (IsRouterModelID(id)) return true;
  std::string service(textfmt::trim_space(metadata_string(model, "serviceId")));
  std::string_view provider = textfmt::trim_space(model.ProviderID);
  if (service.empty()) service = std::string(provider);
  std::string_view relative = id;
  if (!provider.empty() && relative.starts_with(std::string(provider) + "/")) relative.remove_prefix(provider.size() + 1);
  for (std::string_view x : {std::string(relative), metadata_string(model, "upstreamModelId"),
                             metadata_string(model, "runtimeName"), metadata_string(model, "fileName")}) {
    if (is_router_runtime_model(service, x)) return true;
  }
  return false;
}

}  // namespace halyx::gateway
