#include "internal/providers/seams.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::providers::seams {

std::string LlamaCppModeForIdentity(std::string_view id) {
  std::string lower = textfmt::ascii_lower(id);
  if (lower.find("rerank") != std::string::npos) return "rerank";
  if (lower.find("embed") != std::string::npos) return "embed";
  return "generate";
}

}  // namespace halyx::providers::seams
