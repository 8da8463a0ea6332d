// Ollama model references: "model", "namespace/model" or
// "host/namespace/model", each with an optional ":tag".
#include "internal/modelidentity/modelidentity.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelidentity {

std::string CanonicalOllamaReference(std::string_view value) {
  std::string ref = textfmt::trimmed(value);
  if (ref.empty()) return ref;
  size_t slash = ref.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(ref) : std::string_view(ref).substr(slash + 1);
  if (last.find(':') == std::string_view::npos) ref += ":latest";
  return ref;
}

bool SameOllamaReference(std::string_view left, std::string_view right) {
  std::string l = CanonicalOllamaReference(left);
  return !l.empty() && l == CanonicalOllamaReference(right);
}

}  // namespace halyx::modelidentity
