#include "internal/http/url.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::http {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

errs::Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return errs::fail(fmt::format("invalid URL escape {}", textfmt::quote(bad)));
      }
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Values::get(std::string_view name) const {
  auto* v = find(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Values::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void Values::set(std::string_view name, std::string_view value) {
  values_[std::string(name)] = {std::string(value)};
}

void Values::add(std::string_view name, std::string_view value) { values_[std::string(name)].emplace_back(value); }

void Values::del(std::string_view name) {
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    std::string key = query_escape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += query_escape(v);
    }
  }
  return out;
}

ParsedQuery parse_query(std::string_view raw) {
  ParsedQuery out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = errs::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = query_unescape(k);
    if (!key) {
      if (!out.err) out.err = key.error();
      continue;
    }
    auto value = query_unescape(v);
    if (!value) {
      if (!out.err) out.err = value.error();
      continue;
    }
    out.values.add(*key, *value);
  }
  return out;
}

std::string query_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string path_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

errs::Result<std::string> query_unescape(std::string_view s) { return unescape(s, true); }

errs::Result<std::string> path_unescape(std::string_view s) { return unescape(s, false); }

}  // namespace halyx::http
