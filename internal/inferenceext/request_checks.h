// The checks of an inference request before it goes to a provider: the
// requested model, the body rules of each endpoint family and provider kind,
// the sibling routes' rules and the provider-specific headers. A refusal is
// one 400 "INVALID_REQUEST" naming the field at fault.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/request_body.h"

namespace halyx::inferenceext {

// One refusal of a request check: 400 "INVALID_REQUEST" with the message and
// {"field": Field}.
struct gatewayValidationError {
  std::string Field;
  std::string Message;
  boost::json::value Details() const;
  friend bool operator==(const gatewayValidationError&, const gatewayValidationError&) = default;
};
using gatewayValidation = std::optional<gatewayValidationError>;
void writeGatewayValidationError(http::ResponseWriter& w, const http::Request& r, const gatewayValidationError& err);

// The requested model: "" for none (absent, null, blank); passed on untrimmed.
std::pair<std::string, gatewayValidation> gatewayRequestModel(const gatewayBodyObject& object);

// YYYY-MM-DD naming a real calendar day, written exactly so.
bool isAPIVersionDate(std::string_view value);

gatewayValidation validateProviderGatewayHeaders(std::string_view providerKind, const http::Header& headers);
gatewayValidation validateGatewayRequestBodyForProvider(std::string_view endpoint, std::string_view providerKind,
                                                        std::string_view raw);
gatewayValidation validateGatewayRequestObjectForProvider(std::string_view endpoint, std::string_view providerKind,
                                                          const gatewayBodyObject* object);
gatewayValidation validateAnthropicMessagesCountTokensRequestBody(std::string_view raw);
gatewayValidation validateUnaryResponsesSiblingRequestBody(std::string_view raw, std::string_view label);
gatewayValidation validateResolvedGatewayBody(std::string_view endpoint, std::string_view providerKind,
                                              const gatewayJSONBody& body, const errs::Error& bodyErr,
                                              std::string_view raw);
// The check of a direct-evaluation body; installed by the evaluation routes.
// Without one, every body passes.
using evaluationBodyValidator = std::function<gatewayValidation(const gatewayBodyObject&)>;
void setEvaluationBodyValidator(evaluationBodyValidator v);

}  // namespace halyx::inferenceext
