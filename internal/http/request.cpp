#include "internal/http/request.h"

namespace halyx::http {

std::string Request::path_value(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::set_path_value(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Values Request::query() const { return parse_query(raw_query).values; }

std::string Request::query_value(std::string_view name) const { return query().get(name); }

errs::Result<ParsedTarget> parse_target(std::string_view target) {
  ParsedTarget out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (rest.empty()) return errs::fail("missing request target");
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return errs::fail("malformed request target");
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return errs::fail("malformed request target");
    }
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  auto path = path_unescape(raw_path);
  if (!path) return errs::fail(path.error());
  out.path = std::move(*path);
  return out;
}

}  // namespace halyx::http
