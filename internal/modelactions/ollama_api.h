// Requests to an Ollama server's own API (the managed runtime, or an Ollama
// server a provider record names) and the records read from its replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/transport.h"

namespace halyx::modelactions {

inline constexpr size_t maxOllamaTagsBytes = size_t{8} << 20;
inline constexpr size_t maxOllamaShowBytes = size_t{4} << 20;
inline constexpr size_t maxOllamaErrorBytes = size_t{16} << 10;
// The running-model list of a residency check.
inline constexpr size_t maxOllamaStatusBytes = size_t{16} << 10;
// One event line of a streamed pull.
inline constexpr size_t maxOllamaPullEventBytes = size_t{1} << 20;

// The tag list's and model details' records and readings are the provider
// model lists' own.
using providermodels::ollamaModelDetails;
using providermodels::ollamaRuntimeName;
using providermodels::ollamaShowResponse;
using providermodels::ollamaTagMetadata;
using providermodels::ollamaTagModel;
using providermodels::ollamaTagsResponse;

// The URL of an API path on the service's root (a trailing "/v1" of the base
// URL dropped; without a base URL, the catalogue's loopback port of the id).
errs::Result<std::string> ollamaAPIURL(const domain::Service& service, std::string_view path);

// One request to the Ollama API with "Accept" JSON, a JSON body when given
// and a bearer secret when not empty. A 2xx answer is returned unread; other
// answers are coded errors with "statusCode" and the server's own message.
errs::Result<httpclient::Response> doOllamaWithSecret(httpclient::Doer& client, const ctx::Context& c,
                                                      const domain::Service& service, const credentials::Secret& secret,
                                                      std::string_view method, std::string_view path,
                                                      const std::optional<boost::json::value>& body);

// The details of one model (POST "/api/show"), read within 4 MiB.
errs::Result<ollamaShowResponse> showOllamaModel(httpclient::Doer& client, const ctx::Context& c,
                                                 const domain::Service& service, const credentials::Secret& secret,
                                                 std::string_view model);

}  // namespace halyx::modelactions
