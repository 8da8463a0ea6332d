#include "internal/dataprotection/json_payload.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/dataprotection/request.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::dataprotection {

namespace {

using rawjson::Value;

struct Walk {
  std::vector<protectedText> texts;

  errs::Status add(textReference ref, const std::string& label) {
    if (ref.value().empty()) return {};
    if (texts.size() >= maxProtectedTextFields) return errs::fail(ErrRequestTooLarge);
    protectedText t;
    t.ref = std::move(ref);
    t.label = label;
    t.preserveJSON = true;
    t.role = textRoleUser;
    t.currentTurn = true;
    texts.push_back(std::move(t));
    return {};
  }

  errs::Status value(Value* v, const std::string& label, int depth) {
    if (depth > maxProtectedPayloadDepth) return errs::fail(ErrRequestTooLarge);
    switch (v->kind()) {
      case rawjson::Kind::Null:
      case rawjson::Kind::Bool:
        return {};
      case rawjson::Kind::String:
        return add(textReference::slot(v), label);
      case rawjson::Kind::Number: {
        const std::string& source = v->text();
        if (auto st = add(textReference::readOnly(source), label); !st) return st;
        errno = 0;
        double d = std::strtod(source.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(d)) return errs::fail(ErrUnrewritableValue);
        char buf[512];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        if (res.ec != std::errc()) return errs::fail(ErrUnrewritableValue);
        std::string plain(buf, res.ptr);
        if (plain != source) return add(textReference::readOnly(plain), label);
        return {};
      }
      case rawjson::Kind::Object: {
        std::vector<size_t> order(v->members().size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          return v->members()[a].key < v->members()[b].key;
        });
        for (size_t i : order) {
          auto& m = v->members()[i];
          if (auto st = add(textReference::readOnly(m.key), ""); !st) return st;
          if (auto st = value(&m.value, m.key, depth + 1); !st) return st;
        }
        return {};
      }
      case rawjson::Kind::Array:
        for (auto& item : v->items()) {
          if (auto st = value(&item, label, depth + 1); !st) return st;
        }
        return {};
    }
    return {};
  }
};

}  // namespace

ProtectedJSON ProtectJSON(const ctx::Context& c, Processor* processor, const Policy& policy, std::string_view raw) {
  ProtectedJSON out;
  rawjson::Options opts;
  opts.max_depth = maxProtectedJSONDepth;
  auto parsed = rawjson::parse(raw, opts);
  if (!parsed) {
    out.err = errs::New("data protection requires valid JSON");
    return out;
  }
  rawjson::collapse_duplicate_members(*parsed);
  // The value sits in a holder so that a top-level string has a slot.
  Value holder = Value::object();
  holder.set("value", std::move(*parsed));
  Walk walk;
  if (auto st = walk.value(holder.find("value"), "", 0); !st) {
    out.err = st.error();
    return out;
  }
  if (processor == nullptr) {
    out.err = ErrUnavailable;
    return out;
  }
  auto [summary, err] = protectTexts(c, processor, policy, walk.texts);
  out.summary = std::move(summary);
  if (err) {
    out.err = err;
    return out;
  }
  out.value = rawjson::write(*holder.find("value"), {.escape_html = true, .sort_keys = true});
  return out;
}

}  // namespace halyx::dataprotection
