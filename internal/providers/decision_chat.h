// Decision results answered as OpenAI chat completions: one JSON document or
// a short event stream, built in memory.
#pragma once

#include "internal/http/header.h"
#include "internal/providers/json_body.h"
#include "internal/decision/decision.h"
#include "internal/providers/types.h"

namespace halyx::providers {

errs::Result<Response> decisionChatResponse(const Request& request, const JSON& body,
                                            const decision::Result& result, const http::Header* headers,
                                            std::optional<int64_t> now_unix = {});

}  // namespace halyx::providers
