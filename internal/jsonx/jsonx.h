// JSON of the records: a writer with the project's encoding rules and a
// field-table codec for plain records.
//
// Encoding rules: fields in declaration order; "omitempty" fields left out when
// false, 0, "", an empty list or map, an absent optional or a null value; map
// keys sorted bytewise; "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8
// replaced by U+FFFD; floating-point numbers in the shortest form that reads
// back, integral values without fraction or exponent.
//
// A record opts in with a static member function template returning its field
// table. It is a template only so that the table's tuple type is built in the
// files that encode or decode the record, not in every file that includes the
// record's header (for large records that was most of a file's compile time):
//
//   struct Service {
//     std::string ID;
//     std::string Name;
//     template <class = void>
//     static constexpr auto json_fields() {
//       return std::make_tuple(jsonx::field("id", &Service::ID),
//                              jsonx::field("name", &Service::Name, jsonx::omitempty));
//     }
//   };
//
// A type with its own form declares `void to_json(jsonx::Writer&) const` and
// `static errs::Status from_json(const jsonx::json::value&, T&, const jsonx::DecodeOptions&)`.
//
// The field-table codec is a template: every file that encodes or decodes a
// record would compile its own copy. A record used in more than one file
// declares its codec beside the record and defines it in one source file of its
// package, so it is compiled once:
//
//   HALYX_JSON_CODEC(Service);            // in the header, after the record
//   HALYX_JSON_CODEC_DEFINE(Service)      // in one .cpp, same namespace
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"
#include "internal/timex/timex.h"

namespace halyx::jsonx {

namespace json = boost::json;

struct WriterOptions {
  bool escape_html = true;
  // Members of generic objects in the order they were put, for documents
  // assembled in a record's declared order; sorted otherwise.
  bool keep_object_order = false;
};

// Appends JSON text to a string. Commas and colons are placed by the writer.
class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions opts = {}) : out_(out), opts_(opts) {}

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // Already encoded JSON, written as it is.
  void raw(std::string_view json_text);
  // A generic tree; object keys are written sorted (unless the options keep
  // their order).
  void value(const json::value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }
  const WriterOptions& options() const { return opts_; }
  // True once number() was given a NaN or an infinity (written as null); the
  // first such value is kept for error texts.
  bool wrote_non_finite() const { return non_finite_; }
  double first_non_finite() const { return first_non_finite_; }

 private:
  void before_value();
  std::string& out_;
  WriterOptions opts_;
  // One entry per open container: true once it has an element.
  std::vector<bool> stack_;
  bool after_key_ = false;
  bool non_finite_ = false;
  double first_non_finite_ = 0;
};

// Appends s as a JSON string literal (with quotes).
void append_string(std::string& out, std::string_view s, bool escape_html = true);
// The JSON number text of v: "1", "0.5", "1e+21", "1e-07"; non-finite values give "null".
std::string format_number(double v);

// ---- field tables

inline constexpr unsigned omitempty = 1;
// Left out when the value is its zero value: the zero time, a record whose
// json_empty() is true, or anything omitempty leaves out.
inline constexpr unsigned omitzero = 2;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return Field<C, M>{key, member, flags};
}

// A field of a record member, listed among the record's own fields: keeps the
// key order of a record that holds a shared block of fields but interleaves
// them with its own.
template <class C, class E, class M>
struct NestedField {
  std::string_view key;
  E C::*outer;
  M E::*member;
  unsigned flags;
};

template <class C, class E, class M>
constexpr NestedField<C, E, M> field(std::string_view key, E C::*outer, M E::*member, unsigned flags = 0) {
  return NestedField<C, E, M>{key, outer, member, flags};
}

template <class T, class C, class M>
const M& member_of(const T& v, const Field<C, M>& f) {
  return v.*(f.member);
}
template <class T, class C, class M>
M& member_of(T& v, const Field<C, M>& f) {
  return v.*(f.member);
}
template <class T, class C, class E, class M>
const M& member_of(const T& v, const NestedField<C, E, M>& f) {
  return (v.*(f.outer)).*(f.member);
}
template <class T, class C, class E, class M>
M& member_of(T& v, const NestedField<C, E, M>& f) {
  return (v.*(f.outer)).*(f.member);
}

// A record member whose fields stand at the level of the record that holds it
// (no key of its own): records that share a block of fields keep it as one
// member without changing their JSON.
template <class C, class M>
struct Embedded {
  M C::*member;
};
template <class C, class M>
constexpr Embedded<C, M> embedded(M C::*member) {
  return Embedded<C, M>{member};
}
template <class F>
inline constexpr bool is_embedded = false;
template <class C, class M>
inline constexpr bool is_embedded<Embedded<C, M>> = true;

struct DecodeOptions {
  // Refuse object keys that are not fields of the record, at every level.
  bool refuse_unknown = false;
};

// Already encoded JSON held as text; written as it is and read back as the
// compact text of the value.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

template <class T>
concept RecordType = requires { T::json_fields(); };
// A record whose codec is compiled in one place (HALYX_JSON_CODEC), found by
// argument-dependent lookup.
template <class T>
concept CompiledEncode = requires(Writer& w, const T& v) { json_write(w, v); };
template <class T>
concept CompiledDecode = requires(const rawjson::Value& v, T& t, const DecodeOptions& o, std::string_view path) {
  { json_read(v, t, o, path) } -> std::same_as<errs::Status>;
};
template <class T>
concept CustomEncode = requires(const T& t, Writer& w) { t.to_json(w); };
template <class T>
concept CustomDecode = requires(const json::value& v, T& t, const DecodeOptions& o) {
  { T::from_json(v, t, o) } -> std::same_as<errs::Status>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// ---- encoding

template <class T>
void write(Writer& w, const T& v);

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (is_vector<T>::value || is_string_map<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, json::value>) {
    return v.is_null() || (v.is_object() && v.get_object().empty()) || (v.is_array() && v.get_array().empty()) ||
           (v.is_string() && v.get_string().empty());
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::array>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty() || v.text == "null";
  } else if constexpr (requires { v.json_empty(); }) {
    return v.json_empty();
  } else {
    return false;  // records and times are never left out
  }
}

template <class T>
bool is_zero(const T& v) {
  if constexpr (std::is_same_v<T, timex::Time>) {
    return v.is_zero();
  } else {
    return is_empty(v);
  }
}

// Writes the fields of a record into the object being written.
template <class T>
void write_fields(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if constexpr (is_embedded<std::decay_t<decltype(fd)>>) {
            write_fields(w, v.*(fd.member));
          } else {
            const auto& member = member_of(v, fd);
            if ((fd.flags & omitempty) && is_empty(member)) return;
            if ((fd.flags & omitzero) && is_zero(member)) return;
            w.key(fd.key);
            write(w, member);
          }
        };
        (one(f), ...);
      },
      T::json_fields());
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, v);
  w.end_object();
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (CustomEncode<T>) {
    v.to_json(w);
  } else if constexpr (CompiledEncode<T>) {
    json_write(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, timex::Time>) {
    w.string(timex::format_rfc3339nano(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty())
      w.null();
    else
      w.raw(v.text);
  } else if constexpr (std::is_same_v<T, json::value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, json::object>) {
    w.value(json::value(v));
  } else if constexpr (std::is_same_v<T, json::array>) {
    w.value(json::value(v));
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if constexpr (RecordType<T>) {
    write_record(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Compact JSON text of v.
template <class T>
std::string encode(const T& v, WriterOptions opts = {}) {
  std::string out;
  Writer w(out, opts);
  write(w, v);
  return out;
}

// ---- decoding
//
// Text is read with the raw-JSON reader, so numbers keep their text until the
// target type is known: an integer field refuses "1.5" and "1e2", a float
// field refuses numbers out of range, and a type with `from_raw` sees the
// exact number texts. A generic tree (json::value) gets numbers as the usual
// parser would give them.

// One JSON value from text as a generic tree; anything but white space after it is an error.
errs::Result<json::value> parse(std::string_view text);
// One JSON value from text with number texts kept.
errs::Result<rawjson::Value> parse_raw(std::string_view text);
// A raw tree as a generic tree.
json::value to_value(const rawjson::Value& v);

// Type names used in decode errors ("string", "number", "object").
std::string_view kind_name(const json::value& v);
std::string_view kind_name(const rawjson::Value& v);
errs::Error type_error(std::string_view kind, std::string_view want, std::string_view path);
template <class N>
  requires std::is_same_v<N, json::value> || std::is_same_v<N, rawjson::Value>
errs::Error type_error(const N& v, std::string_view want, std::string_view path) {
  return type_error(kind_name(v), want, path);
}

template <class T>
concept RawDecode = requires(const rawjson::Value& v, T& t, const DecodeOptions& o) {
  { T::from_raw(v, t, o) } -> std::same_as<errs::Status>;
};

// Uniform access to the two tree forms.
namespace node {
inline bool is_null(const json::value& v) { return v.is_null(); }
inline bool is_null(const rawjson::Value& v) { return v.is_null(); }
inline bool is_bool(const json::value& v) { return v.is_bool(); }
inline bool is_bool(const rawjson::Value& v) { return v.is_bool(); }
inline bool get_bool(const json::value& v) { return v.get_bool(); }
inline bool get_bool(const rawjson::Value& v) { return v.get_bool(); }
inline bool is_string(const json::value& v) { return v.is_string(); }
inline bool is_string(const rawjson::Value& v) { return v.is_string(); }
inline std::string_view string(const json::value& v) { return {v.get_string().data(), v.get_string().size()}; }
inline std::string_view string(const rawjson::Value& v) { return v.text(); }
inline bool is_array(const json::value& v) { return v.is_array(); }
inline bool is_array(const rawjson::Value& v) { return v.is_array(); }
inline const json::array& items(const json::value& v) { return v.get_array(); }
inline const std::vector<rawjson::Value>& items(const rawjson::Value& v) { return v.items(); }
inline size_t size(const json::value& v) { return v.get_array().size(); }
inline size_t size(const rawjson::Value& v) { return v.items().size(); }
inline bool is_object(const json::value& v) { return v.is_object(); }
inline bool is_object(const rawjson::Value& v) { return v.is_object(); }
inline const json::object& members(const json::value& v) { return v.get_object(); }
inline const std::vector<rawjson::Member>& members(const rawjson::Value& v) { return v.members(); }
inline std::string_view key(const json::key_value_pair& m) { return {m.key().data(), m.key().size()}; }
inline std::string_view key(const rawjson::Member& m) { return m.key; }
inline const json::value& value(const json::key_value_pair& m) { return m.value(); }
inline const rawjson::Value& value(const rawjson::Member& m) { return m.value; }
inline json::value to_generic(const json::value& v) { return v; }
inline json::value to_generic(const rawjson::Value& v) { return to_value(v); }
std::string raw_text(const json::value& v);
std::string raw_text(const rawjson::Value& v);
// A number as a double; fails for a non-number or one out of range.
errs::Result<double> to_double(const json::value& v, std::string_view path);
errs::Result<double> to_double(const rawjson::Value& v, std::string_view path);
// A number written as an integer, as int64 or uint64; fails otherwise.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};
errs::Result<Integer> to_integer(const json::value& v, std::string_view path);
errs::Result<Integer> to_integer(const rawjson::Value& v, std::string_view path);
}  // namespace node

template <class T, class N>
errs::Status decode_value(const N& v, T& out, const DecodeOptions& opts, std::string_view path = {});

// Decodes one member of an object into the field of the record (or of a
// record it embeds) named by key; matched tells whether there was one.
template <class T, class N>
errs::Status decode_field(std::string_view key, const N& value, T& out, const DecodeOptions& opts,
                          std::string_view path, bool& matched) {
  static constexpr auto fields = T::json_fields();
  errs::Status status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (matched) return;
          if constexpr (is_embedded<std::decay_t<decltype(fd)>>) {
            status = decode_field(key, value, out.*(fd.member), opts, path, matched);
          } else {
            if (fd.key != key) return;
            matched = true;
            std::string sub = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
            status = decode_value(value, member_of(out, fd), opts, sub);
          }
        };
        (one(f), ...);
      },
      fields);
  return status;
}

template <class T, class N>
errs::Status decode_record(const N& v, T& out, const DecodeOptions& opts, std::string_view path) {
  if (!node::is_object(v)) return errs::fail(type_error(v, "object", path));
  for (const auto& kv : node::members(v)) {
    std::string_view key = node::key(kv);
    bool matched = false;
    if (auto status = decode_field(key, node::value(kv), out, opts, path, matched); !status) return status;
    if (!matched && opts.refuse_unknown) return errs::fail(fmt::format("json: unknown field \"{}\"", key));
  }
  return {};
}

template <class T, class N>
errs::Status decode_integer(const N& v, T& out, std::string_view path) {
  auto i = node::to_integer(v, path);
  if (!i) return errs::fail(i.error());
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (i->negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return errs::fail(type_error(v, "unsigned integer", path));
    } else {
      constexpr uint64_t min_mag = static_cast<uint64_t>(-(static_cast<int64_t>(std::numeric_limits<T>::min()) + 1)) + 1;
      if (i->magnitude > min_mag) return errs::fail(type_error(v, "integer in range", path));
      out = static_cast<T>(-static_cast<int64_t>(i->magnitude - 1) - 1);
      return {};
    }
  }
  if (i->magnitude > max) return errs::fail(type_error(v, "integer in range", path));
  out = static_cast<T>(i->magnitude);
  return {};
}

template <class T, class N>
errs::Status decode_value(const N& v, T& out, const DecodeOptions& opts, std::string_view path) {
  if constexpr (RawDecode<T> && std::is_same_v<N, rawjson::Value>) {
    return T::from_raw(v, out, opts);
  } else if constexpr (CompiledDecode<T> && std::is_same_v<N, rawjson::Value>) {
    return json_read(v, out, opts, path);
  } else if constexpr (CustomDecode<T>) {
    if constexpr (std::is_same_v<N, json::value>) {
      return T::from_json(v, out, opts);
    } else {
      return T::from_json(node::to_generic(v), out, opts);
    }
  } else if constexpr (is_optional<T>::value) {
    if (node::is_null(v)) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    auto st = decode_value(v, inner, opts, path);
    if (!st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = node::to_generic(v);
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = node::raw_text(v);
    return {};
  } else {
    if (node::is_null(v)) return {};  // null leaves the value as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (!node::is_bool(v)) return errs::fail(type_error(v, "bool", path));
      out = node::get_bool(v);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      auto d = node::to_double(v, path);
      if (!d) return errs::fail(d.error());
      out = static_cast<T>(*d);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return decode_integer(v, out, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!node::is_string(v)) return errs::fail(type_error(v, "string", path));
      out.assign(node::string(v));
      return {};
    } else if constexpr (std::is_same_v<T, timex::Time>) {
      if (!node::is_string(v)) return errs::fail(type_error(v, "time string", path));
      auto t = timex::parse_rfc3339(node::string(v));
      if (!t) return errs::fail(t.error());
      out = *t;
      return {};
    } else if constexpr (std::is_same_v<T, json::object>) {
      if (!node::is_object(v)) return errs::fail(type_error(v, "object", path));
      out = node::to_generic(v).get_object();
      return {};
    } else if constexpr (std::is_same_v<T, json::array>) {
      if (!node::is_array(v)) return errs::fail(type_error(v, "array", path));
      out = node::to_generic(v).get_array();
      return {};
    } else if constexpr (is_vector<T>::value) {
      if (!node::is_array(v)) return errs::fail(type_error(v, "array", path));
      T result;
      result.reserve(node::size(v));
      size_t i = 0;
      for (const auto& e : node::items(v)) {
        typename T::value_type item{};
        auto st = decode_value(e, item, opts, fmt::format("{}[{}]", path, i++));
        if (!st) return st;
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (is_string_map<T>::value) {
      if (!node::is_object(v)) return errs::fail(type_error(v, "object", path));
      T result;
      for (const auto& kv : node::members(v)) {
        typename T::mapped_type item{};
        std::string key(node::key(kv));
        auto st = decode_value(node::value(kv), item, opts, path.empty() ? key : fmt::format("{}.{}", path, key));
        if (!st) return st;
        result[std::move(key)] = std::move(item);
      }
      out = std::move(result);
      return {};
    } else if constexpr (RecordType<T>) {
      return decode_record(v, out, opts, path);
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
}

// Decodes one JSON value of text into a T (starting from a default T).
template <class T>
errs::Result<T> decode(std::string_view text, const DecodeOptions& opts = {}) {
  auto v = parse_raw(text);
  if (!v) return errs::fail(v.error());
  T out{};
  auto st = decode_value(*v, out, opts);
  if (!st) return errs::fail(st.error());
  return out;
}

// Decodes into an existing value, keeping fields that the text does not name.
template <class T>
errs::Status decode_into(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  auto v = parse_raw(text);
  if (!v) return errs::fail(v.error());
  return decode_value(*v, out, opts);
}

// Deep copy of a generic tree, numbers kept as they are.
inline json::value clone(const json::value& v) { return json::value(v); }

// An integral number held in a generic tree (int, uint or an integral double in range).
std::optional<int64_t> as_int(const json::value& v);
// Any number held in a generic tree as a double.
std::optional<double> as_double(const json::value& v);
// The string in a generic tree, or nullopt.
std::optional<std::string_view> as_string(const json::value& v);
// Member lookup on an object value; null when v is not an object or lacks the key.
const json::value* find(const json::value& v, std::string_view key);
const json::value* find(const json::object& o, std::string_view key);

}  // namespace halyx::jsonx

// Declares the compiled codec of a field-table record; write it in the
// record's namespace, after the record.
#define HALYX_JSON_CODEC(T)                                                                                  \
  void json_write(::halyx::jsonx::Writer& w, const T& v);                                                    \
  ::halyx::errs::Status json_read(const ::halyx::rawjson::Value& v, T& out, const ::halyx::jsonx::DecodeOptions& opts, \
                                  std::string_view path)

// Defines the codec HALYX_JSON_CODEC declared, in one source file.
#define HALYX_JSON_CODEC_DEFINE(T)                                                                           \
  void json_write(::halyx::jsonx::Writer& w, const T& v) { ::halyx::jsonx::write_record(w, v); }            \
  ::halyx::errs::Status json_read(const ::halyx::rawjson::Value& v, T& out, const ::halyx::jsonx::DecodeOptions& opts, \
                                  std::string_view path) {                                                   \
    return ::halyx::jsonx::decode_record(v, out, opts, path);                                                \
  }
