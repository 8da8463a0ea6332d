#include "internal/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/textfmt/textfmt.h"

namespace halyx::logging {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string Attr::duration_text(std::chrono::nanoseconds d) { return textfmt::format_duration(d); }

std::string Attr::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return textfmt::format_value(v);
        else return std::to_string(v);
      },
      value);
}

const Attr* Record::find(std::string_view key) const {
  for (const auto& a : attrs)
    if (a.key == key) return &a;
  return nullptr;
}

namespace {

bool needs_quote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) return true;
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quote(s))
    out += textfmt::quote(s);
  else
    out += s;
}

std::mutex g_mu;
std::shared_ptr<Handler> g_handler = std::make_shared<TextHandler>();

}  // namespace

std::string TextHandler::format(const Record& r) {
  std::string line = "time=";
  std::string t = timex::format_rfc3339nano(r.time.truncate(std::chrono::milliseconds(1)));
  line += t;
  line += " level=";
  line += level_name(r.level);
  line += " msg=";
  append_text(line, r.message);
  for (const auto& a : r.attrs) {
    line.push_back(' ');
    append_text(line, a.key);
    line.push_back('=');
    append_text(line, a.text());
  }
  return line;
}

void TextHandler::handle(const Record& r) {
  std::string line = format(r);
  line.push_back('\n');
  static std::mutex write_mu;
  std::lock_guard lock(write_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<Handler> set_default(std::shared_ptr<Handler> h) {
  std::lock_guard lock(g_mu);
  auto old = std::move(g_handler);
  g_handler = h ? std::move(h) : std::make_shared<TextHandler>();
  return old;
}

std::shared_ptr<Handler> default_handler() {
  std::lock_guard lock(g_mu);
  return g_handler;
}

void log(Level l, std::string_view message, std::vector<Attr> attrs) {
  auto h = default_handler();
  if (!h->enabled(l)) return;
  Record r{timex::now(), l, std::string(message), std::move(attrs)};
  h->handle(r);
}

void CaptureHandler::handle(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool CaptureHandler::contains(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}

}  // namespace halyx::logging
