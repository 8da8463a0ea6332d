// Which serving mode a llama.cpp model has: "generate", "embed", "rerank" or
// "decision", from its id and what its GGUF header says about it.
#pragma once

#include <string>
#include <string_view>

#include "internal/ggufmeta/ggufmeta.h"

namespace halyx::modelstorage {

// A declared decision type gives "decision"; otherwise a rerank signal in the
// id, name, type or tags beats an embed signal, and neither gives "generate".
std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const ggufmeta::Classification& c);
// The mode by the file's classification (an unreadable file by its id alone).
std::string LlamaCppModeForFile(const std::string& path, std::string_view runtime_model_id);
// The file's declared decision type; empty when none or unreadable.
std::string LlamaCppDecisionTypeForFile(const std::string& path);

}  // namespace halyx::modelstorage
