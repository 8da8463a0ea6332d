// The pieces of one upstream call that need no transport: method, URL, paths
// by endpoint family, the body with the upstream model id written into it,
// and the headers every provider call carries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/providers/json_body.h"
#include "internal/providers/types.h"

namespace halyx::providers {

// Public addresses the provider layer talks to or names.
inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAIOfficialHost = "api.openai.com";
inline constexpr std::string_view kOpenRouterDefaultBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kTypeSafeDefaultBaseURL = "https://api.typesafe.ai/v1";
inline constexpr std::string_view kOpenCodeAPIHost = "opencode.ai";
inline constexpr std::string_view kProductWebAddress = "https://quavhalyx.com";

inline constexpr std::string_view kRequestIDHeader = "X-Quav-Halyx-Request-Id";
inline constexpr std::string_view kSessionIDHeader = "X-Quav-Halyx-Session-Id";
inline constexpr std::string_view kHopHeader = "X-Quav-Halyx-Hop";

// The largest hop count a receiving node accepts from another node.
inline constexpr int64_t MaxHalyxHops = 3;

// Changes a decoded request body in place before the model id is written.
using BodyMutator = std::function<void(const Request&, JSON& body)>;

errs::Result<std::string> upstreamMethod(const Request& request);
errs::Result<std::string> joinEndpoint(std::string_view baseURL, std::string_view path, std::string_view rawQuery);

errs::Result<std::string> openAIPath(std::string_view family);
errs::Result<std::string> openRouterPath(std::string_view family);
errs::Result<std::string> localCompatiblePath(std::string_view family);

errs::Result<std::string> localCompatibilityBaseURL(std::string_view fallback, const domain::Provider& provider);

std::string upstreamModelID(const domain::Model& model);
inline std::string UpstreamModelID(const domain::Model& model) { return upstreamModelID(model); }

// The body with the upstream model's ID as "model": raw itself (its buffer
// shared) when it already says so, else one new buffer.
errs::Result<Bytes> bodyWithUpstreamModelRawObject(const Bytes& raw, const BodyObject& object,
                                                   const domain::Model& model);
// Compact JSON of a split body: keys in ascending order, each raw value compacted.
errs::Result<std::string> encode_body_object(const BodyObject& object);
errs::Result<std::string> bodyWithUpstreamModelObject(const BodyObject& object, const domain::Model& model);
errs::Result<std::string> bodyWithUpstreamModelAndMutator(std::string_view raw,
                                                          const std::function<void(JSON&)>& mutate,
                                                          const domain::Model& model);

void forwardProviderHeaders(http::Header& dst, const http::Header& src, std::string_view kind);
bool ForwardsHalyxSession(const domain::Provider& provider);
void setHalyxSessionHeader(http::Header& headers, std::string_view sessionID, const domain::Provider& provider);
// OpenAI itself: kind "openai" at https://api.openai.com/v1 (or no base URL).
bool IsOfficialOpenAIEndpoint(const domain::Provider& provider);
bool IsOfficialOpenCodeEndpoint(std::string_view rawURL);
std::string NormalizeOpenCodeSessionID(std::string_view value);
void setOpenCodeHeaders(http::Header& headers, std::string_view sessionID, const domain::Provider& provider);
void setProviderDiagnosticHeader(http::Header* headers, std::string_view kind, std::string_view id);
void setQuavHalyxOpenRouterAttribution(http::Header& headers);

// The image catalogue route of OpenAI-compatible providers.
bool usesImageCatalogRoute(const Request& request);
void stripImageCatalogResponseFormat(const Request& request, JSON& body);

}  // namespace halyx::providers
