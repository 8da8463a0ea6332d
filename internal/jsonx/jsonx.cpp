#include "internal/jsonx/jsonx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "internal/jsontext/jsontext.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::jsonx {

void append_string(std::string& out, std::string_view s, bool escape_html) {
  jsontext::append_string(out, s, escape_html);
}

std::string format_number(double v) { return jsontext::format_number(v); }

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
      if (!opts_.keep_object_order) std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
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

errs::Result<rawjson::Value> parse_raw(std::string_view text) { return rawjson::parse(text); }

json::value to_value(const rawjson::Value& root) {
  // Iterative copy so deeply nested input cannot exhaust the stack.
  struct Frame {
    const rawjson::Value* src;
    json::value* dst;
  };
  json::value out;
  std::vector<Frame> stack{{&root, &out}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const rawjson::Value& v = *f.src;
    switch (v.kind()) {
      case rawjson::Kind::Null: *f.dst = nullptr; break;
      case rawjson::Kind::Bool: *f.dst = v.get_bool(); break;
      case rawjson::Kind::String: *f.dst = json::string(v.text()); break;
      case rawjson::Kind::Number: {
        if (auto i = v.to_int64()) {
          *f.dst = *i;
        } else if (auto d = v.to_double()) {
          *f.dst = *d;
        } else {
          *f.dst = std::strtod(v.text().c_str(), nullptr);
        }
        break;
      }
      case rawjson::Kind::Array: {
        auto& arr = f.dst->emplace_array();
        arr.resize(v.items().size());
        for (size_t i = 0; i < v.items().size(); ++i) stack.push_back({&v.items()[i], &arr[i]});
        break;
      }
      case rawjson::Kind::Object: {
        auto& obj = f.dst->emplace_object();
        for (const auto& m : v.members()) obj[m.key] = nullptr;  // last duplicate wins
        for (const auto& m : v.members()) {
          if (v.find(m.key) != &m.value) continue;
          stack.push_back({&m.value, &obj[m.key]});
        }
        break;
      }
    }
  }
  return out;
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

std::string_view kind_name(const rawjson::Value& v) { return rawjson::kind_name(v.kind()); }

errs::Error type_error(std::string_view kind, std::string_view want, std::string_view path) {
  if (path.empty()) return errs::New(fmt::format("json: cannot unmarshal {} into value of type {}", kind, want));
  return errs::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, path, want));
}

namespace node {

std::string raw_text(const json::value& v) { return encode(v); }
std::string raw_text(const rawjson::Value& v) { return rawjson::write(v, {.escape_html = false}); }

errs::Result<double> to_double(const json::value& v, std::string_view path) {
  if (!v.is_number()) return errs::fail(type_error(v, "number", path));
  double d = v.to_number<double>();
  if (!std::isfinite(d)) return errs::fail(type_error("number out of range", "float64", path));
  return d;
}

errs::Result<double> to_double(const rawjson::Value& v, std::string_view path) {
  if (!v.is_number()) return errs::fail(type_error(v, "number", path));
  auto d = v.to_double();
  if (!d || !std::isfinite(*d)) return errs::fail(type_error(fmt::format("number {}", v.text()), "float64", path));
  return *d;
}

errs::Result<Integer> to_integer(const json::value& v, std::string_view path) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    return Integer{x < 0, x < 0 ? static_cast<uint64_t>(-(x + 1)) + 1 : static_cast<uint64_t>(x)};
  }
  if (v.is_uint64()) return Integer{false, v.get_uint64()};
  return errs::fail(type_error(v, "integer", path));
}

errs::Result<Integer> to_integer(const rawjson::Value& v, std::string_view path) {
  if (!v.is_number()) return errs::fail(type_error(v, "integer", path));
  std::string_view t = v.text();
  Integer out;
  if (!t.empty() && t[0] == '-') {
    out.negative = true;
    t.remove_prefix(1);
  }
  auto res = std::from_chars(t.data(), t.data() + t.size(), out.magnitude);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size())
    return errs::fail(type_error(fmt::format("number {}", v.text()), "integer", path));
  if (out.negative && out.magnitude == 0) out.negative = false;
  return out;
}

}  // namespace node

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
