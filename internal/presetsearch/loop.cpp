// The loop itself: preparation, the first call, the JSON loop, the streaming
// loop on a background task, the tool runs and their budget, and the sources.
#include <fmt/format.h>

#include "internal/presetsearch/loop_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetsearch {
namespace {

using detail::Round;
using detail::SourceResult;
using detail::Value;

constexpr std::string_view limitReachedText = "Search limit reached for this answer. Answer with what you have.";
constexpr std::string_view searchingComment = "quav-halyx: searching the web";

const detail::Dialect* dialectFor(std::string_view endpoint) {
  if (endpoint == "openai.chat_completions") return &detail::chatDialect();
  if (endpoint == "anthropic.messages") return &detail::messagesDialect();
  if (endpoint == "openai.responses") return &detail::responsesDialect();
  return nullptr;
}

void addSystemNote(std::string_view endpoint, Value& object, const std::string& note) {
  if (endpoint == "openai.responses") {
    std::string instructions = detail::stringValue(object.find("instructions"));
    object.set("instructions", detail::str(instructions.empty() ? note : instructions + "\n\n" + note));
    return;
  }
  if (endpoint == "anthropic.messages") {
    object.set("system", detail::appendText(object.find("system"), note, "text"));
    return;
  }
  std::vector<Value> messages = detail::decodeArray(object.find("messages"));
  if (!messages.empty() && messages.front().is_object()) {
    Value& first = messages.front();
    std::string role = detail::stringValue(first.find("role"));
    if (role == "system" || role == "developer") {
      first.set("content", detail::appendText(first.find("content"), note, "text"));
      Value list = Value::array();
      list.items() = std::move(messages);
      object.set("messages", std::move(list));
      return;
    }
  }
  Value system = Value::object();
  system.set("role", detail::str("system"));
  system.set("content", detail::str(note));
  Value list = Value::array();
  list.items().push_back(std::move(system));
  for (auto& m : messages) list.items().push_back(std::move(m));
  object.set("messages", std::move(list));
}

struct ToolArguments {
  std::string query;
  std::string freshness;
  std::string url;
};

std::optional<ToolArguments> readArguments(std::string_view text) {
  auto parsed = rawjson::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  rawjson::collapse_duplicate_members(*parsed);
  ToolArguments out;
  struct Slot {
    std::string_view key;
    std::string* into;
  };
  for (Slot s : {Slot{"query", &out.query}, Slot{"freshness", &out.freshness}, Slot{"url", &out.url}}) {
    const Value* v = parsed->find(s.key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *s.into = v->text();
  }
  return out;
}

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(Options options, const detail::Dialect& dialect) : options_(std::move(options)), dialect_(dialect) {
    if (options_.MaxCalls <= 0) options_.MaxCalls = 3;
  }

  errs::Result<providers::Response> start(const ctx::Context& c, Value object, std::string firstBody) {
    auto first = options_.invoke(c, providers::Bytes(std::move(firstBody)));
    if (!first) return first;
    if (first->StatusCode < 200 || first->StatusCode > 299) return first;
    if (!options_.Stream) return json(c, std::move(*first), object);
    return stream(c, std::move(*first), std::move(object));
  }

 private:
  bool done(const Round& current) const {
    return current.calls.empty() || current.foreign || calls_ >= options_.MaxCalls;
  }

  errs::Result<providers::Response> json(const ctx::Context& c, providers::Response response, Value& object) {
    Value usage = Value::object();
    std::vector<Round> rounds;
    while (true) {
      errs::Result<std::string> body = std::string();
      if (response.Body) {
        // A longer answer is cut at the limit and then fails to decode.
        std::string buf;
        errs::Status readErr;
        char chunk[64 * 1024];
        while (buf.size() < detail::maxJSONAnswerBytes) {
          auto n = response.Body->read(chunk, std::min(sizeof chunk, detail::maxJSONAnswerBytes - buf.size()));
          if (!n) {
            readErr = errs::fail(n.error());
            break;
          }
          if (*n == 0) break;
          buf.append(chunk, *n);
        }
        (void)response.Body->close();
        if (!readErr) return errs::fail(readErr.error());
        body = std::move(buf);
      }
      auto round = dialect_.readJSON(*body);
      if (!round) return errs::fail(round.error());
      if (auto parsed = rawjson::parse(*body); parsed && parsed->is_object()) {
        detail::addUsageRaw(usage, parsed->find("usage"));
      }
      rounds.push_back(std::move(*round));
      if (done(rounds.back())) {
        auto final = dialect_.finishJSON(rounds, usage, sourceResult());
        if (!final) return errs::fail(final.error());
        providers::Response out;
        out.StatusCode = 200;
        out.Headers = response.Headers;
        out.Headers.del("Content-Length");
        out.Headers.set("Content-Type", "application/json");
        out.Body = http::string_body(std::move(*final));
        return out;
      }
      auto next = nextRequest(c, object, rounds.back());
      auto answer = options_.invoke(c, providers::Bytes(std::move(next)));
      if (!answer) return answer;
      if (answer->StatusCode < 200 || answer->StatusCode > 299) return answer;
      response = std::move(*answer);
    }
  }

  errs::Result<providers::Response> stream(const ctx::Context& c, providers::Response first, Value object) {
    auto [reader, writer] = http::make_pipe();
    providers::Response out;
    out.StatusCode = first.StatusCode;
    out.Headers = first.Headers;
    out.Headers.del("Content-Length");
    out.Body = reader;
    if (!options_.Tasks) {
      if (first.Body) (void)first.Body->close();
      return errs::fail(errs::errorf("the web search loop has no task group for streamed answers"));
    }
    auto self = shared_from_this();
    auto shared = std::make_shared<providers::Response>(std::move(first));
    auto obj = std::make_shared<Value>(std::move(object));
    bool started = options_.Tasks->go(c, [self, shared, obj, writer](const ctx::Context& tc) {
      self->streamLoop(tc, std::move(*shared), *obj, *writer);
      writer->close();
    });
    if (!started) {
      if (shared->Body) (void)shared->Body->close();
      writer->close();
      return errs::fail(ctx::ErrCanceled);
    }
    return out;
  }

  void streamLoop(const ctx::Context& c, providers::Response response, Value& object, http::PipeWriter& pipe) {
    detail::SSEWriter out(pipe);
    auto dialect = dialect_.newStream();
    Value usage = Value::object();
    bool first = true;
    while (true) {
      errs::Result<Round> round = errs::fail(errs::errorf("the answer has no body"));
      if (response.Body) {
        detail::SSEReader events(*response.Body);
        round = dialect->round(events, out, first, usage);
        (void)response.Body->close();
      }
      if (!round) {
        if (!c.done() && !errs::is(round.error(), http::ErrClosedPipe)) {
          dialect->fail(out, "The answer stopped early: " + round.error().message());
        }
        return;
      }
      if (done(*round)) {
        (void)dialect->finish(out, usage, sourceResult());
        return;
      }
      out.comment(searchingComment);
      auto next = nextRequest(c, object, *round);
      auto answer = options_.invoke(c, providers::Bytes(std::move(next)));
      if (!answer) {
        if (!c.done()) dialect->fail(out, "The model did not answer after the web search.");
        return;
      }
      if (answer->StatusCode < 200 || answer->StatusCode > 299) {
        std::string text;
        if (answer->Body) {
          char chunk[8192];
          while (text.size() < detail::maxFailedAnswerBytes) {
            auto n = answer->Body->read(chunk, std::min(sizeof chunk, detail::maxFailedAnswerBytes - text.size()));
            if (!n || *n == 0) break;
            text.append(chunk, *n);
          }
          (void)answer->Body->close();
        }
        dialect->fail(out, fmt::format("The model answered HTTP {} after the web search: {}", answer->StatusCode,
                                       textfmt::trim_space(text)));
        return;
      }
      first = false;
      response = std::move(*answer);
    }
  }

  std::string nextRequest(const ctx::Context& c, Value& object, const Round& round) {
    std::vector<std::string> results;
    results.reserve(round.calls.size());
    for (const auto& call : round.calls) {
      if (calls_ < options_.MaxCalls) {
        ++calls_;
        results.push_back(runTool(c, call));
      } else {
        results.emplace_back(limitReachedText);
      }
    }
    dialect_.continueWith(object, round, results);
    dialect_.setTools(object, calls_ >= options_.MaxCalls);
    return detail::mustJSON(object);
  }

  std::string runTool(const ctx::Context& c, const detail::Call& call) {
    auto args = readArguments(call.Arguments);
    if (!args) return "The tool arguments were not valid JSON.";
    if (call.Name == "web_fetch") {
      if (textfmt::is_blank(args->url)) return "web_fetch needs a url.";
      auto [text, page] = options_.tools->Fetch(c, args->url);
      if (page) sources_.insert(sources_.begin(), *page);
      return text;
    }
    if (call.Name == "web_search") {
      if (textfmt::is_blank(args->query)) return "web_search needs a query.";
      auto [text, found] = options_.tools->Search(c, args->query, args->freshness);
      sources_.insert(sources_.end(), found.begin(), found.end());
      return text;
    }
    return "Unknown tool.";
  }

  SourceResult sourceResult() const {
    SourceResult out;
    for (const auto& s : sources_) {
      if (out.Sources.size() >= 8) break;
      if (s.URL.empty()) continue;
      bool taken = false;
      for (const auto& t : out.Sources) taken = taken || t.URL == s.URL;
      if (taken) continue;
      out.Sources.push_back({textfmt::trimmed(s.Title), s.URL});
    }
    if (options_.ShowSources && !out.Sources.empty()) {
      out.Text = "\n\nSources:\n";
      for (size_t i = 0; i < out.Sources.size(); ++i) {
        const auto& s = out.Sources[i];
        std::string label = s.Title.empty() ? s.URL : s.Title;
        for (char& ch : label) {
          if (ch == '[') ch = '(';
          if (ch == ']') ch = ')';
        }
        if (i > 0) out.Text += '\n';
        out.Text += fmt::format("- [{}]({})", label, s.URL);
      }
    }
    return out;
  }

  Options options_;
  const detail::Dialect& dialect_;
  int calls_ = 0;
  std::vector<Source> sources_;
};

}  // namespace

errs::Result<providers::Response> RunToolLoop(const ctx::Context& c, const Options& options, std::string_view body) {
  const detail::Dialect* dialect = dialectFor(options.Endpoint);
  if (!dialect) return errs::fail(ErrUnsupported);
  auto object = detail::decodeObject(body);
  if (!object) return errs::fail(object.error());
  for (const auto& name : dialect->toolNames(*object)) {
    if (detail::isWebTool(name)) return errs::fail(ErrToolNameTaken);
  }
  dialect->setTools(*object, false);
  addSystemNote(options.Endpoint, *object, detail::toolLoopNote());
  std::string first = detail::mustJSON(*object);
  auto loop = std::make_shared<Loop>(options, *dialect);
  return loop->start(c, std::move(*object), std::move(first));
}

}  // namespace halyx::presetsearch
