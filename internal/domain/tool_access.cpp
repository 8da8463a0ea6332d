#include "internal/domain/tool_access.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "internal/hashing/hashing.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::domain {

namespace json = jsonx::json;

bool ValidToolPolicy(std::string_view v) {
  return v == ToolPolicyAllow || v == ToolPolicyAsk || v == ToolPolicyAdminApproves || v == ToolPolicyBlock;
}

namespace {

// ---- input values

// Decimal digits without leading zeros, as text.
using Digits = std::string;

// Divides d by small in place; returns false (leaving d alone) when it does not divide.
bool divide_exact(Digits& d, int small) {
  std::string q;
  q.reserve(d.size());
  int rem = 0;
  for (char c : d) {
    rem = rem * 10 + (c - '0');
    int digit = rem / small;
    rem %= small;
    if (!q.empty() || digit != 0) q.push_back(static_cast<char>('0' + digit));
  }
  if (rem != 0) return false;
  d = q.empty() ? "0" : std::move(q);
  return true;
}

// base^exp in decimal (exp is small: at most the number of factors in a
// 128-digit mantissa).
Digits power(int base, int exp) {
  std::vector<uint32_t> limbs{1};  // little endian, base 1e9
  for (int k = 0; k < exp; ++k) {
    uint64_t carry = 0;
    for (auto& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * static_cast<uint64_t>(base) + carry;
      l = static_cast<uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  Digits out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

// The exact value of a JSON number text in lowest terms: "2", "-3/2", "1/10".
// The text is a valid JSON number within the input bounds.
std::string exact_rational(std::string_view text) {
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    bool eneg = ex.front() == '-';
    if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);
    for (char c : ex) {
      exp = exp * 10 + (c - '0');
      if (exp > 100000) break;  // bounded by the caller; this only guards the arithmetic
    }
    if (eneg) exp = -exp;
  }
  // value = digits * 10^scale
  Digits digits;
  long scale = exp;
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) {
    digits.assign(mant);
  } else {
    digits.assign(mant.substr(0, dot));
    digits.append(mant.substr(dot + 1));
    scale -= static_cast<long>(mant.size() - dot - 1);
  }
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";  // minus zero too
  digits.erase(0, nz);
  std::string sign = negative ? "-" : "";
  if (scale >= 0) return sign + digits + std::string(static_cast<size_t>(scale), '0');
  // Cancel common factors of ten, then of two or five.
  long k = -scale;
  while (k > 0 && digits.back() == '0') {
    digits.pop_back();
    --k;
  }
  if (k == 0) return sign + digits;
  int twos = 0, fives = 0;
  while (twos < k && divide_exact(digits, 2)) ++twos;
  while (fives < k && divide_exact(digits, 5)) ++fives;
  // denominator = 2^(k-twos) * 5^(k-fives); one of twos, fives is 0.
  Digits den;
  if (twos > 0) {
    den = power(5, twos) + std::string(static_cast<size_t>(k - twos), '0');
  } else {
    den = power(2, fives) + std::string(static_cast<size_t>(k - fives), '0');
  }
  return sign + digits + "/" + den;
}

// Every number in the value is short, finite as a double and has a bounded
// exponent.
bool boundedToolInputNumbers(const rawjson::Value& root) {
  std::vector<const rawjson::Value*> work{&root};
  while (!work.empty()) {
    const rawjson::Value* v = work.back();
    work.pop_back();
    switch (v->kind()) {
      case rawjson::Kind::Number: {
        const std::string& t = v->text();
        if (t.size() > static_cast<size_t>(maxToolInputNumberChars)) return false;
        if (!v->to_double()) return false;
        size_t e = t.find_first_of("eE");
        if (e != std::string::npos) {
          std::string_view ex = std::string_view(t).substr(e + 1);
          if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);  // the bound is symmetric
          long n = 0;
          for (char c : ex) {
            n = n * 10 + (c - '0');
            if (n > maxToolInputNumberExponent) return false;
          }
        }
        break;
      }
      case rawjson::Kind::Array:
        for (const auto& e : v->items()) work.push_back(&e);
        break;
      case rawjson::Kind::Object:
        for (const auto& m : v->members()) work.push_back(&m.value);
        break;
      default:
        break;
    }
  }
  return true;
}

// Members of an object in key order, a repeated key counting once with its
// last value (as a decoder into a map keeps it).
std::vector<const rawjson::Member*> sorted_members(const rawjson::Value& v) {
  std::vector<const rawjson::Member*> ms;
  ms.reserve(v.members().size());
  for (const auto& m : v.members()) ms.push_back(&m);
  std::stable_sort(ms.begin(), ms.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  size_t out = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1]->key == ms[i]->key) continue;
    ms[out++] = ms[i];
  }
  ms.resize(out);
  return ms;
}

// Writes a decoded value as compact JSON with sorted keys: plainly (numbers
// as their text, no HTML escaping) or in canonical form (numbers as
// ["number", exact value], arrays as ["array", [...]], HTML escaped).
// Iterative, so deep values cannot exhaust the stack.
void write_value(std::string& out, const rawjson::Value& root, bool canonical) {
  struct Frame {
    const rawjson::Value* v;
    size_t next = 0;
    std::vector<const rawjson::Member*> members;
  };
  std::vector<Frame> stack;
  auto open = [&](const rawjson::Value& v) {
    switch (v.kind()) {
      case rawjson::Kind::Null: out += "null"; break;
      case rawjson::Kind::Bool: out += v.get_bool() ? "true" : "false"; break;
      case rawjson::Kind::Number:
        if (canonical) {
          out += "[\"number\",\"";
          out += exact_rational(v.text());
          out += "\"]";
        } else {
          out += v.text();
        }
        break;
      case rawjson::Kind::String: jsonx::append_string(out, v.text(), canonical); break;
      case rawjson::Kind::Array:
        out += canonical ? "[\"array\",[" : "[";
        stack.push_back(Frame{&v});
        break;
      case rawjson::Kind::Object:
        out.push_back('{');
        stack.push_back(Frame{&v, 0, sorted_members(v)});
        break;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      if (f.next == f.v->items().size()) {
        out += canonical ? "]]" : "]";
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      open(f.v->items()[f.next++]);  // may move f
      continue;
    }
    if (f.next == f.members.size()) {
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    const rawjson::Member* m = f.members[f.next++];
    jsonx::append_string(out, m->key, canonical);
    out.push_back(':');
    open(m->value);  // may move f
  }
}

std::optional<rawjson::Value> decodeToolInputValue(std::string_view raw) {
  auto v = rawjson::parse(raw);
  if (!v || !boundedToolInputNumbers(*v)) return std::nullopt;
  return std::move(*v);
}

std::optional<rawjson::Value> decodeLimitedToolInputValue(std::string_view raw) {
  auto v = decodeToolInputValue(raw);
  if (!v) return std::nullopt;
  std::string plain;
  write_value(plain, *v, false);
  if (plain.size() > static_cast<size_t>(MaxToolInputValueBytes)) return std::nullopt;
  return v;
}

std::string canonicalToolInputValue(const rawjson::Value& v) {
  std::string out;
  write_value(out, v, true);
  return out;
}

bool allowed_by(const std::string& canonical, const std::vector<std::string>& canon_allowed) {
  return std::find(canon_allowed.begin(), canon_allowed.end(), canonical) != canon_allowed.end();
}

std::vector<std::string> canonical_list(const std::optional<std::vector<std::string>>& values) {
  std::vector<std::string> out;
  if (!values) return out;
  for (const auto& v : *values)
    if (auto c = CanonicalToolInputValue(v)) out.push_back(std::move(*c));
  return out;
}

// Compact JSON of a decoded record value, members in their order, numbers as
// the decoder held them. Non-finite numbers (an overflowing literal) fail.
std::optional<std::string> encode_decoded(const json::value& root) {
  std::string out;
  struct Frame {
    const json::value* v;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const json::value& v) -> bool {
    switch (v.kind()) {
      case json::kind::null: out += "null"; return true;
      case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
      case json::kind::int64: out += std::to_string(v.get_int64()); return true;
      case json::kind::uint64: out += std::to_string(v.get_uint64()); return true;
      case json::kind::double_:
        if (!std::isfinite(v.get_double())) return false;
        out += jsonx::format_number(v.get_double());
        return true;
      case json::kind::string:
        jsonx::append_string(out, std::string_view(v.get_string().data(), v.get_string().size()), false);
        return true;
      case json::kind::array:
        out.push_back('[');
        stack.push_back(Frame{&v});
        return true;
      case json::kind::object:
        out.push_back('{');
        stack.push_back(Frame{&v});
        return true;
    }
    return false;
  };
  if (!open(root)) return std::nullopt;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::value& v = *f.v;
    if (v.is_array()) {
      const auto& a = v.get_array();
      if (f.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      if (!open(a[f.next++])) return std::nullopt;
      continue;
    }
    const auto& o = v.get_object();
    if (f.next == o.size()) {
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    const auto& kv = *(o.begin() + static_cast<std::ptrdiff_t>(f.next++));
    jsonx::append_string(out, std::string_view(kv.key().data(), kv.key().size()), false);
    out.push_back(':');
    if (!open(kv.value())) return std::nullopt;
  }
  return out;
}

errs::Error input_value_error(std::string_view key) {
  return errs::New(fmt::format("json: {}: not a valid tool input value", key));
}

void write_raw_value(jsonx::Writer& w, const std::string& raw) {
  // The bytes were checked when they were read; a value that is not JSON
  // (only possible when set by hand) is written as null rather than
  // corrupting the document around it.
  auto c = rawjson::compact(raw, {.escape_html = w.options().escape_html});
  if (c)
    w.raw(*c);
  else
    w.null();
}

bool valid_tool_id_for_name(std::string_view id) {
  if (id.size() > static_cast<size_t>(maxMCPToolIDBytes)) return false;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  size_t dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == id.size()) return false;
  for (char c : id.substr(0, dot))
    if (!word(c)) return false;
  for (char c : id.substr(dot + 1))
    if (!word(c) && c != '.') return false;
  return true;
}

constexpr std::string_view kPlainPrefix = "hlx_";
constexpr std::string_view kHashedPrefix = "hlx_h_";
constexpr size_t kMinHashedName = kHashedPrefix.size() + mcpNameHashLength + 1 + 1 + 1 + mcpNameHashLength;

}  // namespace

// ---- records

void ToolInputRule::to_json(jsonx::Writer& w) const {
  w.begin_object();
  if (!FixedValue.empty()) {
    w.key("fixedValue");
    write_raw_value(w, FixedValue);
  }
  if (AllowedValues && !AllowedValues->empty()) {
    w.key("allowedValues");
    w.begin_array();
    for (const auto& v : *AllowedValues) write_raw_value(w, v);
    w.end_array();
  }
  w.end_object();
}

errs::Status ToolInputRule::from_json(const json::value& v, ToolInputRule& out, const jsonx::DecodeOptions& opts) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errs::fail(jsonx::type_error(v, "object", "inputs"));
  ToolInputRule r;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key == "fixedValue") {
      // A JSON null here is the fixed value null.
      auto text = encode_decoded(kv.value());
      if (!text) return errs::fail(input_value_error("fixedValue"));
      r.FixedValue = std::move(*text);
    } else if (key == "allowedValues") {
      if (kv.value().is_null()) {
        r.AllowedValues.reset();
        continue;
      }
      if (!kv.value().is_array()) return errs::fail(jsonx::type_error(kv.value(), "array", "allowedValues"));
      std::vector<std::string> values;
      values.reserve(kv.value().get_array().size());
      for (const auto& e : kv.value().get_array()) {
        auto text = encode_decoded(e);
        if (!text) return errs::fail(input_value_error("allowedValues"));
        values.push_back(std::move(*text));
      }
      r.AllowedValues = std::move(values);
    } else if (opts.refuse_unknown) {
      return errs::fail(fmt::format("json: unknown field \"{}\"", key));
    }
  }
  out = std::move(r);
  return {};
}

errs::Status ToolInputRule::from_raw(const rawjson::Value& v, ToolInputRule& out, const jsonx::DecodeOptions& opts) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errs::fail(jsonx::type_error(v, "object", "inputs"));
  ToolInputRule r;
  for (const auto& m : v.members()) {
    if (m.key == "fixedValue") {
      r.FixedValue = rawjson::write(m.value, {.escape_html = false});
    } else if (m.key == "allowedValues") {
      if (m.value.is_null()) {
        r.AllowedValues.reset();
        continue;
      }
      if (!m.value.is_array()) return errs::fail(jsonx::type_error(m.value, "array", "allowedValues"));
      std::vector<std::string> values;
      values.reserve(m.value.items().size());
      for (const auto& e : m.value.items()) values.push_back(rawjson::write(e, {.escape_html = false}));
      r.AllowedValues = std::move(values);
    } else if (opts.refuse_unknown) {
      return errs::fail(fmt::format("json: unknown field \"{}\"", m.key));
    }
  }
  out = std::move(r);
  return {};
}

// ---- operations

std::optional<std::string> CanonicalToolInputValue(std::string_view value) {
  auto v = decodeToolInputValue(value);
  if (!v) return std::nullopt;
  return canonicalToolInputValue(*v);
}

bool ToolInputValueAllowed(std::string_view value, const std::vector<std::string>& allowed) {
  auto v = decodeLimitedToolInputValue(value);
  if (!v) return false;
  std::string canonical = canonicalToolInputValue(*v);
  for (const auto& a : allowed) {
    auto ca = CanonicalToolInputValue(a);
    if (ca && *ca == canonical) return true;
  }
  return false;
}

bool ValidToolInputs(const ToolAccessRule& rule) {
  if (rule.Inputs.size() > static_cast<size_t>(MaxToolInputRules)) return false;
  if (!rule.Inputs.empty() && rule.ToolID.find('*') != std::string::npos) return false;
  for (const auto& [name, input] : rule.Inputs) {
    if (textfmt::trim_space(name).empty() || name.size() > static_cast<size_t>(maxToolInputNameBytes) ||
        name.find('\0') != std::string::npos)
      return false;
    bool fixed = !input.FixedValue.empty();
    bool listed = input.AllowedValues.has_value();
    if (fixed == listed) return false;
    if (fixed) {
      if (!decodeLimitedToolInputValue(input.FixedValue)) return false;
      continue;
    }
    const auto& values = *input.AllowedValues;
    if (values.empty() || values.size() > static_cast<size_t>(MaxToolInputValues)) return false;
    for (const auto& v : values)
      if (!decodeLimitedToolInputValue(v)) return false;
  }
  return true;
}

std::vector<ToolAccessRule> CloneToolAccess(const std::vector<ToolAccessRule>& rules) { return rules; }

std::optional<std::vector<ToolAccessRule>> CloneToolAccess(const std::optional<std::vector<ToolAccessRule>>& rules) {
  return rules;
}

std::optional<ToolInputRules> IntersectToolInputs(const ToolInputRules& local, const ToolInputRules& ceiling) {
  if (ceiling.empty()) return local;
  ToolInputRules result = local;
  for (const auto& [name, c] : ceiling) {
    auto it = result.find(name);
    if (it == result.end()) {
      result.emplace(name, c);
      continue;
    }
    ToolInputRule& l = it->second;
    std::vector<std::string> ceiling_values =
        c.FixedValue.empty() ? canonical_list(c.AllowedValues) : canonical_list(std::vector<std::string>{c.FixedValue});
    if (!l.FixedValue.empty()) {
      auto fixed = CanonicalToolInputValue(l.FixedValue);
      if (!fixed || !allowed_by(*fixed, ceiling_values)) return std::nullopt;
      continue;
    }
    if (!c.FixedValue.empty()) {
      if (ceiling_values.empty() || !allowed_by(ceiling_values.front(), canonical_list(l.AllowedValues)))
        return std::nullopt;
      l = c;
      continue;
    }
    std::vector<std::string> kept;
    if (l.AllowedValues) {
      for (const auto& v : *l.AllowedValues) {
        auto cv = CanonicalToolInputValue(v);
        if (cv && allowed_by(*cv, ceiling_values)) kept.push_back(v);
      }
    }
    if (kept.empty()) return std::nullopt;
    l.AllowedValues = std::move(kept);
  }
  return result;
}

std::string mcpNameHash(std::string_view text) {
  auto digest = hashing::sha256(text);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(mcpNameHashLength);
  // 16 bytes: five full groups of three, then one byte left over.
  for (int i = 0; i < 15; i += 3) {
    uint32_t n = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8) | digest[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  out.push_back(kAlphabet[digest[15] >> 2]);
  out.push_back(kAlphabet[(digest[15] & 3) << 4]);
  return out;
}

std::string MCPToolName(std::string_view toolID) {
  if (!valid_tool_id_for_name(toolID)) return {};
  size_t dot = toolID.find('.');
  std::string_view integration = toolID.substr(0, dot);
  std::string_view tool = toolID.substr(dot + 1);
  std::string plain;
  plain.reserve(kPlainPrefix.size() + toolID.size() + 1);
  plain.append(kPlainPrefix).append(integration).append("__").append(tool);
  if (plain.size() <= static_cast<size_t>(MaxMCPToolNameLength) && integration.find('_') == std::string_view::npos &&
      tool.find('.') == std::string_view::npos && !plain.starts_with(kHashedPrefix))
    return plain;
  std::string hashed;
  hashed.reserve(MaxMCPToolNameLength);
  hashed.append(kHashedPrefix).append(mcpNameHash(integration)).push_back('_');
  std::string head(tool.substr(0, 12));
  std::replace(head.begin(), head.end(), '.', '_');
  hashed.append(head).push_back('_');
  hashed.append(mcpNameHash(toolID));
  return hashed;
}

std::optional<std::string> MCPToolID(std::string_view name) {
  if (!name.starts_with(kPlainPrefix) || name.starts_with(kHashedPrefix) ||
      name.size() > static_cast<size_t>(MaxMCPToolNameLength))
    return std::nullopt;
  std::string_view rest = name.substr(kPlainPrefix.size());
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string id = fmt::format("{}.{}", rest.substr(0, sep), rest.substr(sep + 2));
  if (MCPToolName(id) != name) return std::nullopt;
  return id;
}

bool MCPToolNameForIntegration(std::string_view name, std::string_view integrationID) {
  if (name.size() < kMinHashedName || name.size() > static_cast<size_t>(MaxMCPToolNameLength)) return false;
  std::string prefix = fmt::format("{}{}_", kHashedPrefix, mcpNameHash(integrationID));
  return name.starts_with(prefix);
}

}  // namespace halyx::domain
