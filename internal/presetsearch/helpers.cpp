// JSON helpers, the two web tools' texts and schemas, and the event-stream
// reader and writer shared by the dialects.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "internal/jsontext/jsontext.h"
#include "internal/presetsearch/loop_internal.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::presetsearch::detail {

errs::Result<Value> decodeObject(std::string_view body) {
  auto parsed = rawjson::parse(body);
  if (!parsed || !parsed->is_object()) return errs::fail(errs::errorf("the request body is not a JSON object"));
  rawjson::collapse_duplicate_members(*parsed);
  return std::move(*parsed);
}

std::vector<Value> decodeArray(const Value* raw) {
  if (!raw || !raw->is_array()) return {};
  return raw->items();
}

std::string stringValue(const Value* raw) { return raw && raw->is_string() ? raw->text() : std::string(); }

std::string mustJSON(const Value& v) { return rawjson::write(v, {.escape_html = true, .sort_keys = true}); }

Value str(std::string s) { return Value::string(std::move(s)); }

Value arrayOf(std::vector<Value> items) {
  Value a = Value::array();
  a.items() = std::move(items);
  return a;
}

bool isWebTool(std::string_view name) { return name == "web_search" || name == "web_fetch"; }

std::string joinText(std::string existing, std::string_view text) {
  if (existing.empty()) return std::string(text);
  existing += "\n\n";
  existing += text;
  return existing;
}

void addWebSearchMetadata(Value& object, const std::vector<Source>& sources) {
  if (sources.empty()) return;
  Value halyx = Value::object();
  if (const Value* old = object.find("halyx"); old && old->is_object()) halyx = *old;
  Value list = Value::array();
  for (const auto& s : sources) {
    Value one = Value::object();
    one.set("title", str(s.Title));
    one.set("url", str(s.URL));
    list.items().push_back(std::move(one));
  }
  Value web = Value::object();
  web.set("owner", str("halyx"));
  web.set("sources", std::move(list));
  halyx.set("webSearch", std::move(web));
  object.set("halyx", std::move(halyx));
}

void addUsage(Value& dst, const Value& src) {
  if (!src.is_object()) return;
  if (!dst.is_object()) dst = Value::object();
  for (const auto& m : src.members()) {
    if (m.value.is_number()) {
      double sum = m.value.to_double().value_or(0);
      if (const Value* old = dst.find(m.key); old && old->is_number()) sum += old->to_double().value_or(0);
      auto number = Value::number(jsontext::format_number(sum));
      if (number) dst.set(m.key, std::move(*number));
    } else if (m.value.is_object()) {
      Value inner = Value::object();
      if (const Value* old = dst.find(m.key); old && old->is_object()) inner = *old;
      addUsage(inner, m.value);
      dst.set(m.key, std::move(inner));
    }
  }
}

void addUsageRaw(Value& dst, const Value* raw) {
  if (raw && raw->is_object()) addUsage(dst, *raw);
}

bool hasMembers(const Value& usage) { return usage.is_object() && !usage.members().empty(); }

namespace {

// "December 5, 2026": today in UTC.
std::string todayText() {
  static constexpr std::array<std::string_view, 12> months{"January", "February", "March",     "April",
                                                           "May",     "June",     "July",      "August",
                                                           "September", "October", "November", "December"};
  std::string date = timex::utc_date(timex::now());  // YYYY-MM-DD
  int month = std::stoi(date.substr(5, 2));
  int day = std::stoi(date.substr(8, 2));
  return fmt::format("{} {}, {}", months[static_cast<size_t>(month - 1)], day, date.substr(0, 4));
}

Value parseConstant(std::string_view text) {
  auto v = rawjson::parse(text);
  return v ? std::move(*v) : Value::object();
}

}  // namespace

std::string searchToolDescription() {
  return "Search the web for current or specific facts. Returns titles, URLs, and short descriptions. Today is " +
         todayText() +
         "; your training data is older. Search before answering anything that changes over time, such as "
         "versions, releases, prices, news, or dates.";
}

const Value& searchToolParameters() {
  static const Value v = parseConstant(
      R"({"type":"object","properties":{"query":{"type":"string","description":"What to search for."},)"
      R"("freshness":{"type":"string","enum":["day","week","month","year"],)"
      R"("description":"Only pages from this recent period."}},"required":["query"]})");
  return v;
}

const Value& fetchToolParameters() {
  static const Value v = parseConstant(
      R"({"type":"object","properties":{"url":{"type":"string",)"
      R"("description":"The http or https address of the page."}},"required":["url"]})");
  return v;
}

std::string toolLoopNote() {
  return "You can search the web with the web_search tool and read pages with web_fetch. Today is " + todayText() +
         "; your training data is older. For anything that can change, such as versions, releases, prices, news, "
         "dates, or who holds a role, search before you answer.";
}

Value appendText(const Value* raw, std::string_view text, std::string_view partType) {
  if (!raw || raw->is_string()) {
    std::string s = raw ? raw->text() : std::string();
    if (s.empty()) return str(std::string(text));
    return str(s + "\n\n" + std::string(text));
  }
  Value parts = Value::array();
  if (raw->is_array()) parts = *raw;
  Value part = Value::object();
  part.set("type", str(std::string(partType)));
  part.set("text", str(std::string(text)));
  parts.items().push_back(std::move(part));
  return parts;
}

// ---- events

errs::Result<std::optional<std::string>> SSEReader::line() {
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > maxEventLineBytes) return errs::fail(std::string("an event line is longer than 16 MiB"));
      std::string out = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    if (buf_.size() - pos_ > maxEventLineBytes) return errs::fail(std::string("an event line is longer than 16 MiB"));
    if (eof_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      std::string out = buf_.substr(pos_);
      pos_ = buf_.size();
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + (64u << 10));
    auto n = body_.read(buf_.data() + old, 64u << 10);
    if (!n) {
      buf_.resize(old);
      return errs::fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
  }
}

errs::Result<std::optional<Event>> SSEReader::next() {
  Event ev;
  bool seen = false;
  std::vector<std::string> data;
  auto take = [&]() {
    for (size_t i = 0; i < data.size(); ++i) {
      if (i > 0) ev.data.push_back('\n');
      ev.data += data[i];
    }
    return std::optional<Event>(std::move(ev));
  };
  while (true) {
    auto l = line();
    if (!l) return errs::fail(l.error());
    if (!*l) {
      if (seen) return take();
      return std::optional<Event>();
    }
    std::string_view s = **l;
    if (s.empty()) {
      if (seen) return take();
      continue;
    }
    if (s.front() == ':') continue;
    std::string_view field = s, value;
    if (size_t colon = s.find(':'); colon != std::string_view::npos) {
      field = s.substr(0, colon);
      value = s.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      data.emplace_back(value);
      seen = true;
    } else if (field == "event") {
      ev.name = std::string(value);
      seen = true;
    }
  }
}

errs::Status SSEWriter::event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(data.size() + name.size() + 16);
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out_.write(out);
}

void SSEWriter::comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  (void)out_.write(out);
}

}  // namespace halyx::presetsearch::detail
