// Prompt-cache markers: cache_control objects placed at the end of the system
// prompt and of the last user turn, and the beta header a one-hour lifetime needs.
#pragma once

#include "internal/domain/catalog.h"
#include "internal/http/header.h"
#include "internal/providers/json_body.h"

namespace halyx::providers {

inline constexpr std::string_view kAnthropicPromptCacheBeta = "extended-cache-ttl-2025-04-11";

// Marks a messages body in place (nothing when the directive is absent or off,
// or when the body already carries a marker).
void applyAnthropicPromptCache(const domain::PresetPromptCache* cache, JSON& body);
// Marks an OpenAI chat body in place.
void applyOpenAIChatPromptCache(const domain::PresetPromptCache* cache, JSON& body);
// Adds the beta value to outgoing headers for a one-hour directive.
void setAnthropicPromptCacheHeaders(http::Header& headers, const domain::PresetPromptCache* cache);
// True when system, messages or tools carries a marker.
bool bodyHasCacheControl(const JSON& body);
// True when a cache_control key appears at any depth.
bool valueHasCacheControl(const JSON& value);
inline bool ValueHasCacheControl(const JSON& value) { return valueHasCacheControl(value); }

}  // namespace halyx::providers
