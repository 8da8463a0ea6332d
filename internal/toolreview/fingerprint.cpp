#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "internal/hashing/hashing.h"
#include "internal/rawjson/rawjson.h"
#include "internal/toolreview/toolreview.h"

namespace halyx::toolreview {

namespace {

// Deeper schemas than this are not fingerprinted (and so never accepted).
constexpr int maxDepth = 1000;

// The shortest decimal text that reads back to the same double, in plain
// notation unless the exponent is below -6 or at least 21.
bool append_number(std::string& out, const rawjson::Value& v) {
  auto d = v.to_double();
  if (!d || !std::isfinite(*d)) return false;
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, *d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view s(sci, static_cast<size_t>(end - sci));
  auto e = s.find('e');
  int exponent = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -6 || exponent >= 21) {
    out.append(s.substr(0, e));
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
    return true;
  }
  // Plain notation from the same shortest digits.
  std::string_view mantissa = s.substr(0, e);
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  if (exponent >= 0) {
    auto whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  }
  return true;
}

void append_string(std::string& out, const std::string& s) {
  rawjson::write(out, rawjson::Value::string(s), {.escape_html = true});
}

bool append_value(std::string& out, const rawjson::Value& v, int depth) {
  if (depth > maxDepth) return false;
  switch (v.kind()) {
    case rawjson::Kind::Null:
      out += "null";
      return true;
    case rawjson::Kind::Bool:
      out += v.get_bool() ? "true" : "false";
      return true;
    case rawjson::Kind::Number:
      return append_number(out, v);
    case rawjson::Kind::String:
      append_string(out, v.text());
      return true;
    case rawjson::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case rawjson::Kind::Object: {
      // A decoder into a map keeps the last of repeated keys.
      std::map<std::string_view, const rawjson::Value*> sorted;
      for (const auto& m : v.members()) sorted[m.key] = &m.value;
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, std::string(key));
        out.push_back(':');
        if (!append_value(out, *value, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

bool append_member_object(std::string& out, const std::string& text) {
  if (text.empty()) {
    out += "null";
    return true;
  }
  auto v = rawjson::parse(text);
  if (!v) return false;
  return append_value(out, *v, 0);
}

}  // namespace

std::optional<std::string> fingerprintDocument(const domain::GatewayTool& tool) {
  std::string out = "{\"title\":";
  append_string(out, tool.Title);
  out += ",\"description\":";
  append_string(out, tool.Description);
  out += ",\"inputSchema\":";
  if (!append_member_object(out, tool.InputSchema)) return std::nullopt;
  out += ",\"outputSchema\":";
  if (!append_member_object(out, tool.OutputSchema)) return std::nullopt;
  out += ",\"annotations\":";
  if (!append_member_object(out, tool.Annotations)) return std::nullopt;
  out += "}";
  return out;
}

std::string toolFingerprint(const domain::GatewayTool& tool) {
  // Servers that put a session or instance UUID into a description keep one
  // fingerprint across their restarts.
  static const re2::RE2 session_id("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  auto doc = fingerprintDocument(tool);
  if (!doc) return "";
  re2::RE2::GlobalReplace(&*doc, session_id, "<uuid>");
  return hashing::sha256_hex(*doc);
}

}  // namespace halyx::toolreview
