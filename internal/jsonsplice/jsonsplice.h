// One top-level member of a JSON object held as raw bytes, read or replaced
// without decoding the document: every byte outside the replaced span stays as
// it was (member order, white space, number and string spelling, escapes,
// repeated keys). The elements of a top-level array are listed the same way.
//
// It is a scanner, not a validator: values are found by their delimiters, so
// some text a strict parser refuses scans here (a misspelt literal, stray
// commas). Callers hand it bodies a strict parser accepted, or check the
// result themselves. No input makes it read outside the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::jsonsplice {

inline const errs::Error& ErrMalformed = errs::sentinel("jsonsplice: malformed JSON");

// The end of the value that begins at or after start (white space skipped
// first); nullopt when it does not scan. start must lie within the text.
std::optional<size_t> SkipValue(std::string_view data, size_t start);

// Where one top-level member lies: its key token's opening quote and its
// value's half-open span. All zero when the member is absent.
struct FieldSpan {
  size_t keyStart = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;
  bool found = false;

  std::string_view value(std::string_view data) const { return data.substr(valueStart, valueEnd - valueStart); }
};

// The first top-level member named key. nullopt when the text is no object
// that scans; found false when the object has no such member. A key token
// matches byte for byte, or after decoding \" \/ \\ (a token with any other
// escape names no key).
std::optional<FieldSpan> Field(std::string_view data, std::string_view key);

// The text with the first member named key given value (raw JSON, written as
// it comes), or with "key":value added before the object's last "}" (after a
// "," when the object has members). Neither key nor value is escaped or
// checked. ErrMalformed when the text is no object that scans.
errs::Result<std::string> SetField(std::string_view data, std::string_view key, std::string_view value);

// SetField for a text the caller has also decoded into expectedFields
// members: applied only when the object has exactly that many members and no
// key token holds a backslash; then the last member named key is replaced, or
// the member is added before the object's own closing brace. Not applied (no
// error) when the splice could name a member differently from the decoder;
// ErrMalformed when the text is no object that scans.
// When the member already holds exactly value, the text is the input as it
// is: unchanged is set and text left empty, so a large body is not copied.
struct SpliceResult {
  std::string text;
  bool applied = false;
  bool unchanged = false;
};
errs::Result<SpliceResult> SetFieldForObject(std::string_view data, std::string_view key, std::string_view value,
                                             size_t expectedFields);

// The spans of the top-level array's elements; nullopt when the text is no
// array that scans.
struct Span {
  size_t start = 0;
  size_t end = 0;
  std::string_view of(std::string_view data) const { return data.substr(start, end - start); }
};
std::optional<std::vector<Span>> Elements(std::string_view data);

}  // namespace halyx::jsonsplice
