#include "internal/rawjson/rawjson.h"
#include "internal/rawjson/prefix_end.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ostream>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/jsontext/jsontext.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::rawjson {

namespace {

// Byte classes inside a string token: 1 = ends the plain run ('"', '\\' or a
// control character).
constexpr std::array<uint8_t, 256> kStringStop = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'x' for a printable character, otherwise its escaped form in single quotes.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  std::string q = textfmt::quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Event positions are byte offsets into the text.
struct NoHandler {
  bool begin_object(size_t) { return true; }
  bool end_object(size_t) { return true; }
  bool begin_array(size_t) { return true; }
  bool end_array(size_t) { return true; }
  bool key(size_t, size_t, bool) { return true; }
  bool string(size_t, size_t, bool) { return true; }
  bool number(size_t, size_t) { return true; }
  bool literal(size_t, size_t) { return true; }
};

class Scanner {
 public:
  Scanner(std::string_view text, const Options& opts) : s_(text.data()), n_(text.size()), opts_(opts) {}

  errs::Error error() const { return err_; }
  // Stop after the first value instead of requiring the end of the text.
  void stop_after_first_value() { prefix_ = true; }
  // Where scanning stopped.
  size_t position() const { return i_; }

  // Drives h over exactly one value with white space around it.
  template <class H>
  bool run(H& h);

 private:
  bool fail(std::string message, size_t at) {
    err_ = errs::typed(SyntaxError{std::move(message), at});
    return false;
  }
  bool fail_char(std::string_view context, size_t at) {
    if (at >= n_) return fail(std::string(kUnexpectedEnd), n_);
    return fail(fmt::format("invalid character {} {}", quote_char(static_cast<unsigned char>(s_[at])), context), at);
  }
  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  bool scan_string(bool& escaped);
  bool scan_number();
  bool scan_literal();

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  const Options& opts_;
  errs::Error err_;
  bool prefix_ = false;
};

bool Scanner::scan_string(bool& escaped) {
  // s_[i_] is the opening quote.
  ++i_;
  escaped = false;
  for (;;) {
    while (i_ < n_ && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail_char("in string literal", i_);
    escaped = true;
    ++i_;
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    switch (s_[i_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++i_;
        break;
      case 'u':
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
          if (hex_value(s_[i_]) < 0) return fail_char("in \\u hexadecimal character escape", i_);
        }
        break;
      default:
        return fail_char("in string escape code", i_);
    }
  }
}

bool Scanner::scan_number() {
  if (s_[i_] == '-') {
    ++i_;
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    if (!is_digit(s_[i_])) return fail_char("in numeric literal", i_);
  }
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  if (i_ < n_ && s_[i_] == '.') {
    ++i_;
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    if (!is_digit(s_[i_])) return fail_char("after decimal point in numeric literal", i_);
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    if (!is_digit(s_[i_])) return fail_char("in exponent of numeric literal", i_);
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  return true;
}

bool Scanner::scan_literal() {
  std::string_view lit;
  switch (s_[i_]) {
    case 't': lit = "true"; break;
    case 'f': lit = "false"; break;
    default: lit = "null"; break;
  }
  for (size_t k = 0; k < lit.size(); ++k, ++i_) {
    if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
    if (s_[i_] != lit[k])
      return fail_char(fmt::format("in literal {} (expecting {})", lit, quote_char(static_cast<unsigned char>(lit[k]))),
                       i_);
  }
  return true;
}

template <class H>
bool Scanner::run(H& h) {
  // One entry per open container: true for an object.
  std::vector<bool> stack;
  skip_ws();

value:
  if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
  switch (s_[i_]) {
    case '{':
      if (static_cast<int>(stack.size()) >= opts_.max_depth) return fail("exceeded max depth", i_);
      if (!h.begin_object(i_)) return false;
      stack.push_back(true);
      ++i_;
      skip_ws();
      if (i_ < n_ && s_[i_] == '}') {
        ++i_;
        stack.pop_back();
        if (!h.end_object(i_)) return false;
        goto after_value;
      }
      goto key;
    case '[':
      if (static_cast<int>(stack.size()) >= opts_.max_depth) return fail("exceeded max depth", i_);
      if (!h.begin_array(i_)) return false;
      stack.push_back(false);
      ++i_;
      skip_ws();
      if (i_ < n_ && s_[i_] == ']') {
        ++i_;
        stack.pop_back();
        if (!h.end_array(i_)) return false;
        goto after_value;
      }
      goto value;
    case '"': {
      size_t start = i_;
      bool escaped = false;
      if (!scan_string(escaped)) return false;
      if (!h.string(start, i_, escaped)) return false;
      goto after_value;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      size_t start = i_;
      if (!scan_number()) return false;
      if (!h.number(start, i_)) return false;
      goto after_value;
    }
    case 't':
    case 'f':
    case 'n': {
      size_t start = i_;
      if (!scan_literal()) return false;
      if (!h.literal(start, i_)) return false;
      goto after_value;
    }
    default:
      return fail_char("looking for beginning of value", i_);
  }

key:
  if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
  if (s_[i_] != '"') return fail_char("looking for beginning of object key string", i_);
  {
    size_t start = i_;
    bool escaped = false;
    if (!scan_string(escaped)) return false;
    if (!h.key(start, i_, escaped)) return false;
  }
  skip_ws();
  if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
  if (s_[i_] != ':') return fail_char("after object key", i_);
  ++i_;
  skip_ws();
  goto value;

after_value:
  if (stack.empty() && prefix_) return true;
  skip_ws();
  if (stack.empty()) {
    if (i_ < n_) return fail_char("after top-level value", i_);
    return true;
  }
  if (i_ >= n_) return fail(std::string(kUnexpectedEnd), n_);
  if (stack.back()) {
    if (s_[i_] == ',') {
      ++i_;
      skip_ws();
      goto key;
    }
    if (s_[i_] == '}') {
      ++i_;
      stack.pop_back();
      if (!h.end_object(i_)) return false;
      goto after_value;
    }
    return fail_char("after object key:value pair", i_);
  }
  if (s_[i_] == ',') {
    ++i_;
    skip_ws();
    goto value;
  }
  if (s_[i_] == ']') {
    ++i_;
    stack.pop_back();
    if (!h.end_array(i_)) return false;
    goto after_value;
  }
  return fail_char("after array element", i_);
}

// Decodes the inside of a string token already known to be well formed.
void decode_token(std::string_view token, bool escaped, std::string& out) {
  std::string_view body = token.substr(1, token.size() - 2);
  out.clear();
  if (!escaped && textfmt::valid_utf8(body)) {
    out.assign(body);
    return;
  }
  out.reserve(body.size());
  auto read_u4 = [&](size_t at) -> int {
    if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      int h = hex_value(body[k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  };
  for (size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      char e = body[i + 1];
      switch (e) {
        case '"': out.push_back('"'); i += 2; continue;
        case '\\': out.push_back('\\'); i += 2; continue;
        case '/': out.push_back('/'); i += 2; continue;
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        default: break;
      }
      // \uXXXX, possibly the first half of a surrogate pair.
      char32_t r = static_cast<char32_t>(read_u4(i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int lo = r < 0xDC00 ? read_u4(i) : -1;
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;
        }
      }
      textfmt::append_utf8(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, n] = textfmt::decode_rune(body, i);
    if (r == 0xFFFD && n == 1) {
      textfmt::append_utf8(out, 0xFFFD);
    } else {
      out.append(body.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

namespace detail {
struct ValueAccess {
  // A number whose text the scanner has already checked.
  static Value scanned_number(std::string_view text) {
    Value v;
    v.kind_ = Kind::Number;
    v.text_.assign(text);
    return v;
  }
};
}  // namespace detail

namespace {

// Builds a tree; the stack holds the open containers (their addresses stay
// put while their children are added, since only the innermost one grows).
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  bool begin_object(size_t) {
    open(Value::object());
    return true;
  }
  bool begin_array(size_t) {
    open(Value::array());
    return true;
  }
  bool end_object(size_t) {
    stack_.pop_back();
    return true;
  }
  bool end_array(size_t) {
    stack_.pop_back();
    return true;
  }
  bool key(size_t b, size_t e, bool escaped) {
    decode_token(text_.substr(b, e - b), escaped, key_);
    return true;
  }
  bool string(size_t b, size_t e, bool escaped) {
    std::string s;
    decode_token(text_.substr(b, e - b), escaped, s);
    attach(Value::string(std::move(s)));
    return true;
  }
  bool number(size_t b, size_t e) {
    attach(detail::ValueAccess::scanned_number(text_.substr(b, e - b)));
    return true;
  }
  bool literal(size_t b, size_t) {
    char c = text_[b];
    attach(c == 'n' ? Value() : Value::boolean(c == 't'));
    return true;
  }

  Value take() { return std::move(root_); }

 private:
  Value* attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->items().push_back(std::move(v));
      return &parent->items().back();
    }
    parent->members().push_back(Member{std::move(key_), std::move(v)});
    key_.clear();
    return &parent->members().back().value;
  }
  void open(Value v) { stack_.push_back(attach(std::move(v))); }

  std::string_view text_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Records the top-level members of an object.
class MemberCollector {
 public:
  explicit MemberCollector(std::string_view text) : text_(text) {}

  bool begin_object(size_t at) { return open(at, true); }
  bool begin_array(size_t at) { return open(at, false); }
  bool end_object(size_t at) { return close(at); }
  bool end_array(size_t at) { return close(at); }
  bool key(size_t b, size_t e, bool escaped) {
    if (depth_ == 1) {
      MemberSpan m;
      decode_token(text_.substr(b, e - b), escaped, m.key);
      m.key_token = {b, e};
      members_.push_back(std::move(m));
    }
    return true;
  }
  bool string(size_t b, size_t e, bool) { return scalar(b, e); }
  bool number(size_t b, size_t e) { return scalar(b, e); }
  bool literal(size_t b, size_t e) { return scalar(b, e); }

  bool not_object() const { return not_object_; }
  size_t object_end() const { return object_end_; }
  std::vector<MemberSpan>& members() { return members_; }

 private:
  bool open(size_t at, bool object) {
    if (depth_ == 0 && !object) {
      not_object_ = true;
      return false;
    }
    if (depth_ == 1) members_.back().value.begin = at;
    ++depth_;
    return true;
  }
  bool close(size_t at) {
    --depth_;
    if (depth_ == 1) members_.back().value.end = at;
    if (depth_ == 0) object_end_ = at;
    return true;
  }
  bool scalar(size_t b, size_t e) {
    if (depth_ == 0) {
      not_object_ = true;
      return false;
    }
    if (depth_ == 1) members_.back().value = {b, e};
    return true;
  }

  std::string_view text_;
  int depth_ = 0;
  bool not_object_ = false;
  size_t object_end_ = 0;
  std::vector<MemberSpan> members_;
};

errs::Result<MemberCollector> collect_members(std::string_view text, const Options& opts) {
  MemberCollector c(text);
  Scanner sc(text, opts);
  if (!sc.run(c)) {
    if (c.not_object()) return errs::fail("JSON value is not an object");
    return errs::fail(sc.error());
  }
  return c;
}

}  // namespace

// ---- whole texts

errs::Status validate(std::string_view text, const Options& opts) {
  NoHandler h;
  Scanner sc(text, opts);
  if (!sc.run(h)) return errs::fail(sc.error());
  return {};
}

bool valid(std::string_view text, const Options& opts) { return validate(text, opts).has_value(); }

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

errs::Result<std::string> compact(std::string_view text, const CompactOptions& copts, const Options& opts) {
  if (auto st = validate(text, opts); !st) return errs::fail(st.error());
  std::string out;
  out.reserve(text.size());
  // Copies runs of bytes; only white space outside strings is dropped and,
  // when asked, a few characters inside strings are replaced.
  size_t run = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(text.data() + run, upto - run);
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!in_string) {
      if (is_ws(c)) {
        flush(i);
        run = ++i;
        continue;
      }
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (copts.escape_html) {
      std::string_view replacement;
      size_t width = 1;
      if (c == '<') {
        replacement = "\\u003c";
      } else if (c == '>') {
        replacement = "\\u003e";
      } else if (c == '&') {
        replacement = "\\u0026";
      } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        replacement = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        width = 3;
      }
      if (!replacement.empty()) {
        flush(i);
        out.append(replacement);
        i += width;
        run = i;
        continue;
      }
    }
    ++i;
  }
  flush(text.size());
  return out;
}

// ---- tokens

errs::Result<std::string> decode_string(std::string_view token) {
  if (token.empty()) return errs::fail(errs::typed(SyntaxError{std::string(kUnexpectedEnd), 0}));
  if (token.front() != '"')
    return errs::fail(errs::typed(SyntaxError{
        fmt::format("invalid character {} looking for beginning of value", quote_char(token.front())), 0}));
  struct StringOnly : NoHandler {
    bool escaped = false;
    bool string(size_t, size_t, bool e) {
      escaped = e;
      return true;
    }
  } h;
  Scanner sc(token, Options{});
  if (!sc.run(h)) return errs::fail(sc.error());
  if (token.back() != '"')  // white space after the token
    return errs::fail(errs::typed(SyntaxError{"invalid string token: trailing white space", token.size() - 1}));
  std::string out;
  decode_token(token, h.escaped, out);
  return out;
}

bool valid_number(std::string_view text) {
  // A number starts with "-" or a digit and ends with a digit; the scanner
  // checks the rest.
  if (text.empty() || !(text.front() == '-' || is_digit(text.front())) || !is_digit(text.back())) return false;
  NoHandler h;
  Scanner sc(text, Options{});
  return sc.run(h);
}

// ---- trees

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

errs::Result<Value> Value::number(std::string_view text) {
  if (!valid_number(text)) return errs::fail(fmt::format("invalid JSON number {}", textfmt::quote(text)));
  Value v;
  v.kind_ = Kind::Number;
  v.text_.assign(text);
  return v;
}

Value Value::number(int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(n);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value::Value(const Value& other) : kind_(other.kind_), bool_(other.bool_), text_(other.text_) {
  // Copies level by level with an explicit work list: deep trees must not
  // exhaust the stack.
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  auto shallow = [](const Value& src) {
    Value v;
    v.kind_ = src.kind_;
    v.bool_ = src.bool_;
    v.text_ = src.text_;
    return v;
  };
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    if (!src->items_.empty()) {
      dst->items_.reserve(src->items_.size());
      for (const auto& e : src->items_) dst->items_.push_back(shallow(e));
      for (size_t k = 0; k < src->items_.size(); ++k) work.emplace_back(&dst->items_[k], &src->items_[k]);
    }
    if (!src->members_.empty()) {
      dst->members_.reserve(src->members_.size());
      for (const auto& m : src->members_) dst->members_.push_back(Member{m.key, shallow(m.value)});
      for (size_t k = 0; k < src->members_.size(); ++k)
        work.emplace_back(&dst->members_[k].value, &src->members_[k].value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this tree: move the old contents aside first (the
  // buffers move, so other stays where it is) and drop them afterwards.
  Value old(std::move(*this));
  kind_ = other.kind_;
  bool_ = other.bool_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  return *this;
}

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Tears the tree down without recursion: children that have children of
  // their own are moved to a work list and emptied there.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (auto& e : v.items_)
      if (!e.items_.empty() || !e.members_.empty()) pending.push_back(std::move(e));
    for (auto& m : v.members_)
      if (!m.value.items_.empty() || !m.value.members_.empty()) pending.push_back(std::move(m.value));
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

void Value::set(std::string_view key, Value v) {
  Member* last = nullptr;
  for (auto& m : members_)
    if (m.key == key) last = &m;
  if (!last) {
    members_.push_back(Member{std::string(key), std::move(v)});
    return;
  }
  for (auto& m : members_)
    if (m.key == key && &m != last) m.value = v;
  last->value = std::move(v);
}

size_t Value::erase(std::string_view key) {
  size_t before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return before - members_.size();
}

std::optional<double> Value::to_double() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is either an overflow or an underflow towards zero; tell
  // them apart by the decimal exponent of the first significant digit.
  std::string_view t = text_;
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    bool eneg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      exp = exp * 10 + (c - '0');
      if (exp > 1'000'000'000) break;
    }
    if (eneg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  size_t first = mant.find_first_not_of("0.");
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  long long lead = dot == std::string_view::npos || first < dot ? static_cast<long long>(ip.size()) - 1 - first
                                                                 : -static_cast<long long>(first - dot);
  if (lead + exp > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::optional<int64_t> Value::to_int64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  if (text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_ || x->bool_ != y->bool_ || x->text_ != y->text_ ||
        x->items_.size() != y->items_.size() || x->members_.size() != y->members_.size())
      return false;
    for (size_t k = 0; k < x->items_.size(); ++k) work.emplace_back(&x->items_[k], &y->items_[k]);
    for (size_t k = 0; k < x->members_.size(); ++k) {
      if (x->members_[k].key != y->members_[k].key) return false;
      work.emplace_back(&x->members_[k].value, &y->members_[k].value);
    }
  }
  return true;
}

errs::Result<Value> parse(std::string_view text, const Options& opts) {
  TreeBuilder b(text);
  Scanner sc(text, opts);
  if (!sc.run(b)) return errs::fail(sc.error());
  return b.take();
}

errs::Result<Prefix> parse_prefix(std::string_view text, const Options& opts) {
  TreeBuilder b(text);
  Scanner sc(text, opts);
  sc.stop_after_first_value();
  if (!sc.run(b)) return errs::fail(sc.error());
  return Prefix{b.take(), sc.position()};
}

errs::Result<size_t> prefix_end(std::string_view text, const Options& opts) {
  NoHandler h;
  Scanner sc(text, opts);
  sc.stop_after_first_value();
  if (!sc.run(h)) return errs::fail(sc.error());
  return sc.position();
}

void write(std::string& out, const Value& root, const WriteOptions& opts) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<uint32_t> order;  // member order when sorting keys
  };
  std::vector<Frame> stack;
  auto scalar = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.get_bool() ? "true" : "false"; break;
      case Kind::Number: out += v.text(); break;
      case Kind::String: jsontext::append_string(out, v.text(), opts.escape_html); break;
      default: break;
    }
  };
  auto open = [&](const Value& v) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back(Frame{&v});
    } else if (v.is_object()) {
      out.push_back('{');
      Frame f{&v};
      if (opts.sort_keys && v.members().size() > 1) {
        f.order.resize(v.members().size());
        for (uint32_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
        const auto& ms = v.members();
        std::stable_sort(f.order.begin(), f.order.end(), [&](uint32_t x, uint32_t y) { return ms[x].key < ms[y].key; });
      }
      stack.push_back(std::move(f));
    } else {
      scalar(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    if (v.is_array()) {
      if (f.next == v.items().size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const Value& child = v.items()[f.next++];
      open(child);  // may invalidate f
      continue;
    }
    if (f.next == v.members().size()) {
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    size_t idx = f.order.empty() ? f.next : f.order[f.next];
    ++f.next;
    const Member& m = v.members()[idx];
    jsontext::append_string(out, m.key, opts.escape_html);
    out.push_back(':');
    open(m.value);  // may invalidate f
  }
}

std::string write(const Value& v, const WriteOptions& opts) {
  std::string out;
  write(out, v, opts);
  return out;
}

// ---- top-level members

errs::Result<std::vector<MemberSpan>> object_members(std::string_view text, const Options& opts) {
  auto c = collect_members(text, opts);
  if (!c) return errs::fail(c.error());
  return std::move(c->members());
}

std::ostream& operator<<(std::ostream& os, const MemberText& m) { return os << m.view(); }

errs::Result<TopLevelMembers> split_members(const std::shared_ptr<const std::string>& buffer, std::string_view text,
                                            const Options& opts) {
  auto members = object_members(text, opts);
  if (!members) return errs::fail(members.error());
  TopLevelMembers out;
  for (auto& m : *members) out.insert_or_assign(std::move(m.key), MemberText(buffer, m.value.of(text)));
  return out;
}

errs::Result<std::optional<MemberSpan>> find_member(std::string_view text, std::string_view key, const Options& opts) {
  auto c = collect_members(text, opts);
  if (!c) return errs::fail(c.error());
  auto& ms = c->members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->key == key) return std::optional<MemberSpan>(std::move(*it));
  return std::optional<MemberSpan>();
}

errs::Result<std::string> set_member(std::string_view text, std::string_view key, std::string_view value_json,
                                     const Options& opts) {
  if (auto st = validate(value_json, opts); !st) return errs::fail(errs::wrap(st.error(), "member value"));
  auto c = collect_members(text, opts);
  if (!c) return errs::fail(c.error());
  const auto& ms = c->members();
  std::string out;
  out.reserve(text.size() + value_json.size() + key.size() + 4);
  size_t at = 0;
  bool found = false;
  for (const auto& m : ms) {
    if (m.key != key) continue;
    found = true;
    out.append(text.substr(at, m.value.begin - at));
    out.append(value_json);
    at = m.value.end;
  }
  if (found) {
    out.append(text.substr(at));
    return out;
  }
  // Append after the last member, or right after the opening brace.
  size_t insert_at = ms.empty() ? text.find('{') + 1 : ms.back().value.end;
  out.append(text.substr(0, insert_at));
  if (!ms.empty()) out.push_back(',');
  jsontext::append_string(out, key, false);
  out.push_back(':');
  out.append(value_json);
  out.append(text.substr(insert_at));
  return out;
}

errs::Result<std::string> remove_member(std::string_view text, std::string_view key, const Options& opts) {
  auto c = collect_members(text, opts);
  if (!c) return errs::fail(c.error());
  const auto& ms = c->members();
  std::vector<Span> cuts;
  long last_kept = -1;
  for (size_t k = 0; k < ms.size(); ++k) {
    bool removed = ms[k].key == key;
    if (!removed) {
      last_kept = static_cast<long>(k);
      continue;
    }
    if (k + 1 < ms.size()) {
      // The member, its comma and the white space up to the next key.
      cuts.push_back({ms[k].key_token.begin, ms[k + 1].key_token.begin});
    } else if (last_kept >= 0) {
      // The last member: cut from the end of the last kept value instead.
      cuts.push_back({ms[static_cast<size_t>(last_kept)].value.end, ms[k].value.end});
    } else {
      cuts.push_back({ms[0].key_token.begin, ms[k].value.end});
    }
  }
  if (cuts.empty()) return std::string(text);
  std::sort(cuts.begin(), cuts.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& cut : cuts) {
    if (cut.begin > at) out.append(text.substr(at, cut.begin - at));
    at = std::max(at, cut.end);
  }
  out.append(text.substr(at));
  return out;
}

void collapse_duplicate_members(Value& root) {
  std::vector<Value*> stack{&root};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (auto& item : v->items()) stack.push_back(&item);
    } else if (v->is_object()) {
      auto& members = v->members();
      if (members.size() > 1) {
        std::unordered_map<std::string_view, size_t> last;
        for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
        if (last.size() != members.size()) {
          std::vector<Member> kept;
          kept.reserve(last.size());
          for (size_t i = 0; i < members.size(); ++i)
            if (last[members[i].key] == i) kept.push_back(std::move(members[i]));
          members = std::move(kept);
        }
      }
      for (auto& m : members) stack.push_back(&m.value);
    }
  }
}

}  // namespace halyx::rawjson
