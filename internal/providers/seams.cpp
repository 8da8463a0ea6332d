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
