// Pieces of the decision call: the gateway-shaped error answers and the
// readers of a decision model's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/providers/types.h"

namespace halyx::providers {

// The most of a decision model's reply that is read.
inline constexpr size_t maxSystemOneResponseBytes = 2 * 1024 * 1024;

// A JSON error answer in the gateway's error shape; an empty field is null.
Response decisionError(int status, std::string_view code, std::string_view errorType, std::string_view message,
                       std::string_view field);
// 400 "INVALID_REQUEST" with a decision error's message and field, or any
// other error's text and no field.
Response decisionErrorResponse(const errs::Error& err);
// The answer for a reply that carries an error instead of answers.
std::optional<Response> systemOneBodyError(std::string_view reply);
// The bytes of a "result" envelope's inner object, else the whole reply.
std::string_view unwrapSystemOneEnvelope(std::string_view reply);

}  // namespace halyx::providers
