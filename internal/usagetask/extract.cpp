#include "internal/usagetask/extract.h"

#include <optional>
#include <vector>

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::usagetask {

namespace {

using rawjson::Value;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += textfmt::decode_rune(s, i).second;
    ++n;
  }
  return n;
}

std::string clip(std::string_view text) {
  text = textfmt::trim_space(text);
  size_t i = 0;
  size_t runes = 0;
  while (i < text.size() && runes < maxTextRunes) {
    i += textfmt::decode_rune(text, i).second;
    ++runes;
  }
  return std::string(text.substr(0, i));
}

// A string member, or "" for absent and null; nullopt for any other type.
std::optional<std::string> stringMember(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->text();
}

struct message {
  std::string role;
  std::string type;
  const Value* content = nullptr;
};

// A list of messages as the request shapes hold them; nullopt when the value
// is not such a list.
std::optional<std::vector<message>> messages(const Value* list) {
  std::vector<message> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const Value& item : list->items()) {
    if (item.is_null()) {
      out.push_back({});
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    auto role = stringMember(item, "role");
    auto type = stringMember(item, "type");
    if (!role || !type) return std::nullopt;
    out.push_back(message{*role, *type, item.find("content")});
  }
  return out;
}

std::string messageText(const message& m) {
  if (m.role != "user" || !(m.type.empty() || m.type == "message")) return {};
  if (m.content == nullptr) return {};
  if (m.content->is_string()) return std::string(textfmt::trim_space(stripReminders(m.content->text())));
  if (!m.content->is_array()) return {};
  std::string joined;
  for (const Value& part : m.content->items()) {
    if (part.is_null()) continue;
    if (!part.is_object()) return {};
    auto type = stringMember(part, "type");
    auto text = stringMember(part, "text");
    if (!type || !text) return {};
    // A tool answer is no human text, whatever came before it.
    if (*type == "tool_result" || *type == "function_call_output") return {};
    if (*type != "text" && *type != "input_text") continue;
    std::string piece(textfmt::trim_space(stripReminders(*text)));
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined += piece;
  }
  return joined;
}

}  // namespace

std::string stripReminders(std::string_view text) {
  static constexpr std::string_view open = "<system-reminder>";
  static constexpr std::string_view close = "</system-reminder>";
  std::string s(text);
  for (;;) {
    size_t start = s.find(open);
    if (start == std::string::npos) return s;
    size_t end = s.find(close, start + open.size());
    if (end == std::string::npos) {
      s.resize(start);
      return s;
    }
    s.erase(start, end + close.size() - start);
  }
}

std::string HumanText(std::string_view endpoint, std::string_view raw) {
  if (raw.empty() || raw.size() > MaxInputBytes) return {};
  auto body = rawjson::parse(raw);
  if (!body || !body->is_object()) return {};
  // "messages" must read as a list of messages whatever the endpoint.
  std::optional<std::vector<message>> list = messages(body->find("messages"));
  if (!list) return {};
  if (endpoint == "openai.responses") {
    const Value* input = body->find("input");
    if (input != nullptr && input->is_string()) return clip(input->text());
    list = messages(input);
    if (!list) return {};
  }
  std::string latest;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    std::string text = messageText(*it);
    if (text.empty()) continue;
    if (latest.empty()) {
      latest = std::move(text);
      if (runeCount(latest) >= shortTextRunes) break;
      continue;
    }
    // A short reply ("yes, do it") reads with the text it answers.
    return clip(text + "\n\n" + latest);
  }
  if (latest.empty()) return {};
  return clip(latest);
}

std::pair<std::string, bool> LeadingInstructionTask(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"translate ", "translate"}, {"translate:", "translate"}, {"how do you say ", "translate"},
      {"summarize ", "summarize"}, {"summarize:", "summarize"}, {"summarise ", "summarize"},
      {"summarise:", "summarize"}, {"tl;dr", "summarize"},      {"tldr", "summarize"},
  };
  std::string lower = textfmt::ascii_lower(textfmt::trim_space(text));
  for (const auto& [prefix, task] : rules) {
    if (std::string_view(lower).starts_with(prefix)) return {std::string(task), true};
  }
  return {"", false};
}

}  // namespace halyx::usagetask
