#include "internal/modellinks/modellinks.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

std::string CanonicalOllamaReference(std::string_view reference) {
  std::string_view ref = textfmt::trim_space(reference);
  if (ref.empty()) return "";
  size_t slash = ref.rfind('/');
  std::string_view last = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  if (last.find(':') == std::string_view::npos) return std::string(ref) + ":latest";
  return std::string(ref);
}

bool SameOllamaReference(std::string_view a, std::string_view b) {
  std::string ca = CanonicalOllamaReference(a);
  return !ca.empty() && ca == CanonicalOllamaReference(b);
}

namespace {

class unlinkedManager : public Manager {
 public:
  OllamaLinkRemoval RemoveOllamaLink(std::string_view) override { return {}; }
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::string_view) { return std::make_shared<unlinkedManager>(); }

}  // namespace halyx::modellinks
