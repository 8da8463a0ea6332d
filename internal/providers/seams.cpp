#include "internal/providers/seams.h"

#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers::seams {

std::string LlamaCppModeForIdentity(std::string_view id) {
  std::string lower = textfmt::ascii_lower(id);
  if (lower.find("rerank") != std::string::npos) return "rerank";
  if (lower.find("embed") != std::string::npos) return "embed";
  return "generate";
}

bool IsBedrockClaudeModel(std::string_view modelID, const boost::json::object* metadata) {
  std::string identity;
  if (metadata) {
    if (auto it = metadata->find("upstreamModelId"); it != metadata->end() && it->value().is_string()) {
      std::string_view v(it->value().get_string().data(), it->value().get_string().size());
      if (!textfmt::trim_space(v).empty()) identity = std::string(v);
    }
  }
  if (identity.empty()) {
    auto slash = modelID.find('/');
    identity = std::string(slash == std::string_view::npos || slash + 1 >= modelID.size() ? modelID
                                                                                           : modelID.substr(slash + 1));
  }
  std::string lower = textfmt::ascii_lower(textfmt::trim_space(identity));
  return lower.starts_with("anthropic.") || lower.find(".anthropic.") != std::string::npos;
}

bool PromptCacheSupportedForModel(std::string_view kind, std::string_view upstreamModelID) {
  if (kind == "anthropic") return true;
  if (kind == "openrouter") return textfmt::ascii_lower(textfmt::trim_space(upstreamModelID)).starts_with("anthropic/");
  return false;
}

errs::Result<SpliceResult> SetFieldForObject(std::string_view data, std::string_view key, std::string_view value_json,
                                             size_t expected_fields) {
  auto members = rawjson::object_members(data);
  if (!members) return errs::fail("jsonsplice: malformed JSON");
  if (members->size() != expected_fields) return SpliceResult{};
  for (const auto& m : *members)
    if (m.key_token.of(data).find('\\') != std::string_view::npos) return SpliceResult{};
  auto out = rawjson::set_member(data, key, value_json);
  if (!out) return errs::fail("jsonsplice: malformed JSON");
  return SpliceResult{std::move(*out), true};
}

}  // namespace halyx::providers::seams

#include <boost/url/parse.hpp>

#include "internal/domain/catalog.h"

namespace halyx::providers::seams {

std::string ImageModelDiscoveryPath(const domain::Provider& provider) {
  if (provider.Kind != domain::ProviderKindOpenRouter) return {};
  auto u = boost::urls::parse_uri(textfmt::trim_space(provider.BaseURL));
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->has_userinfo() || u->has_query() ||
      u->has_fragment())
    return {};
  if (u->has_port() && u->port() != "443") return {};
  if (textfmt::ascii_lower(u->encoded_host()) != "openrouter.ai") return {};
  std::string path(u->encoded_path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "/api/v1" ? "/images/models" : "";
}

}  // namespace halyx::providers::seams

#include "internal/jsonx/jsonx.h"

namespace halyx::providers::seams {

std::string DecisionResult::json() const {
  std::string out;
  jsonx::Writer w(out);
  w.begin_object();
  w.key("answers");
  w.begin_object();
  for (const auto& [id, answer] : Answers) {
    w.key(id);
    w.value(answer);
  }
  w.end_object();
  w.key("model");
  w.string(Model);
  if (Usage) {
    w.key("usage");
    w.begin_object();
    w.key("input_tokens");
    w.integer(Usage->InputTokens);
    w.key("output_tokens");
    w.integer(Usage->OutputTokens);
    w.end_object();
  }
  w.end_object();
  return out;
}

errs::Result<std::string> DecisionContent(const DecisionResult& result, const domain::DecisionPreset& preset) {
  if (preset.Output == "json") {
    DecisionResult bare = result;
    bare.Usage.reset();
    return bare.json();
  }
  std::string out;
  for (const auto& q : preset.Questions) {
    auto it = result.Answers.find(q.ID);
    if (it == result.Answers.end()) continue;
    if (!out.empty()) out.push_back('\n');
    out += (q.Name.empty() ? q.ID : q.Name) + ": ";
    out += it->second.is_string() ? std::string(it->second.get_string()) : jsonx::encode(it->second);
  }
  return out;
}

}  // namespace halyx::providers::seams
