// The JSON column codec of the store (included by store.h).
#pragma once

#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::store {

namespace detail {
inline std::string unsupported_value_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}
}  // namespace detail

template <class T>
errs::Result<std::string> encodeJSON(const T& value) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return std::string("{}");
  } else {
    std::string out;
    jsonx::Writer w(out);
    jsonx::write(w, value);
    if (w.wrote_non_finite())
      return errs::fail(errs::wrap(
          errs::New("json: unsupported value: " + detail::unsupported_value_text(w.first_non_finite())),
          "encode json"));
    return out;
  }
}

template <class T>
std::string encodeJSONLenient(const T& value) {
  auto r = encodeJSON(value);
  return r ? std::move(*r) : std::string();
}

template <class T>
errs::Status decodeJSON(std::string_view text, T& out) {
  if (text.empty()) text = "{}";
  auto st = jsonx::decode_into(text, out);
  if (!st) return errs::fail(errs::wrap(st.error(), "decode json"));
  return {};
}

}  // namespace halyx::store
