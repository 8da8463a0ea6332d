#include "internal/errs/errs.h"

#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>

namespace halyx::errs {

namespace {
// Never destroyed, like the sentinels: an empty error may still be read by a
// thread finishing during exit.
template <class T>
const T& immortal() {
  static const T& value = *new T;
  return value;
}
}  // namespace

const Error& sentinel(std::string message) {
  static std::mutex& mu = *new std::mutex;
  static std::deque<Error>& kept = *new std::deque<Error>;
  std::lock_guard lock(mu);
  return kept.emplace_back(New(std::move(message)));
}

Error Error::make(std::string message, std::vector<Error> causes, std::any detail) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(detail)});
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : immortal<std::string>(); }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : immortal<std::vector<Error>>(); }
const std::any& Error::detail() const { return node_ ? node_->detail : immortal<std::any>(); }

Error New(std::string message) { return Error::make(std::move(message)); }

Error wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::make(std::move(text), {cause});
}

Error join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text.push_back('\n');
    text += kept[i].message();
  }
  return Error::make(std::move(text), std::move(kept));
}

bool is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.causes())
    if (is(c, target)) return true;
  return false;
}

namespace detail {
bool walk_any(const Error& err, const std::type_info& type, const std::any** found) {
  if (!err) return false;
  if (err.detail().has_value() && err.detail().type() == type) {
    *found = &err.detail();
    return true;
  }
  for (const auto& c : err.causes())
    if (walk_any(c, type, found)) return true;
  return false;
}
}  // namespace detail

std::string errno_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error from_errno(int code, std::string_view op) {
  std::string text = errno_text(code);
  if (!op.empty()) text = std::string(op) + ": " + text;
  return typed(std::move(text), SysErrno{code});
}

bool has_errno(const Error& err, int code) {
  if (!err) return false;
  if (auto* d = std::any_cast<SysErrno>(&err.detail()); d && d->code == code) return true;
  for (const auto& c : err.causes())
    if (has_errno(c, code)) return true;
  return false;
}

}  // namespace halyx::errs
