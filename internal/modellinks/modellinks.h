// Links from models that live elsewhere on the machine into the runtimes'
// model folders: the rules that name one Ollama model, and the manager that
// removes a link the service owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halyx::modellinks {

// The trimmed reference with ":latest" added when its last path part has no tag.
std::string CanonicalOllamaReference(std::string_view reference);
// Both name the same Ollama model (a non-empty canonical form, byte for byte).
bool SameOllamaReference(std::string_view a, std::string_view b);

struct OllamaLinkRemoval {
  // A link record for the reference existed.
  bool Linked = false;
  // A manifest for the reference still stands in the Ollama store.
  bool StillPresent = false;
  // Why the removal failed; empty on success.
  std::string Reason;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual OllamaLinkRemoval RemoveOllamaLink(std::string_view canonical_reference) = 0;
};

// The manager over a model cache root. Links into the Ollama store are not
// made by this build, so every reference reports "not linked" and nothing
// is touched.
std::shared_ptr<Manager> NewManager(std::string_view model_cache_root);

}  // namespace halyx::modellinks
