#include "internal/inferenceext/prompt_cache.h"

#include "internal/inferenceext/request_settings.h"
#include "internal/modelcaps/rules.h"
#include "internal/providers/upstream.h"

namespace halyx::inferenceext {

bool lazyBool::get() {
  if (!done_) {
    value_ = compute_ ? compute_() : false;
    done_ = true;
  }
  return value_;
}

bool lazyBoolValue(lazyBool* b) { return b ? b->get() : false; }

namespace prompt_cache_detail {

struct roleContent {
  std::string role;
  size_t contentBytes = 0;  // the raw JSON text of "content"
};

// "messages" read as a list of {role, content} records, the content kept as
// raw text; nullopt when it does not read that way.
std::optional<std::vector<roleContent>> decodeMessages(std::string_view raw) {
  auto whole = rawjson::parse(raw);
  if (!whole) return std::nullopt;
  std::vector<roleContent> out;
  if (whole->is_null()) return out;
  if (!whole->is_array()) return std::nullopt;
  // Walk the elements with the decoder itself to keep their raw text.
  size_t pos = raw.find('[') + 1;
  for (size_t i = 0; i < whole->items().size(); ++i) {
    auto elem = rawjson::parse_prefix(raw.substr(pos));
    if (!elem) return std::nullopt;
    std::string_view text = raw.substr(pos, elem->end);
    pos += elem->end;
    pos = raw.find_first_of(",]", pos) + 1;
    if (elem->value.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!elem->value.is_object()) return std::nullopt;
    roleContent rc;
    if (const rawjson::Value* role = elem->value.find("role")) {
      if (role->is_string()) {
        rc.role = role->text();
      } else if (!role->is_null()) {
        return std::nullopt;
      }
    }
    auto content = rawjson::find_member(text, "content");
    if (content && *content) rc.contentBytes = (*content)->value.size();
    out.push_back(std::move(rc));
  }
  return out;
}

}  // namespace prompt_cache_detail

bool promptCacheCandidate(const providers::BodyObject* body) {
  if (!body || body->empty()) return false;
  size_t prefix = 0;
  if (auto it = body->find("system"); it != body->end()) prefix += it->second.size();
  if (auto it = body->find("tools"); it != body->end()) prefix += it->second.size();
  auto it = body->find("messages");
  if (it == body->end()) return prefix >= promptCacheAutoMinPrefixBytes;
  auto messages = prompt_cache_detail::decodeMessages(it->second);
  if (!messages) return prefix >= promptCacheAutoMinPrefixBytes;
  if (messages->size() >= promptCacheAutoMinMessages) return true;
  for (const auto& m : *messages) {
    if (m.role == "system" || m.role == "developer") prefix += m.contentBytes;
  }
  return prefix >= promptCacheAutoMinPrefixBytes;
}

bool promptCacheAutoEnabled(const ctx::Context& c, const promptCacheSettingsRead& readStore) {
  if (auto snap = gatewaySettingsSnapshotFromContext(c)) {
    const domain::SettingsOverride* row = gatewaySettingsRow(snap);
    return row ? !row->PromptCacheAutoBreakpointsDisabled : true;
  }
  if (!readStore) return true;
  auto row = readStore(c);
  if (!row || !*row) return true;
  return !(*row)->PromptCacheAutoBreakpointsDisabled;
}

std::optional<domain::PresetPromptCache> promptCacheWanted(const ctx::Context& c,
                                                           const std::function<bool()>& supported,
                                                           lazyBool* candidate, const domain::Preset* preset,
                                                           const promptCacheSettingsRead& readStore) {
  if (preset && preset->PromptCache) {
    if (preset->PromptCache->Enabled) return *preset->PromptCache;
    return std::nullopt;  // the preset opted out
  }
  if (!promptCacheAutoEnabled(c, readStore)) return std::nullopt;
  if (!supported || !supported()) return std::nullopt;
  if (!lazyBoolValue(candidate)) return std::nullopt;
  domain::PresetPromptCache directive;
  directive.Enabled = true;
  return directive;
}

std::optional<domain::PresetPromptCache> promptCacheDirective(const ctx::Context& c, std::string_view providerKind,
                                                              lazyBool* candidate, const domain::Model& model,
                                                              const domain::Preset* preset,
                                                              const promptCacheSettingsRead& readStore) {
  std::string kind(providerKind);
  return promptCacheWanted(
      c, [&] { return modelcaps::PromptCacheSupportedForModel(kind, providers::upstreamModelID(model)); }, candidate,
      preset, readStore);
}

}  // namespace halyx::inferenceext
