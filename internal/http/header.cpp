#include "internal/http/header.h"
#include "internal/http/field_lists.h"

#include <algorithm>

namespace halyx::http {

namespace {

bool is_token_byte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_token_byte(static_cast<unsigned char>(c)); });
}

std::string canonical_key(std::string_view name) {
  std::string out(name);
  for (char c : name) {
    if (!is_token_byte(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [k, v] : fields) add(k, v);
}

std::string Header::get(std::string_view name) const {
  std::string key = canonical_key(name);
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Header::values(std::string_view name) const {
  std::string key = canonical_key(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Header::has(std::string_view name) const {
  std::string key = canonical_key(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

void Header::set(std::string_view name, std::string_view value) {
  std::string key = canonical_key(name);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::string(value));
    return;
  }
  first->second = std::string(value);
  auto idx = first - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + idx + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void Header::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonical_key(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::string key = canonical_key(name);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

std::vector<std::string> Header::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

bool has_token(std::string_view value, std::string_view token) {
  size_t i = 0;
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view part = value.substr(i, comma - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequal(part, token)) return true;
    i = comma + 1;
  }
  return false;
}

std::vector<std::string> list_elements(const Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (!iequal(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace halyx::http
