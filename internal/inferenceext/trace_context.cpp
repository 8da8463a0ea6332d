#include "internal/inferenceext/trace_context.h"

#include <boost/url/parse.hpp>

#include "internal/inferenceext/request_checks.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

std::string boundedTraceHeaderValue(std::string_view raw, size_t maxBytes) {
  std::string_view v = textfmt::trim_space(raw);
  if (v.empty() || v.size() > maxBytes) return "";
  // Control characters: C0, DEL and the C1 range (U+0080..U+009F is the
  // two-byte sequence C2 80..C2 9F). Invalid UTF-8 counts as ordinary bytes.
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) return "";
    if (c == 0xC2 && i + 1 < v.size()) {
      unsigned char n = static_cast<unsigned char>(v[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return "";
    }
  }
  return std::string(v);
}

std::string traceOrigin(std::string_view raw) {
  std::string v = boundedTraceHeaderValue(raw, 256);
  if (v.empty() || v == "null") return "";
  auto u = boost::urls::parse_uri(v);
  if (!u || !u->has_authority() || u->has_userinfo() || u->encoded_host().empty()) return "";
  std::string scheme = textfmt::ascii_lower(u->scheme());
  if (scheme != "http" && scheme != "https") return "";
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

std::string traceAnthropicVersion(std::string_view raw) {
  std::string v = boundedTraceHeaderValue(raw, 10);
  return isAPIVersionDate(v) ? v : "";
}

bool traceHeaderToken(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::string traceHeaderTokenList(std::string_view raw) {
  std::string v = boundedTraceHeaderValue(raw, 128);
  if (v.empty()) return "";
  std::string_view rest = v;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = textfmt::trim_space(rest.substr(0, comma));
    if (!traceHeaderToken(piece)) return "";
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return v;
}

std::string traceLanguageList(std::string_view raw) {
  std::string v = boundedTraceHeaderValue(raw, 128);
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ',' ||
              c == ';' || c == '=' || c == '*' || c == '.' || c == ' ';
    if (!ok) return "";
  }
  return v;
}

std::string traceBackgroundMarker(std::string_view raw) {
  std::string v = textfmt::ascii_lower(textfmt::trim_space(raw));
  return (v == "1" || v == "on" || v == "yes" || v == "true") ? "true" : "";
}

std::vector<domain::InferenceRequestHeader> traceClientHeaders(const http::Header& headers) {
  using Norm = std::string (*)(std::string_view);
  static constexpr std::pair<std::string_view, Norm> table[] = {
      {"origin", traceOrigin},
      {"anthropic-version", traceAnthropicVersion},
      {"openai-beta", traceHeaderTokenList},
      {"accept-language", traceLanguageList},
      {"x-quav-halyx-background", traceBackgroundMarker},
  };
  std::vector<domain::InferenceRequestHeader> out;
  for (const auto& [name, norm] : table) {
    if (!headers.has(name)) continue;
    std::string v = norm(headers.get(name));
    if (!v.empty()) out.push_back({std::string(name), std::move(v)});
  }
  return out;
}

}  // namespace halyx::inferenceext
