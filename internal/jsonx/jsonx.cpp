#include "internal/jsonx/jsonx.h"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>

#include "internal/textfmt/textfmt.h"

namespace halyx::jsonx {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void append_string(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = textfmt::decode_rune(s, i);
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  auto d = textfmt::shortest_decimal(v);
  std::string out;
  if (d.negative && d.digits != "0") out.push_back('-');
  int exp = d.digits == "0" ? 0 : d.point - 1;
  if (exp < -6 || exp >= 21) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ae = std::abs(exp);
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return out;
  }
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_.push_back(',');
    stack_.back() = true;
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::integer(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::uinteger(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v) && !non_finite_) {
    non_finite_ = true;
    first_non_finite_ = v;
  }
  out_ += format_number(v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_string(out_, v, opts_.escape_html);
}
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(false);
}
void Writer::key(std::string_view k) {
  if (!stack_.empty()) {
    if (stack_.back()) out_.push_back(',');
    stack_.back() = true;
  }
  append_string(out_, k, opts_.escape_html);
  out_.push_back(':');
  after_key_ = true;
}
void Writer::end_object() {
  out_.push_back('}');
  stack_.pop_back();
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(false);
}
void Writer::end_array() {
  out_.push_back(']');
  stack_.pop_back();
}

void Writer::value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: null(); break;
    case json::kind::bool_: boolean(v.get_bool()); break;
    case json::kind::int64: integer(v.get_int64()); break;
    case json::kind::uint64: uinteger(v.get_uint64()); break;
    case json::kind::double_: number(v.get_double()); break;
    case json::kind::string: string(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      break;
    case json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const json::key_value_pair*> entries;
      entries.reserve(obj.size());
      for (const auto& kv : obj) entries.push_back(&kv);
      std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
      });
      begin_object();
      for (const auto* kv : entries) {
        key(std::string_view(kv->key().data(), kv->key().size()));
        value(kv->value());
      }
      end_object();
      break;
    }
  }
}

errs::Result<json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options po;
  po.max_depth = 10000;
  json::value v = json::parse(text, ec, {}, po);
  if (ec) return errs::fail(fmt::format("invalid JSON: {}", ec.message()));
  return v;
}

std::string_view kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

errs::Error type_error(const json::value& v, std::string_view want, std::string_view path) {
  if (path.empty()) return errs::New(fmt::format("json: cannot unmarshal {} into value of type {}", kind_name(v), want));
  return errs::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind_name(v), path, want));
}

std::optional<int64_t> as_int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.223372036854775808e18 || d >= 9.223372036854775808e18)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> as_double(const json::value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.to_number<double>();
}

std::optional<std::string_view> as_string(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_string().data(), v.get_string().size());
}

const json::value* find(const json::object& o, std::string_view key) { return o.if_contains(key); }

const json::value* find(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

}  // namespace halyx::jsonx
