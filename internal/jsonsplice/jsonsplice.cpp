#include "internal/jsonsplice/jsonsplice.h"

namespace halyx::jsonsplice {

namespace {

bool is_space(char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

size_t skip_space(std::string_view d, size_t i) {
  while (i < d.size() && is_space(d[i])) ++i;
  return i;
}

// The end of the string token that begins at i: a quote ends it when an even
// number of backslashes (counted back to where this search began) stands
// before it.
std::optional<size_t> skip_string(std::string_view d, size_t i) {
  if (i >= d.size() || d[i] != '"') return std::nullopt;
  size_t from = i + 1;
  for (;;) {
    size_t q = d.find('"', from);
    if (q == std::string_view::npos) return std::nullopt;
    size_t k = q;
    while (k > from && d[k - 1] == '\\') --k;
    if ((q - k) % 2 == 0) return q + 1;
    from = q + 1;
  }
}

// Whether a key token's inner bytes name key: byte for byte, or after
// decoding \" \/ and \\ (any other escape names no key).
bool key_matches(std::string_view inner, std::string_view key) {
  if (inner == key) return true;
  if (inner.find('\\') == std::string_view::npos) return false;
  std::string decoded;
  decoded.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      decoded.push_back(inner[i]);
      continue;
    }
    if (++i >= inner.size()) return false;
    char e = inner[i];
    if (e != '"' && e != '/' && e != '\\') return false;
    decoded.push_back(e);
  }
  return decoded == key;
}

// One member of an object: its key token and value span.
struct MemberScan {
  size_t keyStart = 0;
  size_t keyEnd = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;
};

enum class Step { Member, Close, Malformed };

// Scans from i (inside an object, after "{" or a member) to the next member
// or the closing brace; commas are skipped wherever they stand.
Step next_member(std::string_view d, size_t& i, MemberScan& m) {
  for (;;) {
    i = skip_space(d, i);
    if (i >= d.size()) return Step::Malformed;
    if (d[i] == '}') return Step::Close;
    if (d[i] != ',') break;
    ++i;
  }
  auto key_end = skip_string(d, i);
  if (!key_end) return Step::Malformed;
  m.keyStart = i;
  m.keyEnd = *key_end;
  i = skip_space(d, *key_end);
  if (i >= d.size() || d[i] != ':') return Step::Malformed;
  i = skip_space(d, i + 1);
  auto value_end = SkipValue(d, i);
  if (!value_end) return Step::Malformed;
  m.valueStart = i;
  m.valueEnd = *value_end;
  i = *value_end;
  return Step::Member;
}

// The offset just after the object's opening brace; nullopt when the text is
// no object.
std::optional<size_t> open_object(std::string_view d) {
  size_t i = skip_space(d, 0);
  if (i >= d.size() || d[i] != '{') return std::nullopt;
  return i + 1;
}

std::string replaced(std::string_view d, size_t start, size_t end, std::string_view value) {
  std::string out;
  out.reserve(d.size() - (end - start) + value.size());
  out.append(d.substr(0, start));
  out.append(value);
  out.append(d.substr(end));
  return out;
}

std::string inserted(std::string_view d, size_t brace, bool comma, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(d.size() + key.size() + value.size() + 4);
  out.append(d.substr(0, brace));
  if (comma) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(value);
  out.append(d.substr(brace));
  return out;
}

}  // namespace

std::optional<size_t> SkipValue(std::string_view d, size_t i) {
  i = skip_space(d, i);
  if (i >= d.size()) return std::nullopt;
  char b = d[i];
  if (b == '"') return skip_string(d, i);
  if (b == '[' || b == '{') {
    int64_t depth = 0;
    while (i < d.size()) {
      char c = d[i];
      if (c == '"') {
        auto end = skip_string(d, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 1) return i + 1;
        --depth;
      }
      ++i;
    }
    return std::nullopt;
  }
  while (i < d.size() && !is_space(d[i]) && d[i] != ',' && d[i] != ']' && d[i] != '}') ++i;
  return i;
}

std::optional<FieldSpan> Field(std::string_view d, std::string_view key) {
  auto open = open_object(d);
  if (!open) return std::nullopt;
  FieldSpan out;
  size_t i = *open;
  MemberScan m;
  for (;;) {
    switch (next_member(d, i, m)) {
      case Step::Malformed:
        return std::nullopt;
      case Step::Close:
        return out;
      case Step::Member:
        if (!out.found && key_matches(d.substr(m.keyStart + 1, m.keyEnd - m.keyStart - 2), key)) {
          out = FieldSpan{m.keyStart, m.valueStart, m.valueEnd, true};
        }
        break;
    }
  }
}

errs::Result<std::string> SetField(std::string_view d, std::string_view key, std::string_view value) {
  auto f = Field(d, key);
  if (!f) return errs::fail(ErrMalformed);
  if (f->found) return replaced(d, f->valueStart, f->valueEnd, value);
  size_t brace = d.rfind('}');
  size_t open = *open_object(d);
  bool members = skip_space(d, open) != brace;
  return inserted(d, brace, members, key, value);
}

errs::Result<SpliceResult> SetFieldForObject(std::string_view d, std::string_view key, std::string_view value,
                                             size_t expectedFields) {
  auto open = open_object(d);
  if (!open) return errs::fail(ErrMalformed);
  size_t i = *open;
  size_t count = 0;
  std::optional<MemberScan> last;
  MemberScan m;
  for (;;) {
    switch (next_member(d, i, m)) {
      case Step::Malformed:
        return errs::fail(ErrMalformed);
      case Step::Close: {
        if (count != expectedFields) return SpliceResult{};
        if (last && d.substr(last->valueStart, last->valueEnd - last->valueStart) == value) {
          return SpliceResult{{}, true, true};
        }
        if (last) return SpliceResult{replaced(d, last->valueStart, last->valueEnd, value), true};
        return SpliceResult{inserted(d, i, count > 0, key, value), true};
      }
      case Step::Member: {
        std::string_view inner = d.substr(m.keyStart + 1, m.keyEnd - m.keyStart - 2);
        // An escaped key may name a member differently from the decoder.
        if (inner.find('\\') != std::string_view::npos) return SpliceResult{};
        ++count;
        if (inner == key) last = m;
        break;
      }
    }
  }
}

std::optional<std::vector<Span>> Elements(std::string_view d) {
  size_t i = skip_space(d, 0);
  if (i >= d.size() || d[i] != '[') return std::nullopt;
  ++i;
  std::vector<Span> out;
  for (;;) {
    i = skip_space(d, i);
    if (i >= d.size()) return std::nullopt;
    if (d[i] == ']') return out;
    if (d[i] == ',') {
      ++i;
      continue;
    }
    auto end = SkipValue(d, i);
    if (!end) return std::nullopt;
    out.push_back({i, *end});
    i = *end;
  }
}

}  // namespace halyx::jsonsplice
