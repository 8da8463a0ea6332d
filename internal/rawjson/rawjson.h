// JSON whose bytes and number texts must survive exactly: caller bodies,
// signed feeds, re-encoded caller JSON, tool argument values.
//
// Records go through jsonx; this package is for text that is not ours to
// reformat. It reads RFC 8259 JSON with a hand-written scanner that never
// converts a number to a double on its own, never recurses on the machine
// stack (nesting is bounded by Options::max_depth), and reports where the
// text went wrong. Like the usual decoders it accepts invalid UTF-8 inside
// strings: the bytes are kept by compact() and the member edits, and become
// U+FFFD when a string is decoded.
//
//   validate(text)                 exactly one value, white space around it allowed
//   parse(text)                    a tree: numbers keep their text, objects their member order
//   write(value, opts)             compact JSON of a tree (HTML escaping, sorted keys optional)
//   compact(text, opts)            white space removed, every other byte kept
//   find_member / set_member /     one top-level member of an object text, as byte ranges;
//   remove_member                  edits leave every other byte alone
//   decode_string(token)           the text of one string token
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::rawjson {

struct Options {
  // Containers nested deeper than this are refused.
  int max_depth = 10000;
};

// The detail of every syntax failure: a message in the usual decoder wording
// ("invalid character 'x' looking for beginning of value", "unexpected end of
// JSON input") and the byte offset where the text went wrong.
struct SyntaxError {
  std::string message;
  size_t offset = 0;
  std::string Error() const { return message; }
};

// ---- whole texts

// Exactly one JSON value, optionally surrounded by white space.
errs::Status validate(std::string_view text, const Options& opts = {});
bool valid(std::string_view text, const Options& opts = {});
// The text without the JSON white space (space, tab, line feed, carriage
// return) at either end.
std::string_view trim_space(std::string_view text);

struct CompactOptions {
  // "<", ">", "&", U+2028 and U+2029 inside strings written as \u escapes.
  bool escape_html = false;
};

// The value with insignificant white space removed; strings and numbers keep
// their bytes (but for HTML escaping when asked).
errs::Result<std::string> compact(std::string_view text, const CompactOptions& copts = {}, const Options& opts = {});

// ---- tokens

// The text of one string token (with its quotes). Escapes are resolved; an
// unpaired surrogate escape and invalid UTF-8 become U+FFFD.
errs::Result<std::string> decode_string(std::string_view token);

// Whether text is one JSON number token ("-0", "1.5e+3"; not "01", ".5", "+1").
bool valid_number(std::string_view text);

// ---- trees

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
// "null", "bool", "number", "string", "array" or "object", as decoders name
// the kinds in their errors.
std::string_view kind_name(Kind k);

struct Member;
namespace detail {
struct ValueAccess;
}

// One JSON value. Numbers hold their original text; strings hold their
// decoded text; objects keep their members in order, duplicates included.
// Copying, destroying and writing work without deep recursion.
class Value {
 public:
  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  // A number from its JSON text; fails unless valid_number(text).
  static errs::Result<Value> number(std::string_view text);
  static Value number(int64_t v);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool get_bool() const { return bool_; }
  // The number's JSON text, or the string's decoded text.
  const std::string& text() const { return text_; }

  // Array elements (empty unless an array).
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Object members in order (empty unless an object).
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // The last member with this key (the one a decoder keeps), or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of every member with this key, or appends one.
  void set(std::string_view key, Value v);
  // Removes every member with this key; returns how many there were.
  size_t erase(std::string_view key);

  // The number as a double; nullopt when it is not a number or overflows.
  std::optional<double> to_double() const;
  // The number as an integer; nullopt unless it is written as one in range.
  std::optional<int64_t> to_int64() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined after Member: building a Value destroys its std::vector<Member>,
// which clang checks where the function is defined and needs Member complete.
inline Value Value::null() { return Value(); }

// Keeps only the last member of each repeated key, at every depth, as a
// decoder into a map would (without recursion: trees may nest deeply).
void collapse_duplicate_members(Value& root);

// Exactly one JSON value as a tree.
errs::Result<Value> parse(std::string_view text, const Options& opts = {});

// The first JSON value of text (white space before it allowed), as a stream
// decoder reads it: whatever follows the value is not looked at. `end` is the
// offset just past the value.
struct Prefix {
  Value value;
  size_t end = 0;
};
errs::Result<Prefix> parse_prefix(std::string_view text, const Options& opts = {});

struct WriteOptions {
  // "<", ">", "&" written as \u003c, \u003e, \u0026.
  bool escape_html = true;
  // Object members in bytewise key order (a stable sort; duplicates kept).
  bool sort_keys = false;
};

// Compact JSON. Numbers are written as their text; strings are encoded with
// U+2028 and U+2029 escaped and invalid UTF-8 replaced by \ufffd.
std::string write(const Value& v, const WriteOptions& opts = {});
void write(std::string& out, const Value& v, const WriteOptions& opts = {});

// ---- top-level members of an object text

// Byte ranges into the text that was searched.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
  friend bool operator==(const Span&, const Span&) = default;
};

struct MemberSpan {
  std::string key;  // decoded
  Span key_token;   // the key with its quotes
  Span value;       // the value's bytes
};

// Every top-level member of an object text, in order. The text must be one
// valid JSON object.
errs::Result<std::vector<MemberSpan>> object_members(std::string_view text, const Options& opts = {});

// The raw JSON text of one member. It is either a view into the buffer the
// object was split from, which it holds on to, or a text of its own (a member
// set afterwards): splitting a large body copies none of its values, and
// copies of a member share their bytes.
class MemberText {
 public:
  MemberText() = default;
  MemberText(std::string text)
      : keep_(std::make_shared<const std::string>(std::move(text))), text_(*static_cast<const std::string*>(keep_.get())) {}
  MemberText(const char* text) : MemberText(std::string(text)) {}
  // A view of text, which lies inside *buffer.
  MemberText(std::shared_ptr<const void> buffer, std::string_view text) : keep_(std::move(buffer)), text_(text) {}

  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const MemberText& a, const MemberText& b) { return a.text_ == b.text_; }
  friend bool operator==(const MemberText& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const MemberText& a, const char* b) { return a.text_ == b; }
  friend bool operator==(const MemberText& a, const std::string& b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const MemberText& m);

 private:
  std::shared_ptr<const void> keep_;
  std::string_view text_;
};

// An object split once at its top level: name → the member's raw JSON text.
// The one form in which request bodies are read member by member.
using TopLevelMembers = std::map<std::string, MemberText, std::less<>>;

// The top-level members of the object text, which lies inside *buffer: each
// value a view into it (a repeated member keeps its last value). The text
// must be one valid JSON object.
errs::Result<TopLevelMembers> split_members(const std::shared_ptr<const std::string>& buffer, std::string_view text,
                                            const Options& opts = {});

// The last top-level member with this key, or nullopt when there is none.
errs::Result<std::optional<MemberSpan>> find_member(std::string_view text, std::string_view key,
                                                    const Options& opts = {});

// The text with the value of every top-level member with this key replaced by
// value_json (one valid JSON value, inserted as given), or with the member
// appended after the last one when there is none. All other bytes are kept.
errs::Result<std::string> set_member(std::string_view text, std::string_view key, std::string_view value_json,
                                     const Options& opts = {});

// The text without any top-level member with this key; all other bytes kept
// but for the separating comma.
errs::Result<std::string> remove_member(std::string_view text, std::string_view key, const Options& opts = {});

}  // namespace halyx::rawjson
