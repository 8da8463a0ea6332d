// What the loop and its dialects share: the round record, the dialect
// contract, the event-stream reader and writer, and the JSON helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/body.h"
#include "internal/http/pipe.h"
#include "internal/presetsearch/presetsearch.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::presetsearch::detail {

using Value = rawjson::Value;

struct Call {
  std::string ID;
  std::string Name;
  std::string Arguments;
};

// What one upstream answer asked for and showed.
struct Round {
  std::vector<Call> calls;
  // The answer also called a tool of the client's.
  bool foreign = false;
  std::string text;
  // The dialect's own record of the answer.
  std::shared_ptr<void> state;
};

struct SourceResult {
  std::string Text;
  std::vector<Source> Sources;
};

inline constexpr size_t maxJSONAnswerBytes = 64u << 20;
inline constexpr size_t maxEventLineBytes = 16u << 20;
inline constexpr size_t maxFailedAnswerBytes = 64u << 10;

struct Event {
  std::string name;
  std::string data;
};

// Events of one upstream answer body; comment lines are skipped, "\r\n" reads
// as "\n".
class SSEReader {
 public:
  explicit SSEReader(http::Body& body) : body_(body) {}
  // The next event, nullopt at the end, or the read failure.
  errs::Result<std::optional<Event>> next();

 private:
  errs::Result<std::optional<std::string>> line();
  http::Body& body_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

class SSEWriter {
 public:
  explicit SSEWriter(http::PipeWriter& out) : out_(out) {}
  // One write: "event: name\n" when named, "data: data\n\n".
  errs::Status event(std::string_view name, std::string_view data);
  errs::Status data(std::string_view data) { return event("", data); }
  // ": text\n\n"; a failure is ignored.
  void comment(std::string_view text);

 private:
  http::PipeWriter& out_;
};

class StreamDialect {
 public:
  virtual ~StreamDialect() = default;
  virtual errs::Result<Round> round(SSEReader& events, SSEWriter& out, bool first, Value& usage) = 0;
  virtual errs::Status finish(SSEWriter& out, const Value& usage, const SourceResult& sources) = 0;
  virtual void fail(SSEWriter& out, std::string_view message) = 0;
};

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::vector<std::string> toolNames(const Value& request) const = 0;
  virtual void setTools(Value& request, bool final) const = 0;
  virtual errs::Result<Round> readJSON(std::string_view body) const = 0;
  virtual void continueWith(Value& request, const Round& previous, const std::vector<std::string>& results) const = 0;
  virtual errs::Result<std::string> finishJSON(const std::vector<Round>& rounds, const Value& usage,
                                               const SourceResult& sources) const = 0;
  virtual std::unique_ptr<StreamDialect> newStream() const = 0;
};

const Dialect& chatDialect();
const Dialect& messagesDialect();
const Dialect& responsesDialect();

// ---- JSON helpers

// The object's members; "the request body is not a JSON object" otherwise.
errs::Result<Value> decodeObject(std::string_view body);
// The elements of an array value; anything else yields none.
std::vector<Value> decodeArray(const Value* raw);
// A string's text; anything else yields "".
std::string stringValue(const Value* raw);
// Compact JSON with object keys in ascending order.
std::string mustJSON(const Value& v);
Value str(std::string s);
Value arrayOf(std::vector<Value> items);
bool isWebTool(std::string_view name);
std::string joinText(std::string existing, std::string_view text);
void addWebSearchMetadata(Value& object, const std::vector<Source>& sources);
// Adds every number of src into dst, objects member by member.
void addUsage(Value& dst, const Value& src);
void addUsageRaw(Value& dst, const Value* raw);
bool hasMembers(const Value& usage);

std::string searchToolDescription();
const Value& searchToolParameters();
const Value& fetchToolParameters();
inline constexpr std::string_view fetchToolDescription =
    "Read a web page, such as a search result, and return its main text.";
std::string toolLoopNote();
Value appendText(const Value* raw, std::string_view text, std::string_view partType);

}  // namespace halyx::presetsearch::detail
