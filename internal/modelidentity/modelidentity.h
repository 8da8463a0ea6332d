// One form for the names of models the service shares with other programs.
#pragma once

#include <string>
#include <string_view>

namespace halyx::modelidentity {

// An Ollama model reference trimmed, with ":latest" added when its last
// "/"-part has no tag. Case, host and namespace stay as written.
std::string CanonicalOllamaReference(std::string_view value);
// Both references name the same Ollama model: non-empty and equal once canonical.
bool SameOllamaReference(std::string_view left, std::string_view right);

}  // namespace halyx::modelidentity
