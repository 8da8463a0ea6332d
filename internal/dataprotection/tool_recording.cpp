#include "internal/dataprotection/tool_recording.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/dataprotection/request.h"
#include "internal/rawjson/rawjson.h"
#include "internal/security/security.h"

namespace halyx::dataprotection {

namespace {

using rawjson::Value;

constexpr std::string_view credentialPlaceholder = "[redacted: credentials]";

struct field {
  std::string text;
  std::string label;
  // Where a cleaned text goes; null for a member name, which is never written.
  Value* slot = nullptr;
};

struct recordingWalk {
  std::vector<field> fields;

  errs::Status collect(std::string text, const std::string& label, Value* slot) {
    if (fields.size() >= maxProtectedTextFields) return errs::fail(ErrRequestTooLarge);
    if (text.empty()) return {};
    fields.push_back({std::move(text), label, slot});
    return {};
  }

  errs::Status walk(Value* v, const std::string& label, int level) {
    if (level > maxRecordingDepth) return errs::fail(ErrRequestTooLarge);
    switch (v->kind()) {
      case rawjson::Kind::Null:
      case rawjson::Kind::Bool:
        return {};
      case rawjson::Kind::String:
        return collect(v->text(), label, v);
      case rawjson::Kind::Number: {
        std::string t = v->text();
        if (t.find_first_of(".eE") == std::string::npos) {
          int64_t n = 0;
          auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
          if (ec != std::errc() || end != t.data() + t.size() || n > 9007199254740991LL || n < -9007199254740991LL) {
            *v = Value::string(t);
          }
        }
        if (auto st = collect(t, label, v); !st) return st;
        errno = 0;
        double d = std::strtod(t.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(d)) return errs::fail(ErrProcessingFailed);
        char buf[512];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        if (res.ec != std::errc()) return errs::fail(ErrProcessingFailed);
        std::string plain(buf, res.ptr);
        if (plain != t) return collect(plain, label, v);
        return {};
      }
      case rawjson::Kind::Object: {
        std::vector<size_t> order(v->members().size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return v->members()[a].key < v->members()[b].key; });
        for (size_t i : order) {
          auto& m = v->members()[i];
          if (security::IsSecretFieldName(m.key) || security::IsCredentialHeaderName(m.key)) {
            m.value = Value::string(std::string(credentialPlaceholder));
            continue;
          }
          if (auto st = collect(m.key, "", nullptr); !st) return st;
          if (auto st = walk(&m.value, m.key, level + 1); !st) return st;
        }
        return {};
      }
      case rawjson::Kind::Array:
        for (auto& item : v->items()) {
          if (auto st = walk(&item, label, level + 1); !st) return st;
        }
        return {};
    }
    return {};
  }
};

}  // namespace

errs::Result<std::string> SanitizeToolRecording(const ctx::Context& c, Processor* processor, const Policy& policy,
                                                std::string_view raw) {
  if (processor == nullptr) return errs::fail(ErrUnavailable);
  if (raw.size() > maxRecordingBytes) return errs::fail(ErrRequestTooLarge);
  if (!rawjson::valid(raw)) return errs::fail(ErrProcessingFailed);
  auto parsed = rawjson::parse(raw);
  if (!parsed) return errs::fail(parsed.error());
  rawjson::collapse_duplicate_members(*parsed);
  Value holder = Value::object();
  holder.set("value", std::move(*parsed));
  recordingWalk w;
  if (auto st = w.walk(holder.find("value"), "", 0); !st) return errs::fail(st.error());

  std::vector<protectedText> items;
  items.reserve(w.fields.size());
  for (const auto& f : w.fields) {
    protectedText t;
    t.ref = textReference::readOnly(f.text);
    t.label = f.label;
    items.push_back(std::move(t));
  }
  auto [pc, cancel] = ctx::with_timeout(c, protectionTimeout);
  ctx::CancelGuard guard(cancel);
  auto results = redactAll(pc, processor, items);
  if (!results) return errs::fail(ErrUnavailable);
  if (results->size() != items.size()) return errs::fail(ErrProcessingFailed);

  // Credentials are always redacted, findings never block, and only
  // placeholders are written: nothing of a recording can be restored.
  Policy recording = policy;
  recording.DataProtectionPolicy = policy.DataProtectionPolicy.Normalized();
  recording.DataProtectionPolicy.Categories["credentials"] = "redact";
  recording.DataProtectionPolicy.Redaction.Style = "placeholder";
  compiledPolicy compiled = compile(recording);
  compiled.recordingCredentials = true;
  Summary summary;
  summaryCollector collector(&summary);
  for (size_t i = 0; i < w.fields.size(); ++i) {
    const auto& f = w.fields[i];
    auto out = compiled.evaluateWithLabel(f.text, f.label, (*results)[i].Spans, collector, textTreatment{true, false});
    if (out.err) return errs::fail(ErrProcessingFailed);
    if (out.redacted == f.text) continue;
    if (f.slot == nullptr) return errs::fail(errSensitiveFieldName);
    *f.slot = Value::string(std::move(out.redacted));
  }
  std::string encoded = rawjson::write(*holder.find("value"), {.escape_html = true, .sort_keys = true});
  if (encoded.size() > maxRecordingBytes) return errs::fail(ErrRequestTooLarge);
  return encoded;
}

}  // namespace halyx::dataprotection
