// Errors as values.
//
// An Error is an immutable message with an optional chain of causes and an
// optional typed detail. Wrapping keeps the cause identifiable: `is` finds a
// sentinel through any number of wraps and joins, `as<T>` finds a typed detail.
// An empty Error (default constructed) means "no error".
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halyx::errs {

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("open store: unable to open database file"); empty for no error.
  const std::string& message() const;

  // Direct causes: one for a wrap, several for a join or a multi-cause format.
  const std::vector<Error>& causes() const;

  // The typed detail attached to this node, if any.
  const std::any& detail() const;

  // Identity of the node; two Errors are the same error when they share it.
  const void* identity() const { return node_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Low-level constructor; prefer the free functions below.
  static Error make(std::string message, std::vector<Error> causes = {}, std::any detail = {});

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any detail;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A new error with the given text.
Error New(std::string message);

// A sentinel: an error compared by identity ("not found", "context canceled").
// Declare once: `inline const errs::Error& ErrNotFound = errs::sentinel("not found");`
// A sentinel is never destroyed: a detached thread still finishing while the
// process exits may copy one after the static destructors have run.
const Error& sentinel(std::string message);

// "<prefix>: <cause>", with the cause kept in the chain. An empty cause gives an empty error.
Error wrap(const Error& cause, std::string_view prefix);

// Like the usual printf-with-%w: every Error argument is formatted as its message
// and becomes a cause of the result, so the result stays identifiable as each.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args);

// Several failures of one operation; each message on its own line. Empty errors
// are dropped; none left gives an empty error, one left is returned as it is.
Error join(std::vector<Error> errors);
template <class... E>
Error join(const E&... errors) {
  return join(std::vector<Error>{errors...});
}

// True when target is err or one of its causes, at any depth.
bool is(const Error& err, const Error& target);

// The first typed detail of type T found in err's chain (depth first), or null.
template <class T>
const T* as(const Error& err);

// An error carrying a typed detail. When T has a member `std::string Error() const`
// the message defaults to it.
template <class T>
Error typed(T detail, std::vector<Error> causes = {});
template <class T>
Error typed(std::string message, T detail, std::vector<Error> causes = {});

// An operating-system error number, as a detail of errors from system calls.
struct SysErrno {
  int code = 0;
};
// "<op>: <lower-case system text>" with a SysErrno detail; without op just the text.
Error from_errno(int code, std::string_view op = {});
// The system's text for an error number, first letter in lower case
// ("address already in use").
std::string errno_text(int code);
// True when err carries SysErrno with this code anywhere in its chain.
bool has_errno(const Error& err, int code);

// For returning failures from functions with expected results.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(New(std::move(message))); }

// Field validation failure: "<field>: <message>".
struct ValidationError {
  std::string field;
  std::string message;
  std::string Error() const { return field.empty() ? message : field + ": " + message; }
};
inline Error validation(std::string field, std::string message) {
  return typed(ValidationError{std::move(field), std::move(message)});
}

// ---- implementation details of the templates

namespace detail {
template <class T>
void collect(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
template <class T>
concept HasErrorText = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string>;
};
bool walk_any(const Error& err, const std::type_info& type, const std::any** found);
}  // namespace detail

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collect(causes, args), ...);
  return Error::make(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

template <class T>
const T* as(const Error& err) {
  const std::any* found = nullptr;
  if (!detail::walk_any(err, typeid(T), &found)) return nullptr;
  return std::any_cast<T>(found);
}

template <class T>
Error typed(T detail, std::vector<Error> causes) {
  static_assert(detail::HasErrorText<T>, "typed(detail) needs T::Error(); pass a message otherwise");
  std::string message = detail.Error();
  return Error::make(std::move(message), std::move(causes), std::any(std::move(detail)));
}

template <class T>
Error typed(std::string message, T detail, std::vector<Error> causes) {
  return Error::make(std::move(message), std::move(causes), std::any(std::move(detail)));
}

}  // namespace halyx::errs

template <>
struct fmt::formatter<halyx::errs::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const halyx::errs::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
