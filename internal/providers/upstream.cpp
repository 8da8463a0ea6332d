#include "internal/providers/upstream.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/jsonsplice/jsonsplice.h"
#include "internal/providers/image_references.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

using namespace std::string_view_literals;

struct PathRow {
  std::string_view family, openai, openrouter, local;
};

constexpr PathRow kPaths[] = {
    {"openai.chat_completions", "/chat/completions", "/chat/completions", "/chat/completions"},
    {"openai.embeddings", "/embeddings", "/embeddings", "/embeddings"},
    {"openai.responses", "/responses", "/responses", "/responses"},
    {"openai.images", "/images/generations", "/images", "/images/generations"},
    {"openai.audio_speech", "/audio/speech", "/audio/speech", "/audio/speech"},
    {"openai.audio_transcriptions", "/audio/transcriptions", "/audio/transcriptions", "/audio/transcriptions"},
    {"anthropic.messages", "", "/messages", "/messages"},
    {"rerank.documents", "", "", "/rerank"},
    {"evaluation.systemone", "", "", "/systemone"},
};

errs::Result<std::string> path_for(std::string_view family, std::string_view PathRow::*column,
                                   std::string_view adapter) {
  for (const auto& row : kPaths)
    if (row.family == family && !(row.*column).empty()) return std::string(row.*column);
  return errs::fail(fmt::format("endpoint {} is not supported by {} adapter", family, adapter));
}

// Forwarded caller headers by provider kind, in order.
std::vector<std::string_view> forwardable_headers(std::string_view kind) {
  if (kind == "openai") return {"OpenAI-Organization", "OpenAI-Project", "OpenAI-Beta", "X-Client-Request-Id"};
  if (kind == "anthropic" || kind == "bedrock") return {"anthropic-version", "anthropic-beta"};
  if (kind == "openrouter")
    return {"HTTP-Referer", "X-OpenRouter-Title", "X-Title", "X-OpenRouter-Categories",
            "X-OpenRouter-Experimental-Metadata"};
  for (auto local : {"openai-compatible-local"sv, "ollama"sv, "llamacpp"sv, "mlx"sv, "cliproxy"sv,
                     "foundationmodels"sv, "cluster"sv})
    if (kind == local) return {"anthropic-version", "anthropic-beta"};
  return {};
}

}  // namespace

errs::Result<std::string> upstreamMethod(const Request& request) {
  if (request.Method.empty()) return std::string("POST");
  if (request.Method == "GET" || request.Method == "POST" || request.Method == "DELETE") return request.Method;
  return errs::fail(fmt::format("provider request method {} is not supported", request.Method));
}

errs::Result<std::string> joinEndpoint(std::string_view baseURL, std::string_view path, std::string_view rawQuery) {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed) {
    if (boost::urls::parse_uri_reference(baseURL)) return errs::fail("provider base URL must include scheme and host");
    return errs::fail(errs::wrap(errs::New(parsed.error().message()), "parse provider base URL"));
  }
  if (parsed->scheme().empty() || !parsed->has_authority() || parsed->encoded_host().empty())
    return errs::fail("provider base URL must include scheme and host");
  if (parsed->has_userinfo() || !parsed->encoded_query().empty() || !parsed->encoded_fragment().empty())
    return errs::fail("provider base URL must not include username, password, query, or fragment");
  boost::urls::url u(*parsed);
  std::string_view tail = path;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  u.set_path(std::string(textfmt::trim_right(parsed->path(), '/')) + "/" + std::string(tail));
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  if (!rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

errs::Result<std::string> openAIPath(std::string_view family) { return path_for(family, &PathRow::openai, "openai"); }
errs::Result<std::string> openRouterPath(std::string_view family) {
  return path_for(family, &PathRow::openrouter, "openrouter");
}
errs::Result<std::string> localCompatiblePath(std::string_view family) {
  return path_for(family, &PathRow::local, "local compatibility");
}

errs::Result<std::string> localCompatibilityBaseURL(std::string_view fallback, const domain::Provider& provider) {
  if (!provider.BaseURL.empty()) return provider.BaseURL;
  if (!fallback.empty()) return std::string(fallback);
  return errs::fail(fmt::format("provider base URL is required for local compatibility provider {}", provider.Kind));
}

std::string upstreamModelID(const domain::Model& model) {
  if (auto [v, ok] = stringMetadata(model.Metadata, "upstreamModelId"); ok) return v;
  if (auto [v, ok] = stringMetadata(model.Metadata, "providerModelId"); ok) return v;
  if (!model.ProviderID.empty()) {
    std::string prefix = model.ProviderID + "/";
    if (std::string_view(model.ID).starts_with(prefix)) return model.ID.substr(prefix.size());
  }
  return model.ID;
}

errs::Result<std::string> encode_body_object(const BodyObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : object) {
    auto compacted = rawjson::compact(raw, rawjson::CompactOptions{.escape_html = true});
    if (!compacted) return errs::fail(compacted.error());
    if (!first) out.push_back(',');
    first = false;
    rawjson::write(out, JSON::string(key));
    out.push_back(':');
    out += *compacted;
  }
  out.push_back('}');
  return out;
}

errs::Result<std::string> bodyWithUpstreamModelObject(const BodyObject& object, const domain::Model& model) {
  BodyObject copy = object;
  copy["model"] = rawjson::write(JSON::string(upstreamModelID(model)));
  auto out = encode_body_object(copy);
  if (!out) return errs::fail(errs::wrap(out.error(), "encode upstream request body"));
  return out;
}

errs::Result<Bytes> bodyWithUpstreamModelRawObject(const Bytes& raw, const BodyObject& object,
                                                   const domain::Model& model) {
  std::string model_json = rawjson::write(JSON::string(upstreamModelID(model)));
  if (textfmt::valid_utf8(raw.view())) {
    auto spliced = jsonsplice::SetFieldForObject(raw.view(), "model", model_json, object.size());
    if (spliced && spliced->unchanged) return raw;
    if (spliced && spliced->applied) return Bytes(std::move(spliced->text));
  }
  auto encoded = bodyWithUpstreamModelObject(object, model);
  if (!encoded) return errs::fail(encoded.error());
  return Bytes(std::move(*encoded));
}

errs::Result<std::string> bodyWithUpstreamModelAndMutator(std::string_view raw,
                                                          const std::function<void(JSON&)>& mutate,
                                                          const domain::Model& model) {
  auto body = decodeProviderJSONObject(raw);
  if (!body) return errs::fail(errs::wrap(body.error(), "decode upstream request body"));
  if (mutate) mutate(*body);
  body->set("model", JSON::string(upstreamModelID(model)));
  return encodeProviderJSON(*body);
}

void forwardProviderHeaders(http::Header& dst, const http::Header& src, std::string_view kind) {
  if (src.empty()) return;
  for (auto name : forwardable_headers(kind)) {
    auto values = src.values(name);
    if (values.empty()) continue;
    dst.del(name);
    for (const auto& v : values)
      if (!textfmt::trim_space(v).empty()) dst.add(name, v);
  }
}

bool ForwardsHalyxSession(const domain::Provider& provider) {
  if (provider.Kind == domain::ProviderKindHalyx) return true;
  if (provider.Kind == domain::ProviderKindOpenAICompatibleLocal) return provider.LocalityOverride != "cloud";
  return false;
}

void setHalyxSessionHeader(http::Header& headers, std::string_view sessionID, const domain::Provider& provider) {
  headers.del(kSessionIDHeader);
  std::string_view id = textfmt::trim_space(sessionID);
  if (!id.empty() && ForwardsHalyxSession(provider)) headers.set(kSessionIDHeader, id);
}

bool IsOfficialOpenCodeEndpoint(std::string_view rawURL) {
  auto u = boost::urls::parse_uri(textfmt::trim_space(rawURL));
  if (!u) return false;
  if (textfmt::ascii_lower(u->scheme()) != "https") return false;
  if (textfmt::ascii_lower(u->host_address()) != kOpenCodeAPIHost) return false;
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  if (u->has_port() && u->port() != "443") return false;
  std::string path = textfmt::ascii_lower(textfmt::trim_right(u->encoded_path(), '/'));
  return path == "/zen/v1" || path == "/zen/go/v1";
}

std::string NormalizeOpenCodeSessionID(std::string_view value) {
  std::string id = textfmt::ascii_lower(textfmt::trim_space(value));
  if (id.size() != 8) return {};
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  return id;
}

void setOpenCodeHeaders(http::Header& headers, std::string_view sessionID, const domain::Provider& provider) {
  headers.del("X-OpenCode-Session");
  headers.del("X-OpenCode-Client");
  if (!IsOfficialOpenCodeEndpoint(provider.BaseURL)) return;
  headers.set("X-OpenCode-Client", "quav-halyx");
  if (std::string id = NormalizeOpenCodeSessionID(sessionID); !id.empty()) headers.set("X-OpenCode-Session", id);
}

void setProviderDiagnosticHeader(http::Header* headers, std::string_view kind, std::string_view id) {
  if (!headers || id.empty()) return;
  if (kind != domain::ProviderKindOpenAI && kind != domain::ProviderKindOpenRouter) return;
  if (!textfmt::trim_space(headers->get("X-Client-Request-Id")).empty()) return;
  headers->set("X-Client-Request-Id", id);
}

void setQuavHalyxOpenRouterAttribution(http::Header& headers) {
  headers.del("X-Title");
  headers.set("HTTP-Referer", kProductWebAddress);
  headers.set("X-OpenRouter-Title", "Quav Halyx");
}

bool usesImageCatalogRoute(const Request& request) {
  if (request.Endpoint != domain::EndpointOpenAIImages || !request.UpstreamPath.empty()) return false;
  if (ImageModelDiscoveryPath(request.Provider) != "/images/models") return false;
  auto it = request.Model.Metadata.find("imageCatalog");
  return it != request.Model.Metadata.end() && it->value().is_bool() && it->value().get_bool();
}

void stripImageCatalogResponseFormat(const Request&, JSON& body) { body.erase("response_format"); }

bool IsOfficialOpenAIEndpoint(const domain::Provider& provider) {
  if (provider.Kind != domain::ProviderKindOpenAI) return false;
  std::string_view base = textfmt::trim_space(provider.BaseURL);
  if (base.empty()) return true;
  auto u = boost::urls::parse_uri(base);
  if (!u) return false;
  if (textfmt::ascii_lower(u->scheme()) != "https") return false;
  if (textfmt::ascii_lower(u->host_address()) != kOpenAIOfficialHost) return false;
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  if (u->has_port() && u->port() != "443") return false;
  return textfmt::trim_right(u->encoded_path(), '/') == "/v1";
}

}  // namespace halyx::providers
