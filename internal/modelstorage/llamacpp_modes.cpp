#include "internal/modelstorage/llamacpp_modes.h"

#include <cctype>
#include <vector>

#include "internal/textfmt/textfmt.h"

namespace halyx::modelstorage {

namespace {

// Letters and digits of any script form tokens; every other byte separates.
std::vector<std::string> tokens_of(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c >= 0x80) {
      cur.push_back(static_cast<char>(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool normalizedTaskEquals(std::string_view value, std::string_view task) {
  value = textfmt::trim_space(value);
  if (value.size() != task.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ' ' || c == '.' || c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != task[i]) return false;
  }
  return true;
}

struct Signals {
  bool rerank = false, embed = false;
  void scan(std::string_view v) {
    if (v.empty()) return;
    for (auto t : {"text-classification", "cross-encoder"}) rerank = rerank || normalizedTaskEquals(v, t);
    for (auto t : {"feature-extraction", "sentence-transformers", "sentence-similarity"}) {
      embed = embed || normalizedTaskEquals(v, t);
    }
    for (const auto& tok : tokens_of(v)) {
      bool matched = false;
      for (auto t : {"rerank", "reranker", "reranking", "ranking", "crossencoder"}) {
        if (textfmt::equal_fold(tok, t)) matched = true;
      }
      if (matched) {
        rerank = true;
        continue;
      }
      for (auto t : {"embed", "embedding", "embeddings", "e5", "bge"}) {
        if (textfmt::equal_fold(tok, t)) embed = true;
      }
    }
  }
};

}  // namespace

std::string ClassifyLlamaCppMode(std::string_view runtime_model_id, const ggufmeta::Classification& c) {
  if (!c.DecisionType.empty()) return "decision";
  Signals s;
  s.scan(runtime_model_id);
  s.scan(c.Name);
  s.scan(c.Type);
  for (const auto& t : c.Tags) s.scan(t);
  if (s.rerank) return "rerank";
  if (s.embed) return "embed";
  return "generate";
}

std::string LlamaCppModeForFile(const std::string& path, std::string_view runtime_model_id) {
  auto c = ggufmeta::ParseClassificationFile(path);
  return ClassifyLlamaCppMode(runtime_model_id, c ? *c : ggufmeta::Classification{});
}

std::string LlamaCppDecisionTypeForFile(const std::string& path) {
  auto c = ggufmeta::ParseClassificationFile(path);
  return c ? c->DecisionType : "";
}

}  // namespace halyx::modelstorage
