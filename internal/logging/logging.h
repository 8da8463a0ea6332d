// Structured logging: levelled records with key-value attributes, written as
// key=value text on standard error by default. The diagnostic journal installs
// itself by wrapping the default handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view level_name(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  template <class T>
  Attr(std::string_view k, const T& v) : key(k), value(convert(v)) {}

  // The value as text (numbers in their shortest form, errors as their message).
  std::string text() const;

 private:
  template <class T>
  static Value convert(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_same_v<T, errs::Error>) {
      return v ? v.message() : std::string("<nil>");
    } else if constexpr (std::is_same_v<T, timex::Time>) {
      return timex::format_rfc3339nano(v);
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      return duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      static_assert(sizeof(T) == 0, "no log form for this type");
    }
  }
  static std::string duration_text(std::chrono::nanoseconds d);
};

struct Record {
  timex::Time time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;

  // The attribute with this key, or null.
  const Attr* find(std::string_view key) const;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level l) const = 0;
  virtual void handle(const Record& r) = 0;
};

// "time=… level=INFO msg=\"…\" key=value" lines on a file descriptor.
class TextHandler : public Handler {
 public:
  explicit TextHandler(int fd = 2, Level min = Level::Info) : fd_(fd), min_(min) {}
  bool enabled(Level l) const override { return l >= min_; }
  void handle(const Record& r) override;
  // The line for a record, without the trailing newline.
  static std::string format(const Record& r);

 private:
  int fd_;
  Level min_;
};

// Installs h as the process-wide handler and returns the one it replaces.
std::shared_ptr<Handler> set_default(std::shared_ptr<Handler> h);
std::shared_ptr<Handler> default_handler();

void log(Level l, std::string_view message, std::vector<Attr> attrs = {});
inline void debug(std::string_view m, std::vector<Attr> a = {}) { log(Level::Debug, m, std::move(a)); }
inline void info(std::string_view m, std::vector<Attr> a = {}) { log(Level::Info, m, std::move(a)); }
inline void warn(std::string_view m, std::vector<Attr> a = {}) { log(Level::Warn, m, std::move(a)); }
inline void error(std::string_view m, std::vector<Attr> a = {}) { log(Level::Error, m, std::move(a)); }

// Collects records in memory; for tests.
class CaptureHandler : public Handler {
 public:
  bool enabled(Level) const override { return true; }
  void handle(const Record& r) override;
  std::vector<Record> records() const;
  // True when a record with this message was logged.
  bool contains(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace halyx::logging
