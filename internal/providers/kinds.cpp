#include "internal/providers/kinds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/parse.hpp>

#include "internal/modelcaps/rules.h"
#include "internal/providers/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

using namespace std::string_view_literals;
using domain::EndpointFamily;

struct KindInfo {
  std::string_view kind;
  std::string_view group;  // "cloud", "local" or "network"
  std::string_view locality;
  std::string_view credential;
  bool decisions;
  std::vector<std::string_view> families;
};

const std::vector<KindInfo>& kind_table() {
  static const std::vector<KindInfo> table = {
      {"openai", "cloud", "cloud", "required", false,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "openai.images", "openai.audio_speech",
        "openai.audio_transcriptions"}},
      {"anthropic", "cloud", "cloud", "required", false, {"openai.chat_completions", "anthropic.messages"}},
      {"openrouter", "cloud", "cloud", "required", true,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages", "openai.images",
        "openai.audio_speech", "openai.audio_transcriptions"}},
      {"bedrock", "cloud", "cloud", "required", false,
       {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"azure", "cloud", "cloud", "required", false,
       {"openai.chat_completions", "openai.responses", "openai.embeddings", "openai.images", "openai.audio_speech",
        "openai.audio_transcriptions"}},
      {"typesafe", "cloud", "cloud", "required", false, {"evaluation.systemone"}},
      {"openai-compatible-local", "local", "", "optional", false,
       {"openai.chat_completions", "openai.embeddings", "openai.images", "openai.audio_speech",
        "openai.audio_transcriptions", "rerank.documents"}},
      {"ollama", "local", "local", "optional", true,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages"}},
      {"images", "local", "local", "forbidden", false, {"openai.images"}},
      {"llamacpp", "local", "local", "optional", true,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages", "rerank.documents"}},
      {"mlx", "local", "local", "optional", true,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages", "rerank.documents"}},
      {"cliproxy", "local", "local", "forbidden", false,
       {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"cluster", "local", "local", "forbidden", false, {"openai.chat_completions"}},
      {"foundationmodels", "local", "local", "optional", false, {"openai.chat_completions", "anthropic.messages"}},
      {"halyx", "network", "local", "required", false,
       {"openai.chat_completions", "openai.embeddings", "openai.responses", "anthropic.messages", "openai.images",
        "openai.audio_speech", "openai.audio_transcriptions", "rerank.documents"}},
  };
  return table;
}

const KindInfo* find_kind(std::string_view kind) {
  for (const auto& k : kind_table())
    if (k.kind == kind) return &k;
  return nullptr;
}

std::vector<domain::ProviderKind> kinds_of_group(std::string_view group) {
  std::vector<domain::ProviderKind> out;
  for (const auto& k : kind_table())
    if (k.group == group) out.emplace_back(k.kind);
  return out;
}

bool contains(const std::vector<EndpointFamily>& list, std::string_view family) {
  return std::find(list.begin(), list.end(), family) != list.end();
}

void add_unique(std::vector<EndpointFamily>& list, std::string_view family) {
  if (!contains(list, family)) list.emplace_back(family);
}

// Loopback, private, link-local (unicast or multicast) or unspecified.
bool local_ip(std::string_view host) {
  std::string text(host);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // IPv6 zone
  unsigned char v4[4];
  unsigned char v6[16];
  if (host.find('%') == std::string_view::npos && inet_pton(AF_INET, text.c_str(), v4) == 1) {
  } else if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      std::memcpy(v4, v6 + 12, 4);
    } else {
      static const unsigned char kZero[16] = {};
      static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(v6, kZero, 16) == 0 || std::memcmp(v6, kLoop, 16) == 0) return true;
      if ((v6[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
      if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10
      if (v6[0] == 0xff && v6[1] == 0x02) return true;           // ff02::/16
      return false;
    }
  } else {
    return false;
  }
  if (v4[0] == 127 || v4[0] == 10) return true;
  if (v4[0] == 172 && (v4[1] & 0xf0) == 16) return true;
  if (v4[0] == 192 && v4[1] == 168) return true;
  if (v4[0] == 169 && v4[1] == 254) return true;
  if (v4[0] == 224 && v4[1] == 0 && v4[2] == 0) return true;
  return v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
}

bool is_ip(std::string_view host) {
  std::string text(host);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

domain::ProviderLocality compatible_local_locality(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(base_url));
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority()) return std::string(ProviderLocalityUnknown);
  std::string host = parsed->host_address();
  if (host.empty()) return std::string(ProviderLocalityUnknown);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = textfmt::ascii_lower(host);
  std::string_view h(host);
  if (h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local")) return "local";
  if (is_ip(h)) return local_ip(h) ? "local" : std::string(ProviderLocalityUnknown);
  if (!h.empty() && h.find('.') == std::string_view::npos) return "local";
  return std::string(ProviderLocalityUnknown);
}

}  // namespace

std::vector<domain::ProviderKind> CloudProviderKinds() { return kinds_of_group("cloud"); }
std::vector<domain::ProviderKind> LocalProviderKinds() { return kinds_of_group("local"); }
std::vector<domain::ProviderKind> NetworkProviderKinds() { return kinds_of_group("network"); }

bool IsPublicProviderKind(std::string_view kind) { return find_kind(kind) != nullptr; }

bool IsLocalProviderKind(std::string_view kind) {
  const KindInfo* k = find_kind(kind);
  return k && k->group == "local";
}

domain::ProviderLocality ProviderLocality(const domain::Provider& provider) {
  if (provider.LocalityOverride == "local" || provider.LocalityOverride == "cloud") return provider.LocalityOverride;
  if (provider.Kind == domain::ProviderKindOpenAICompatibleLocal) return compatible_local_locality(provider.BaseURL);
  const KindInfo* k = find_kind(provider.Kind);
  if (!k) return std::string(ProviderLocalityUnknown);
  return std::string(k->locality);
}

bool IsLocalProvider(const domain::Provider& provider) { return ProviderLocality(provider) == "local"; }

CredentialPolicyValue CredentialPolicy(std::string_view kind) {
  const KindInfo* k = find_kind(kind);
  return std::string(k ? k->credential : CredentialForbidden);
}

bool RequiresCredential(std::string_view kind) { return CredentialPolicy(kind) == CredentialRequired; }

std::vector<EndpointFamily> EndpointFamiliesForKind(std::string_view kind) {
  std::vector<EndpointFamily> out;
  if (const KindInfo* k = find_kind(kind))
    for (auto f : k->families) out.emplace_back(f);
  return out;
}

bool decisionCapableKind(std::string_view kind) {
  const KindInfo* k = find_kind(kind);
  return k && k->decisions;
}

bool KindServesEndpoint(std::string_view kind, std::string_view family) {
  if (family == domain::EndpointEvaluationSystemOne && decisionCapableKind(kind)) return true;
  return contains(EndpointFamiliesForKind(kind), family);
}

std::pair<std::vector<EndpointFamily>, bool> localServingFamiliesForIdentity(std::string_view upstreamModelID) {
  std::string mode = seams::LlamaCppModeForIdentity(upstreamModelID);
  if (mode == "embed") return {{EndpointFamily(domain::EndpointOpenAIEmbeddings)}, true};
  if (mode == "rerank") return {{EndpointFamily(domain::EndpointRerankDocuments)}, true};
  return {{EndpointFamily(domain::EndpointOpenAIChatCompletions), EndpointFamily(domain::EndpointOpenAIResponses),
           EndpointFamily(domain::EndpointAnthropicMessages)},
          false};
}

std::pair<std::vector<EndpointFamily>, bool> dedicatedModelEndpointFamilies(std::string_view kind,
                                                                            std::string_view upstreamModelID) {
  std::string id = textfmt::ascii_lower(textfmt::trim_space(upstreamModelID));
  std::string_view name(id);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string_view family;
  for (auto prefix : {"gpt-image-"sv, "chatgpt-image-"sv, "dall-e-"sv, "grok-imagine-image"sv, "grok-2-image-"sv})
    if (name.starts_with(prefix)) family = domain::EndpointOpenAIImages;
  if (name.starts_with("text-embedding-")) family = domain::EndpointOpenAIEmbeddings;
  if (family.empty()) return {{}, false};
  if (contains(EndpointFamiliesForKind(kind), family)) return {{EndpointFamily(family)}, true};
  return {{}, true};
}

std::vector<std::string> metadataStringValues(const boost::json::value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : value->get_array()) {
    if (!item.is_string()) continue;
    std::string v = textfmt::ascii_lower(
        textfmt::trim_space(std::string_view(item.get_string().data(), item.get_string().size())));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::pair<std::vector<EndpointFamily>, bool> dedicatedOutputModalityEndpointFamilies(
    std::string_view kind, const boost::json::object& metadata) {
  auto it = metadata.find("outputModalities");
  auto values = metadataStringValues(it == metadata.end() ? nullptr : &it->value());
  if (values.empty()) return {{}, false};
  auto kind_families = EndpointFamiliesForKind(kind);
  std::vector<EndpointFamily> out;
  auto add_if_served = [&](std::string_view family) {
    if (contains(kind_families, family)) add_unique(out, family);
  };
  for (const auto& v : values) {
    if (v == "text") {
      add_if_served(domain::EndpointOpenAIChatCompletions);
      add_if_served(domain::EndpointOpenAIResponses);
      add_if_served(domain::EndpointAnthropicMessages);
    } else if (v == "image") {
      add_if_served(domain::EndpointOpenAIImages);
    } else if (v == "decision" || v == "decisions") {
      if (decisionCapableKind(kind)) add_unique(out, domain::EndpointEvaluationSystemOne);
    } else if (v == "embedding" || v == "embeddings") {
      add_if_served(domain::EndpointOpenAIEmbeddings);
    }
  }
  return {out, true};
}

std::vector<EndpointFamily> EndpointFamiliesForModel(std::string_view kind, std::string_view upstreamModelID) {
  if (kind == domain::ProviderKindBedrock) {
    if (modelcaps::IsBedrockClaudeModel(upstreamModelID))
      return {EndpointFamily(domain::EndpointOpenAIChatCompletions), EndpointFamily(domain::EndpointAnthropicMessages)};
    if (upstreamModelID.starts_with("openai.") || upstreamModelID.find(".openai.") != std::string_view::npos)
      return {EndpointFamily(domain::EndpointOpenAIChatCompletions), EndpointFamily(domain::EndpointOpenAIResponses)};
    return {EndpointFamily(domain::EndpointOpenAIChatCompletions)};
  }
  if (auto [families, dedicated] = dedicatedModelEndpointFamilies(kind, upstreamModelID); dedicated) return families;
  if (kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindMLX)
    return localServingFamiliesForIdentity(upstreamModelID).first;
  return EndpointFamiliesForKind(kind);
}

std::pair<std::string, bool> stringMetadata(const boost::json::object& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->value().is_string()) return {{}, false};
  std::string_view v(it->value().get_string().data(), it->value().get_string().size());
  if (textfmt::trim_space(v).empty()) return {{}, false};
  return {std::string(v), true};
}

namespace {

std::vector<EndpointFamily> provider_model_families(const domain::Provider& provider, const domain::Model& model) {
  const std::string& kind = provider.Kind;
  if (kind == domain::ProviderKindTypesafe) return {EndpointFamily(domain::EndpointEvaluationSystemOne)};
  if (auto it = model.Metadata.find("speculativeDraft");
      it != model.Metadata.end() && it->value().is_bool() && it->value().get_bool())
    return {};
  if (decisionCapableKind(kind) && contains(model.EndpointFamilies, domain::EndpointEvaluationSystemOne))
    return {EndpointFamily(domain::EndpointEvaluationSystemOne)};
  std::string upstream;
  if (auto [v, ok] = stringMetadata(model.Metadata, "upstreamModelId"); ok) {
    upstream = v;
  } else {
    upstream = model.ID;
    std::string prefix = provider.ID + "/";
    if (!provider.ID.empty() && std::string_view(upstream).starts_with(prefix)) upstream.erase(0, prefix.size());
  }
  if (auto [families, dedicated] = dedicatedOutputModalityEndpointFamilies(kind, model.Metadata); dedicated)
    return families;
  if (auto [families, dedicated] = dedicatedModelEndpointFamilies(kind, upstream); dedicated) return families;
  if (kind == domain::ProviderKindOpenAI) {
    auto it = model.Metadata.find("providerSync");
    bool synced = it != model.Metadata.end() && it->value().is_bool() && it->value().get_bool();
    if (synced && contains(model.EndpointFamilies, domain::EndpointOpenAIChatCompletions)) {
      std::vector<EndpointFamily> out;
      for (const auto& f : model.EndpointFamilies)
        if (f != domain::EndpointOpenAIImages) out.push_back(f);
      return out;
    }
  }
  if (kind == domain::ProviderKindLlamaCpp) {
    if (model.EndpointFamilies.size() == 1 && (model.EndpointFamilies[0] == domain::EndpointRerankDocuments ||
                                               model.EndpointFamilies[0] == domain::EndpointOpenAIEmbeddings))
      return model.EndpointFamilies;
    return EndpointFamiliesForModel(kind, upstream);
  }
  if (kind == domain::ProviderKindMLX) {
    if (auto [families, dedicated] = localServingFamiliesForIdentity(upstream); dedicated) return families;
  }
  return model.EndpointFamilies;
}

}  // namespace

std::vector<EndpointFamily> EndpointFamiliesForProviderModel(const domain::Provider& provider,
                                                             const domain::Model& model) {
  auto families = provider_model_families(provider, model);
  if (provider.Kind == domain::ProviderKindOllama)
    std::erase(families, EndpointFamily(domain::EndpointOpenAIImages));
  return families;
}

}  // namespace halyx::providers
