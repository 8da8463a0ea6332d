#include "internal/providers/prompt_cache.h"

#include <vector>

namespace halyx::providers {

namespace {

bool enabled(const domain::PresetPromptCache* cache) { return cache && cache->Enabled; }

JSON cache_marker(const domain::PresetPromptCache& cache) {
  JSON marker = json_object({{"type", json_string("ephemeral")}});
  if (!cache.TTL.empty()) marker.set("ttl", json_string(cache.TTL));
  return marker;
}

// The content with a marker at its end: a non-empty string becomes one marked
// text block; an array ending in an object gets a marked copy of that block.
// Anything else has no cacheable block.
std::optional<JSON> marked_content(const JSON* content, const JSON& marker) {
  if (!content) return std::nullopt;
  if (content->is_string()) {
    if (content->text().empty()) return std::nullopt;
    JSON block = json_object({{"type", json_string("text")}, {"text", *content}, {"cache_control", marker}});
    JSON out = JSON::array();
    out.items().push_back(std::move(block));
    return out;
  }
  if (content->is_array() && !content->items().empty() && content->items().back().is_object()) {
    JSON out = *content;
    out.items().back().set("cache_control", marker);
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool valueHasCacheControl(const JSON& value) {
  std::vector<const JSON*> stack{&value};
  while (!stack.empty()) {
    const JSON* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      for (const auto& m : v->members()) {
        if (m.key == "cache_control") return true;
        stack.push_back(&m.value);
      }
    } else if (v->is_array()) {
      for (const auto& item : v->items()) stack.push_back(&item);
    }
  }
  return false;
}

bool bodyHasCacheControl(const JSON& body) {
  for (std::string_view key : {"system", "messages", "tools"})
    if (const JSON* v = member(body, key); v && valueHasCacheControl(*v)) return true;
  return false;
}

void applyAnthropicPromptCache(const domain::PresetPromptCache* cache, JSON& body) {
  if (!enabled(cache) || !body.is_object() || bodyHasCacheControl(body)) return;
  JSON marker = cache_marker(*cache);
  if (auto system = marked_content(member(body, "system"), marker)) body.set("system", std::move(*system));
  JSON* messages = body.find("messages");
  if (!messages || !messages->is_array()) return;
  auto& items = messages->items();
  for (size_t i = items.size(); i-- > 0;) {
    JSON& message = items[i];
    if (!message.is_object()) continue;
    const JSON* role = message.find("role");
    if (role && role->is_string() && role->text() == "assistant") continue;
    if (auto content = marked_content(message.find("content"), marker)) message.set("content", std::move(*content));
    return;
  }
}

void applyOpenAIChatPromptCache(const domain::PresetPromptCache* cache, JSON& body) {
  if (!enabled(cache) || !body.is_object()) return;
  JSON* messages = body.find("messages");
  if (!messages || !messages->is_array()) return;
  if (valueHasCacheControl(*messages)) return;
  if (const JSON* tools = body.find("tools"); tools && valueHasCacheControl(*tools)) return;
  JSON marker = cache_marker(*cache);
  auto& items = messages->items();
  std::optional<size_t> last_system, last_user;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    std::string role = stringValue(items[i].find("role"));
    if (role == "system" || role == "developer") last_system = i;
    if (role == "user") last_user = i;
  }
  for (auto index : {last_system, last_user}) {
    if (!index) continue;
    JSON& message = items[*index];
    if (auto content = marked_content(message.find("content"), marker)) message.set("content", std::move(*content));
  }
}

void setAnthropicPromptCacheHeaders(http::Header& headers, const domain::PresetPromptCache* cache) {
  if (!enabled(cache) || cache->TTL != "1h") return;
  for (const auto& v : headers.values("anthropic-beta"))
    if (v == kAnthropicPromptCacheBeta) return;
  headers.add("anthropic-beta", kAnthropicPromptCacheBeta);
}

}  // namespace halyx::providers
