// The names of llama.cpp model files: which texts are runtime model ids (the
// path of a model's primary file inside the models folder).
#pragma once

#include <string_view>

namespace halyx::modelstorage {

// A "/"-separated relative path of ASCII letters, digits and ".", "_", ":",
// "-" (never first in a part), no empty, "." or ".." part, ending in ".gguf"
// in any letter case.
bool ValidLlamaCppRuntimeModelID(std::string_view id);

}  // namespace halyx::modelstorage
