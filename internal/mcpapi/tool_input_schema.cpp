// The input schema a caller with input rules sees: fixed inputs disappear,
// limited ones become required enumerations. Fixing an input needs every
// place the schema could define it, so the object schema is flattened
// first (own properties, local references and allOf branches); constructs
// whose meaning flattening would change are refused rather than advertised
// wrongly. The work is bounded per projection.
#include <set>

#include "internal/mcpapi/mcp_api.h"

namespace halyx::mcpapi {

namespace {

constexpr std::string_view errWorkLimit = "tool input schema projection exceeds its work limit";

struct signature {
  rawjson::Value properties = rawjson::Value::object();
  std::vector<rawjson::Value> required;
};

class projection {
 public:
  explicit projection(const rawjson::Value& root) : root_(root) {}

  signature collect(const rawjson::Value& schema) {
    signature out;
    nodes_ -= 1;
    if (!err_.empty() || nodes_ < 0) {
      record(errWorkLimit);
      return out;
    }
    static constexpr std::string_view unsupported[] = {
        "anyOf",         "oneOf",           "not",     "if",       "then", "else", "dependentRequired",
        "dependentSchemas", "dependencies", "patternProperties", "propertyNames", "unevaluatedProperties",
        "enum",          "const"};
    for (auto key : unsupported) {
      if (schema.find(key) != nullptr) {
        record("tool input schema has unsupported object constraints");
        return out;
      }
    }
    if (const auto* id = schema.find("$id"); id != nullptr && id->is_string() && !id->text().empty()) {
      const auto* root_id = root_.find("$id");
      if (root_id == nullptr || !root_id->is_string() || root_id->text() != id->text()) {
        record("tool input schema changes reference scope");
        return out;
      }
    }
    if (const auto* props = schema.find("properties"); props != nullptr && props->is_object()) {
      nodes_ -= static_cast<int64_t>(props->members().size());
      for (const auto& m : props->members()) out.properties.set(m.key, m.value);
    }
    if (const auto* req = schema.find("required"); req != nullptr && req->is_array()) {
      nodes_ -= static_cast<int64_t>(req->items().size());
      for (const auto& entry : req->items()) {
        if (!entry.is_string()) {
          record("tool schema has invalid required inputs");
          return out;
        }
        out.required.push_back(entry);
      }
    }
    if (const auto* ref = schema.find("$ref"); ref != nullptr && ref->is_string()) {
      if (nodes_ < 0) {
        record(errWorkLimit);
        return out;
      }
      const std::string& key = ref->text();
      if (visiting_.contains(key)) {
        record("tool input schema has a circular object reference");
        return out;
      }
      if (auto it = cache_.find(key); it != cache_.end()) {
        merge(out, it->second);
      } else {
        const rawjson::Value* target = localToolSchema(root_, key);
        if (target == nullptr) {
          record("tool input schema reference cannot be resolved locally");
          return out;
        }
        visiting_.insert(key);
        signature resolved = collect(*target);
        auto stored = cache_.emplace(key, std::move(resolved)).first;
        merge(out, stored->second);
        visiting_.erase(key);
      }
    }
    if (const auto* all = schema.find("allOf"); all != nullptr && all->is_array()) {
      if (static_cast<int64_t>(all->items().size()) > nodes_) {
        record(errWorkLimit);
        return out;
      }
      for (const auto& branch : all->items()) {
        if (branch.is_bool() && !branch.get_bool()) {
          record("tool input schema cannot accept an object");
          return out;
        }
        if (!branch.is_object()) continue;
        signature s = collect(branch);
        merge(out, s);
      }
    }
    if (err_.empty()) {
      if (nodes_ < 0) {
        record(errWorkLimit);
      } else {
        bytes_ -= static_cast<int64_t>(rawjson::write(out.properties, {.escape_html = false}).size());
        if (bytes_ < 0) record(errWorkLimit);
      }
    }
    return out;
  }

  const std::string& error() const { return err_; }

 private:
  void record(std::string_view message) {
    if (err_.empty()) err_ = std::string(message);
  }

  void merge(signature& into, const signature& from) {
    nodes_ -= static_cast<int64_t>(from.required.size() + from.properties.members().size());
    if (nodes_ < 0) {
      record(errWorkLimit);
      return;
    }
    for (const auto& m : from.properties.members()) {
      rawjson::Value* existing = into.properties.find(m.key);
      if (existing == nullptr) {
        into.properties.set(m.key, m.value);
      } else if (!(*existing == m.value)) {
        rawjson::Value both = rawjson::Value::array();
        both.items().push_back(*existing);
        both.items().push_back(m.value);
        rawjson::Value combined = rawjson::Value::object();
        combined.set("allOf", std::move(both));
        *existing = std::move(combined);
      }
    }
    for (const auto& entry : from.required) {
      if (std::find(into.required.begin(), into.required.end(), entry) == into.required.end()) {
        into.required.push_back(entry);
      }
    }
  }

  const rawjson::Value& root_;
  int64_t nodes_ = 2048;
  int64_t bytes_ = 8388608;
  std::string err_;
  std::map<std::string, signature> cache_;
  std::set<std::string> visiting_;
};

// Percent escapes of a URL path segment; nullopt for a malformed escape.
std::optional<std::string> unescape_segment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

const rawjson::Value* localToolSchema(const rawjson::Value& root, std::string_view ref) {
  if (!ref.starts_with('#')) return nullptr;
  auto fragment = unescape_segment(ref.substr(1));
  if (!fragment) return nullptr;
  if (fragment->empty()) return &root;
  if (!fragment->starts_with('/')) return nullptr;
  const rawjson::Value* at = &root;
  std::string_view rest = std::string_view(*fragment).substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string token(rest.substr(0, slash));
    replace_all(token, "~1", "/");
    replace_all(token, "~0", "~");
    if (at->is_object()) {
      at = at->find(token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      size_t index = 0;
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos || token.size() > 18) {
        return nullptr;
      }
      index = std::stoull(token);
      if (index >= at->items().size()) return nullptr;
      at = &at->items()[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return at->is_object() ? at : nullptr;
}

errs::Result<toolObjectSignature> toolSchemaSignature(const rawjson::Value& root) {
  projection p(root);
  signature s = p.collect(root);
  if (!p.error().empty()) return errs::fail(p.error());
  for (const auto& name : s.required) {
    if (name.is_string() && s.properties.find(name.text()) == nullptr) {
      s.properties.set(name.text(), rawjson::Value::object());
    }
  }
  return toolObjectSignature{.properties = std::move(s.properties), .required = std::move(s.required)};
}

errs::Result<rawjson::Value> toolInputSchema(const rawjson::Value& schema, const domain::ToolInputRules& inputs) {
  if (inputs.empty()) return schema;
  if (schema.is_null()) return errs::fail("tool input schema is unavailable");
  rawjson::Value copy = schema;
  if (!copy.is_object()) return errs::fail("tool input schema is unavailable");
  if (const auto* p = copy.find("properties"); p == nullptr || !p->is_object()) {
    copy.set("properties", rawjson::Value::object());
  }
  bool any_fixed = std::any_of(inputs.begin(), inputs.end(), [](const auto& e) { return !e.second.FixedValue.empty(); });
  if (any_fixed) {
    auto sig = toolSchemaSignature(copy);
    if (!sig) return errs::fail(sig.error());
    rawjson::Value flat = rawjson::Value::object();
    flat.set("type", rawjson::Value::string("object"));
    flat.set("properties", std::move(sig->properties));
    rawjson::Value req = rawjson::Value::array();
    req.items() = std::move(sig->required);
    flat.set("required", std::move(req));
    for (auto key : {"additionalProperties", "$defs", "definitions", "$schema", "$id", "title", "description"}) {
      if (const auto* v = copy.find(key)) flat.set(key, *v);
    }
    copy = std::move(flat);
  }
  rawjson::Value* properties = copy.find("properties");
  std::vector<rawjson::Value> required;
  if (const auto* r = copy.find("required"); r != nullptr && r->is_array()) required = r->items();
  auto has_name = [&](const std::string& name) {
    return std::any_of(required.begin(), required.end(),
                       [&](const rawjson::Value& v) { return v.is_string() && v.text() == name; });
  };
  for (const auto& [name, rule] : inputs) {
    if (!rule.FixedValue.empty()) {
      properties->erase(name);
      std::erase_if(required, [&](const rawjson::Value& v) { return v.is_string() && v.text() == name; });
      continue;
    }
    std::vector<rawjson::Value> allowed;
    for (const auto& text : rule.AllowedValues.value_or(std::vector<std::string>{})) {
      auto v = rawjson::parse(text);
      if (!v) return errs::fail(v.error());
      allowed.push_back(std::move(*v));
    }
    rawjson::Value property = rawjson::Value::object();
    if (const auto* existing = properties->find(name); existing != nullptr && existing->is_object()) {
      property = *existing;
    }
    if (const auto* e = property.find("enum"); e != nullptr && e->is_array()) {
      std::set<std::string> offered;
      for (const auto& entry : e->items()) {
        if (auto canon = domain::CanonicalToolInputValue(rawjson::write(entry, {.escape_html = false}))) {
          offered.insert(*canon);
        }
      }
      std::erase_if(allowed, [&](const rawjson::Value& v) {
        auto canon = domain::CanonicalToolInputValue(rawjson::write(v, {.escape_html = false}));
        return !canon || !offered.contains(*canon);
      });
    }
    rawjson::Value list = rawjson::Value::array();
    list.items() = std::move(allowed);
    property.set("enum", std::move(list));
    properties->set(name, std::move(property));
    if (!has_name(name)) required.push_back(rawjson::Value::string(name));
  }
  rawjson::Value req = rawjson::Value::array();
  req.items() = std::move(required);
  copy.set("required", std::move(req));
  return copy;
}

}  // namespace halyx::mcpapi
