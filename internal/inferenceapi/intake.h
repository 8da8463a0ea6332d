// The intake of an inference request: what the road takes off the request
// before it reads the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace halyx::inferenceapi {

// Content-Type is multipart/form-data (parameters ignored, any case).
bool isMultipartRequest(const http::Request& r);

// Takes the hop counter off the request: only node callers may say how far a
// request has come (0 for everyone else). A node's count outside 0..3 is
// answered 508 "INFERENCE_ROUTE_LOOP" and gives nullopt.
std::optional<int64_t> takeGatewayHopCount(http::ResponseWriter& w, http::Request& r, std::string_view callerRole);

}  // namespace halyx::inferenceapi
