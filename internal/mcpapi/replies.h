// The writers of every /mcp reply: JSON-RPC envelopes with sorted members,
// HTML characters escaped, one newline, and no caching.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::mcpapi {

rawjson::Value serverInfo();
rawjson::Value mcpResultEnvelope(const http::Request* r, const rawjson::Value& id, const rawjson::Value& result);
void writeMCPResult(http::ResponseWriter& w, const http::Request& r, const rawjson::Value& id,
                    const rawjson::Value& result);
void writeMCPError(http::ResponseWriter& w, const rawjson::Value& id, int status, int64_t code,
                   std::string_view message, std::optional<rawjson::Value> data = std::nullopt);
// A successful reply carrying an error for the model: the text and isError.
rawjson::Value errorResult(std::string_view text);
rawjson::Value text(std::string_view s);
// {"code": code}
rawjson::Value codeData(std::string_view code);

}  // namespace halyx::mcpapi
