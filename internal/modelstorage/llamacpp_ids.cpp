#include "internal/modelstorage/llamacpp_ids.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::modelstorage {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_segment(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (ascii_alnum(c)) continue;
    const bool punct = c == '.' || c == '_' || c == ':' || c == '-';
    if (!punct || i == 0) return false;
  }
  return true;
}

}  // namespace

bool ValidLlamaCppRuntimeModelID(std::string_view id) {
  if (textfmt::trim_space(id).empty()) return false;
  if (id.find_first_of("\\\r\n[]") != std::string_view::npos) return false;
  std::string_view last;
  for (;;) {
    size_t slash = id.find('/');
    std::string_view part = id.substr(0, slash);
    if (!valid_segment(part)) return false;
    last = part;
    if (slash == std::string_view::npos) break;
    id.remove_prefix(slash + 1);
  }
  size_t dot = last.rfind('.');
  return dot != std::string_view::npos && textfmt::equal_fold(last.substr(dot), ".gguf");
}

}  // namespace halyx::modelstorage
