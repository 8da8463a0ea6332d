// What a traced gateway request records about its caller: a short list of
// sanitised client headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/telemetry_records.h"
#include "internal/http/header.h"

namespace halyx::inferenceext {

// At most 5 entries, in the fixed order origin, anthropic-version,
// openai-beta, accept-language, x-quav-halyx-background.
std::vector<domain::InferenceRequestHeader> traceClientHeaders(const http::Header& headers);

// Trimmed; "" when empty, longer than maxBytes or holding a control character.
std::string boundedTraceHeaderValue(std::string_view raw, size_t maxBytes);
std::string traceOrigin(std::string_view raw);
std::string traceAnthropicVersion(std::string_view raw);
std::string traceHeaderTokenList(std::string_view raw);
std::string traceLanguageList(std::string_view raw);
std::string traceBackgroundMarker(std::string_view raw);
bool traceHeaderToken(std::string_view value);

}  // namespace halyx::inferenceext
