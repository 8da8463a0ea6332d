#include "internal/providers/seams.h"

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

}  // namespace halyx::providers::seams
