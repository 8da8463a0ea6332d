// Safe diagnostic entries: the one sanitiser that turns a log message and its
// attributes into an entry with a fixed code, level and sentence and a few
// vetted fields. Nothing else of a log record, a worker's output or a member's
// page ever reaches the diagnostics view.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <re2/re2.h>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::diagnosticlogs {

// A number kept as its decimal text, as read from JSON.
struct JSONNumber {
  std::string text;
  friend bool operator==(const JSONNumber&, const JSONNumber&) = default;
};

// Anything that has no place in an entry (lists, objects, durations, times, …);
// it is always dropped.
struct OtherValue {
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};

// One attribute value as the sanitiser sees it.
using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, JSONNumber, errs::Error, OtherValue>;
using Values = std::map<std::string, Value, std::less<>>;

// One diagnostic entry. In the journal file the id is empty; readers set it to
// the entry's position. Fields hold only numbers and short texts.
struct Entry {
  std::string ID;
  std::string Time;
  std::string Level;
  std::string Code;
  std::string Message;
  std::string RequestID;
  Values Fields;

  void to_json(jsonx::Writer& w) const;
  // Stored numbers are read as their exact decimal text.
  static errs::Status from_raw(const rawjson::Value& v, Entry& out, const jsonx::DecodeOptions& opts);
  static errs::Status from_json(const jsonx::json::value& v, Entry& out, const jsonx::DecodeOptions& opts);
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entry's JSON line (without the line feed). Fails for a number that has no
// JSON form: a non-finite float or a decimal text that is not a JSON number.
errs::Result<std::string> encode_entry(const Entry& e);

// The entry for a recognised message, or false.
std::pair<Entry, bool> SafeEntry(std::string_view message, const Values* values);
inline std::pair<Entry, bool> SafeEntry(std::string_view message, const Values& values) {
  return SafeEntry(message, &values);
}

// Rebuilds an entry from a stored code: the entry of the code's representative
// message, so stored messages and levels are never trusted.
std::pair<Entry, bool> entryForCode(std::string_view code, const Values* values);

// The text patterns shared with the reader.
const RE2& formationPattern();
const RE2& requestIDPattern();
const RE2& exceptionPattern();
const RE2& tokenPattern();
const RE2& cursorPattern();
const RE2& modelPattern();

}  // namespace halyx::diagnosticlogs
