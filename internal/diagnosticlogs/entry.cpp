#include "internal/diagnosticlogs/entry.h"

#include <cmath>

#include "internal/textfmt/textfmt.h"

namespace halyx::diagnosticlogs {

namespace {

const RE2& compiled(const char* pattern) {
  // Patterns live for the whole run; they are only read after start-up.
  auto* re = new RE2(pattern);
  return *re;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct Known {
  std::string_view code;
  std::string_view message;
};

constexpr Known kGap{"DIAGNOSTIC_GAP", "Diagnostic entries were dropped while the collector was busy."};
constexpr Known kToolParse{"TOOL_CALL_PARSE_FAILED", "The worker could not parse a generated tool call."};
constexpr Known kOOM{"WORKER_OUT_OF_MEMORY", "The worker could not allocate memory."};
constexpr Known kGenThread{"GENERATION_THREAD_FAILED", "The worker generation thread failed."};
constexpr Known kGateway{"GATEWAY_REQUEST", "Gateway request summary."};
constexpr Known kStopFailed{"RUNTIME_STOP_FAILED", "Halyx Runtime stopped with an error."};
constexpr Known kStarted{"RUNTIME_STARTED", "Halyx Runtime started."};
constexpr Known kRuntimeOp{"RUNTIME_OPERATION_FAILED", "A managed runtime operation failed."};
constexpr Known kClusterFailed{"CLUSTER_OPERATION_FAILED", "A cluster operation failed."};
constexpr Known kClusterCouldNot{"CLUSTER_OPERATION_FAILED", "A cluster operation could not complete."};
constexpr Known kTimeout{"OPERATION_TIMEOUT", "An operation timed out."};
constexpr Known kException{"WORKER_EXCEPTION", "The worker reported an exception."};

// The table of known events; the first test that holds decides.
const Known* classify(std::string_view message, std::string_view lower) {
  if (message == "diagnostic entries dropped") return &kGap;
  if (contains(lower, "failed to parse tool call")) return &kToolParse;
  if (contains(lower, "metal::malloc") || contains(lower, "out of memory")) return &kOOM;
  if (contains(lower, "exception in thread") && contains(lower, "_generate")) return &kGenThread;
  if (message == "gateway request") return &kGateway;
  if (message == "service stopped") return &kStopFailed;
  if (message == "starting Quav Halyx") return &kStarted;
  if (message.starts_with("runtime") && (contains(lower, "failed") || contains(lower, "could not"))) return &kRuntimeOp;
  if (message.starts_with("cluster") && contains(lower, "failed")) return &kClusterFailed;
  if (message.starts_with("cluster") && contains(lower, "could not")) return &kClusterCouldNot;
  if (contains(lower, "timed out") || contains(lower, "timeout")) return &kTimeout;
  if (RE2::PartialMatch(message, exceptionPattern())) return &kException;
  return nullptr;
}

// One message per code, in table order, that the table maps to that code.
constexpr std::string_view kRepresentative[] = {
    "diagnostic entries dropped", "Failed to parse tool call", "metal::malloc", "Exception in thread (_generate)",
    "gateway request",            "starting Quav Halyx",       "cluster job failed", "runtime action failed",
    "service stopped",            "timed out",                 "RuntimeError:",
};

constexpr std::string_view kNumericKeys[] = {"status",      "durationMs",          "upstreamStatus", "admissionWaitMs",
                                             "maxTokens",   "maxCompletionTokens", "temperature",    "topP",
                                             "topK",        "toolCount",           "rank",           "droppedEntries"};
constexpr std::string_view kTextKeys[] = {"formationId", "jobId",          "code",         "serviceId",
                                          "errorCode",   "runtimeVersion", "engineVersion"};

const Value* lookup(const Values* values, std::string_view key) {
  if (values == nullptr) return nullptr;
  auto it = values->find(key);
  return it == values->end() ? nullptr : &it->second;
}

bool is_number(const Value& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
         std::holds_alternative<double>(v) || std::holds_alternative<JSONNumber>(v);
}

void write_field(jsonx::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) w.string(x);
        else if constexpr (std::is_same_v<T, int64_t>) w.integer(x);
        else if constexpr (std::is_same_v<T, uint64_t>) w.uinteger(x);
        else if constexpr (std::is_same_v<T, double>) w.number(x);
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, JSONNumber>) {
          if (rawjson::valid_number(x.text)) w.raw(x.text);
          else w.null();
        } else if constexpr (std::is_same_v<T, errs::Error>) {
          if (x) w.string(x.message());
          else w.null();
        } else w.null();
      },
      v);
}

errs::Status read_string(const jsonx::json::value& v, std::string& out, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errs::fail(jsonx::type_error(v, "string", key));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

}  // namespace

const RE2& formationPattern() {
  static const RE2& re = compiled("^[A-Za-z0-9_-]{1,128}$");
  return re;
}
const RE2& requestIDPattern() {
  static const RE2& re = compiled("^hlx_req_[A-Za-z0-9_-]{1,100}$");
  return re;
}
const RE2& exceptionPattern() {
  static const RE2& re = compiled(
      R"((?:^|\s)(RuntimeError|ValueError|TypeError|AttributeError|KeyError|AssertionError|ImportError|ModuleNotFoundError|MemoryError|OSError|ConnectionError):)");
  return re;
}
const RE2& tokenPattern() {
  static const RE2& re = compiled("^[A-Za-z0-9_.:+-]{1,128}$");
  return re;
}
const RE2& cursorPattern() {
  static const RE2& re = compiled("^[a-f0-9]{16}:[0-9]{1,20}$");
  return re;
}
const RE2& modelPattern() {
  static const RE2& re = compiled("^[A-Za-z0-9][A-Za-z0-9_.+/-]{0,200}$");
  return re;
}

std::pair<Entry, bool> SafeEntry(std::string_view message, const Values* values) {
  std::string lower = textfmt::lower_for_match(message);
  const Known* known = classify(message, lower);
  if (known == nullptr) return {Entry{}, false};

  Entry e;
  e.Code = std::string(known->code);
  e.Message = std::string(known->message);
  e.Level = (known->code == "GATEWAY_REQUEST" || known->code == "RUNTIME_STARTED") ? "info" : "error";

  if (const Value* rid = lookup(values, "requestId")) {
    if (const auto* s = std::get_if<std::string>(rid); s && RE2::FullMatch(*s, requestIDPattern())) e.RequestID = *s;
  }
  for (std::string_view key : kNumericKeys) {
    const Value* v = lookup(values, key);
    if (v && is_number(*v)) e.Fields.emplace(std::string(key), *v);
  }
  for (std::string_view key : kTextKeys) {
    const Value* v = lookup(values, key);
    if (!v) continue;
    if (const auto* s = std::get_if<std::string>(v); s && RE2::FullMatch(*s, tokenPattern()))
      e.Fields.emplace(std::string(key), *s);
  }

  // A recognised error text names its own event as the cause.
  std::string cause;
  if (const Value* v = lookup(values, "error")) {
    if (const auto* s = std::get_if<std::string>(v)) cause = *s;
    else if (const auto* err = std::get_if<errs::Error>(v); err && *err) cause = err->message();
  }
  if (!cause.empty()) {
    auto [inner, ok] = SafeEntry(cause, nullptr);
    if (ok) {
      e.Fields.insert_or_assign("causeCode", inner.Code);
      e.Fields.insert_or_assign("cause", inner.Message);
    }
  }
  if (const Value* v = lookup(values, "causeCode")) {
    if (const auto* s = std::get_if<std::string>(v)) {
      auto [inner, ok] = entryForCode(*s, nullptr);
      if (ok) {
        e.Fields.insert_or_assign("causeCode", inner.Code);
        e.Fields.insert_or_assign("cause", inner.Message);
      }
    }
  }

  if (e.Code == "WORKER_EXCEPTION") {
    std::string type;
    if (!RE2::PartialMatch(message, exceptionPattern(), &type)) type = "RuntimeError";
    if (const Value* v = lookup(values, "exceptionType")) {
      if (const auto* s = std::get_if<std::string>(v)) {
        std::string named;
        if (RE2::PartialMatch(*s + ":", exceptionPattern(), &named) && named == *s) type = *s;
      }
    }
    e.Fields.insert_or_assign("exceptionType", type);
  }
  return {std::move(e), true};
}

std::pair<Entry, bool> entryForCode(std::string_view code, const Values* values) {
  for (std::string_view message : kRepresentative) {
    auto result = SafeEntry(message, values);
    if (result.second && result.first.Code == code) return result;
  }
  return {Entry{}, false};
}

void Entry::to_json(jsonx::Writer& w) const {
  w.begin_object();
  w.key("id");
  w.string(ID);
  if (!Time.empty()) {
    w.key("time");
    w.string(Time);
  }
  w.key("level");
  w.string(Level);
  w.key("code");
  w.string(Code);
  w.key("message");
  w.string(Message);
  if (!RequestID.empty()) {
    w.key("requestId");
    w.string(RequestID);
  }
  if (!Fields.empty()) {
    w.key("fields");
    w.begin_object();
    for (const auto& [k, v] : Fields) {
      w.key(k);
      write_field(w, v);
    }
    w.end_object();
  }
  w.end_object();
}

errs::Status Entry::from_raw(const rawjson::Value& v, Entry& out, const jsonx::DecodeOptions& opts) {
  if (!v.is_object()) return errs::fail(jsonx::type_error(v, "object", ""));
  for (const auto& m : v.members()) {
    const auto& val = m.value;
    std::string* text = nullptr;
    if (m.key == "id") text = &out.ID;
    else if (m.key == "time") text = &out.Time;
    else if (m.key == "level") text = &out.Level;
    else if (m.key == "code") text = &out.Code;
    else if (m.key == "message") text = &out.Message;
    else if (m.key == "requestId") text = &out.RequestID;
    if (text) {
      if (val.is_null()) continue;
      if (!val.is_string()) return errs::fail(jsonx::type_error(val, "string", m.key));
      *text = val.text();
      continue;
    }
    if (m.key == "fields") {
      if (val.is_null()) {
        out.Fields.clear();
        continue;
      }
      if (!val.is_object()) return errs::fail(jsonx::type_error(val, "object", m.key));
      Values fields;
      for (const auto& f : val.members()) {
        const auto& x = f.value;
        Value item;
        if (x.is_string()) item = x.text();
        else if (x.is_number()) item = JSONNumber{x.text()};
        else if (x.is_bool()) item = x.get_bool();
        else if (x.is_null()) item = std::monostate{};
        else item = OtherValue{};
        fields.insert_or_assign(f.key, std::move(item));
      }
      out.Fields = std::move(fields);
      continue;
    }
    if (opts.refuse_unknown) return errs::fail(fmt::format("json: unknown field \"{}\"", m.key));
  }
  return {};
}

errs::Status Entry::from_json(const jsonx::json::value& v, Entry& out, const jsonx::DecodeOptions& opts) {
  if (!v.is_object()) return errs::fail(jsonx::type_error(v, "object", ""));
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const auto& val = kv.value();
    errs::Status st;
    if (key == "id") st = read_string(val, out.ID, key);
    else if (key == "time") st = read_string(val, out.Time, key);
    else if (key == "level") st = read_string(val, out.Level, key);
    else if (key == "code") st = read_string(val, out.Code, key);
    else if (key == "message") st = read_string(val, out.Message, key);
    else if (key == "requestId") st = read_string(val, out.RequestID, key);
    else if (key == "fields") {
      if (val.is_null()) {
        out.Fields.clear();
        continue;
      }
      if (!val.is_object()) return errs::fail(jsonx::type_error(val, "object", key));
      Values fields;
      for (const auto& f : val.get_object()) {
        const auto& x = f.value();
        Value item;
        if (x.is_string()) item = std::string(x.get_string().data(), x.get_string().size());
        else if (x.is_int64()) item = x.get_int64();
        else if (x.is_uint64()) item = x.get_uint64();
        else if (x.is_double()) item = x.get_double();
        else if (x.is_bool()) item = x.get_bool();
        else if (x.is_null()) item = std::monostate{};
        else item = OtherValue{};
        fields.insert_or_assign(std::string(f.key().data(), f.key().size()), std::move(item));
      }
      out.Fields = std::move(fields);
    } else if (opts.refuse_unknown) {
      return errs::fail(fmt::format("json: unknown field \"{}\"", key));
    }
    if (!st) return st;
  }
  return {};
}

errs::Result<std::string> encode_entry(const Entry& e) {
  for (const auto& [k, v] : e.Fields) {
    if (const auto* d = std::get_if<double>(&v); d && !std::isfinite(*d))
      return errs::fail(fmt::format("json: unsupported value: {}", textfmt::format_value(*d)));
    if (const auto* n = std::get_if<JSONNumber>(&v); n && !rawjson::valid_number(n->text))
      return errs::fail(fmt::format("json: invalid number literal {}", textfmt::quote(n->text)));
  }
  return jsonx::encode(e);
}

}  // namespace halyx::diagnosticlogs
