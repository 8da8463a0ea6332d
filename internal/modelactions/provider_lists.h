// The machinery every provider model list shares: the list address, the
// request and its status errors and the bounded read of a list body. Used by
// the listings of each kind; the bodies are read by providermodels.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/url.h"
#include "internal/hubdownload/download.h"
#include "internal/modelactions/executor.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/transport.h"

namespace halyx::modelactions {

// The most of a provider's model list that is read; a longer list is an
// invalid answer, never a partial one.
inline constexpr size_t maxProviderModelListBytes = size_t{8} << 20;
inline constexpr size_t maxBedrockAuthSnippetBytes = 4096;
inline constexpr size_t maxMLXStatusBytes = size_t{8} << 20;
inline constexpr size_t maxTypeSafeModelListBytes = size_t{2} << 20;
inline constexpr int maxProviderListPages = 100;
inline constexpr int64_t mlxDecisionContextTokens = 16384;

// The MLX status list is read by the provider model lists.
using providermodels::decodeMLXModelTypes;

// "http://127.0.0.1:<port>/v1" of the first catalogue runtime of the kind
// with a port; "http://127.0.0.1:11434/v1" for ollama; otherwise empty.
std::string providerDiscoveryDefaultBaseURL(std::string_view kind);
// The provider's name in messages ("OpenAI", "llama.cpp", ...).
std::string providerDiscoveryName(std::string_view kind);

// The provider's base URL (or the default when it has none) joined with the
// path, with the query's keys in sorted order. Refuses a base without scheme
// or host, or with user information, a query or a fragment.
errs::Result<std::string> providerModelsURL(const domain::Provider& provider, std::string_view default_base,
                                            std::string_view path, const http::Values* query = nullptr);

// Sets a request's authentication headers.
using RequestDecorator = std::function<void(httpclient::Request&)>;
// "Authorization: Bearer <secret>": when the secret is not empty, or always.
RequestDecorator bearerDecorator(const credentials::Secret& secret, bool always = false);

// One GET of a model list. A 2xx answer is returned with its body unread;
// every other outcome is a coded error and the body is closed.
errs::Result<httpclient::Response> doProviderModels(httpclient::Doer& client, const ctx::Context& c,
                                                    const domain::Provider& provider, const credentials::Secret& secret,
                                                    const std::string& url, const RequestDecorator& decorate);
// The error is MODEL_ACTION_REQUEST_FAILED with "statusCode" 404.
bool providerModelsRequestNotFound(const errs::Error& err);
// MODEL_ACTION_INVALID_RESPONSE "<name> returned an invalid model list response."
errs::Error invalidProviderModelsResponse(std::string_view name, errs::Error cause = {});
// A list that could not be read into records: MODEL_ACTION_INVALID_RESPONSE
// with the reader's sentence and cause; any other error as it is.
errs::Error providerModelListError(const errs::Error& err);

// Reads and closes a list body of at most limit bytes; a longer body, or one
// that cannot be read, is the invalid-list error of the name.
errs::Result<std::string> readProviderModelList(httpclient::Response& response, std::string_view name,
                                                size_t limit = maxProviderModelListBytes);

// Closes a response body when it leaves scope.
using hubdownload::BodyCloser;

}  // namespace halyx::modelactions
