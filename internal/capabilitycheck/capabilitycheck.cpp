#include "internal/capabilitycheck/capabilitycheck.h"

#include <png.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/http/read.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::capabilitycheck {

HALYX_JSON_CODEC_DEFINE(Outcome)
HALYX_JSON_CODEC_DEFINE(Result)

namespace {

namespace json = boost::json;

constexpr std::chrono::seconds shortTimeout{90};
constexpr std::chrono::seconds longTimeout{240};
constexpr int64_t answerBudget = 512;
constexpr int64_t longAnswerBudget = 1536;
// Answers are read to this size and cut there: the checks need only the text.
constexpr size_t maxAnswerBytes = 4u << 20;

constexpr std::string_view weatherQuestion = "What is the weather in Paris right now? Use the get_weather tool.";

struct ToolCall {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Arguments;
};

struct Choice {
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;
};

// Why a request gave no usable answer; its text is one of the reasons.
struct Failure {
  std::string reason;
};

using Answer = std::expected<std::vector<Choice>, Failure>;

Outcome pass() { return {"pass", "", 0}; }
Outcome fail(std::string reason) { return {"fail", std::move(reason), 0}; }
Outcome inconclusive(std::string reason) { return {"inconclusive", std::move(reason), 0}; }
Outcome skipped(std::string reason) { return {"skipped", std::move(reason), 0}; }

Outcome outcome_of(const Failure& f) { return f.reason == "refused" ? fail(f.reason) : inconclusive(f.reason); }

// A text member the way a lenient record decoder reads it: absent or null is
// empty, anything but text is a decoding failure.
bool text_member(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

// A member matched as record decoders match keys: exactly or, failing that,
// regardless of ASCII case; the last matching key wins.
bool text_member_folded(const json::object& o, std::string_view key, std::string& out) {
  for (const auto& kv : o) {
    if (!textfmt::equal_fold(kv.key(), key)) continue;
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string()) return false;
    out = std::string(kv.value().get_string());
  }
  return true;
}

std::optional<json::object> parse_object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::optional<std::vector<Choice>> decode_reply(std::string_view body) {
  auto reply = parse_object(body);
  if (!reply) return std::nullopt;
  std::vector<Choice> choices;
  auto it = reply->find("choices");
  if (it == reply->end() || it->value().is_null()) return choices;
  if (!it->value().is_array()) return std::nullopt;
  for (const auto& item : it->value().get_array()) {
    Choice choice;
    if (item.is_null()) {
      choices.push_back(std::move(choice));
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    const auto& c = item.get_object();
    if (!text_member(c, "finish_reason", choice.FinishReason)) return std::nullopt;
    if (auto m = c.find("message"); m != c.end() && !m->value().is_null()) {
      if (!m->value().is_object()) return std::nullopt;
      const auto& message = m->value().get_object();
      if (!text_member(message, "content", choice.Content)) return std::nullopt;
      if (auto calls = message.find("tool_calls"); calls != message.end() && !calls->value().is_null()) {
        if (!calls->value().is_array()) return std::nullopt;
        for (const auto& call : calls->value().get_array()) {
          if (!call.is_object()) return std::nullopt;
          const auto& co = call.get_object();
          ToolCall tc;
          if (!text_member(co, "id", tc.ID) || !text_member(co, "type", tc.Type)) return std::nullopt;
          if (auto fn = co.find("function"); fn != co.end() && !fn->value().is_null()) {
            if (!fn->value().is_object()) return std::nullopt;
            if (!text_member(fn->value().get_object(), "name", tc.Name) ||
                !text_member(fn->value().get_object(), "arguments", tc.Arguments))
              return std::nullopt;
          }
          choice.ToolCalls.push_back(std::move(tc));
        }
      }
    }
    choices.push_back(std::move(choice));
  }
  return choices;
}

Answer ask(const ctx::Context& c, const Input& input, std::chrono::seconds timeout, json::object body) {
  auto [rc, cancel] = ctx::with_timeout(c, timeout);
  ctx::CancelGuard guard(cancel);
  body["model"] = input.Model;
  body["stream"] = false;
  body["temperature"] = 0;
  if (!body.contains("max_tokens")) body["max_tokens"] = answerBudget;
  std::string url(textfmt::trim_right(input.BaseURL, '/'));
  url += "/chat/completions";
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.set("Content-Type", "application/json");
  req.body = json::serialize(body);
  auto sent_failure = [&]() { return Failure{rc.done() ? "timeout" : "request_failed"}; };
  auto resp = input.Client->Do(rc, std::move(req));
  if (!resp) return std::unexpected(sent_failure());
  auto text = http::read_at_most(*resp->body, maxAnswerBytes);
  (void)resp->body->close();
  if (!text) return std::unexpected(sent_failure());
  if (resp->status == 400) return std::unexpected(Failure{"refused"});
  if (resp->status != 200) return std::unexpected(Failure{"request_failed"});
  auto choices = decode_reply(*text);
  if (!choices || choices->empty()) return std::unexpected(Failure{"unreadable_reply"});
  return std::move(*choices);
}

const RE2& thinking() {
  static const RE2 re("(?s)<think>.*?(</think>|$)");
  return re;
}

// The text the checks read: thinking spans removed, white space trimmed.
std::string answer_text(std::string_view content) {
  std::string text(content);
  RE2::GlobalReplace(&text, thinking(), "");
  return std::string(textfmt::trim_space(text));
}

bool cut_off(const std::vector<Choice>& choices) { return choices.front().FinishReason == "length"; }

Outcome failed_check(const std::vector<Choice>& choices, std::string reason) {
  return cut_off(choices) ? inconclusive("cut_off") : fail(std::move(reason));
}

json::object user_message(std::string_view content) { return {{"role", "user"}, {"content", content}}; }

json::object weather_tool() {
  return {{"type", "function"},
          {"function",
           {{"name", "get_weather"},
            {"description", "Current weather for a city."},
            {"parameters",
             {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}}}};
}

Outcome probe_tools(const ctx::Context& c, const Input& input) {
  json::object first{{"messages", json::array{user_message(weatherQuestion)}},
                     {"tools", json::array{weather_tool()}},
                     {"tool_choice", "auto"}};
  auto answer = ask(c, input, shortTimeout, std::move(first));
  if (!answer) return outcome_of(answer.error());
  const Choice& choice = answer->front();
  if (choice.ToolCalls.empty()) return failed_check(*answer, "no_tool_call");
  ToolCall call = choice.ToolCalls.front();
  if (call.Name != "get_weather") return fail("wrong_tool");
  std::string city;
  auto args = parse_object(call.Arguments);
  if (!args || !text_member_folded(*args, "city", city) ||
      textfmt::ascii_lower(city).find("paris") == std::string::npos)
    return fail("bad_arguments");
  if (call.ID.empty()) call.ID = "call_capability_check";
  if (call.Type.empty()) call.Type = "function";
  json::object assistant{
      {"role", "assistant"},
      {"tool_calls",
       json::array{{{"id", call.ID},
                    {"type", call.Type},
                    {"function", {{"name", call.Name}, {"arguments", call.Arguments}}}}}}};
  json::object tool_result{{"role", "tool"},
                           {"tool_call_id", call.ID},
                           {"content", R"({"temperature_c": 23, "condition": "light rain"})"}};
  json::object second{{"messages", json::array{user_message(weatherQuestion), std::move(assistant), std::move(tool_result)}},
                      {"tools", json::array{weather_tool()}}};
  answer = ask(c, input, shortTimeout, std::move(second));
  if (!answer) return outcome_of(answer.error());
  if (answer_text(answer->front().Content).find("23") != std::string::npos) return pass();
  return failed_check(*answer, "ignored_tool_result");
}

Outcome probe_json(const ctx::Context& c, const Input& input) {
  json::object body{{"messages", json::array{{{"role", "system"}, {"content", "Reply with one JSON object and nothing else."}},
                                             user_message(R"(Give the capital of France as {"city": ..., "country": ...}.)")}},
                    {"response_format", {{"type", "json_object"}}}};
  auto answer = ask(c, input, shortTimeout, std::move(body));
  if (!answer) return outcome_of(answer.error());
  std::string city;
  std::string country;
  auto object = parse_object(answer_text(answer->front().Content));
  if (!object || !text_member_folded(*object, "city", city) || !text_member_folded(*object, "country", country))
    return failed_check(*answer, "not_json");
  return textfmt::equal_fold(textfmt::trim_space(city), "paris") ? pass() : fail("wrong_answer");
}

// A 64 × 64 red square as a PNG data URL.
std::string red_square() {
  constexpr int side = 64;
  std::vector<png_byte> pixels(side * side * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 220;
    pixels[i + 1] = 20;
    pixels[i + 2] = 20;
    pixels[i + 3] = 255;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  std::string png;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) png.clear();
    png.resize(size);
  }
  png_image_free(&image);
  return "data:image/png;base64," + base64::encode(png);
}

Outcome probe_vision(const ctx::Context& c, const Input& input) {
  static const std::string image = red_square();
  json::array parts{{{"type", "text"}, {"text", "What color is this square? Answer with one word."}},
                    {{"type", "image_url"}, {"image_url", {{"url", image}}}}};
  json::object body{{"messages", json::array{{{"role", "user"}, {"content", std::move(parts)}}}}};
  auto answer = ask(c, input, shortTimeout, std::move(body));
  if (!answer) return outcome_of(answer.error());
  if (textfmt::ascii_lower(answer_text(answer->front().Content)).find("red") != std::string::npos) return pass();
  return failed_check(*answer, "wrong_answer");
}

Outcome probe_long_context(const ctx::Context& c, const Input& input) {
  json::object body{{"messages", json::array{user_message(LongPrompt(LongContextTokens))}},
                    {"max_tokens", longAnswerBudget}};
  auto answer = ask(c, input, longTimeout, std::move(body));
  if (!answer) return outcome_of(answer.error());
  if (answer_text(answer->front().Content).find("7341") != std::string::npos) return pass();
  return failed_check(*answer, "missed_fact");
}

}  // namespace

std::string LongPrompt(int64_t tokens) {
  static constexpr std::array<std::string_view, 5> filler = {
      "The river ran past the old mill and on toward the sea.",
      "A farmer counted his sheep twice before the evening rain.",
      "The library kept its maps in a long oak drawer by the window.",
      "Two trains left the station a minute apart on parallel tracks.",
      "The baker opened at six and sold out of rye bread by nine.",
  };
  int64_t sentences = std::max<int64_t>((tokens * 9 / 10 - 200) / 14, 1);
  int64_t needle_at = 2 * sentences / 3;
  std::string out = "Read the notes below. One of them gives a secret code.\n\n";
  out.reserve(out.size() + static_cast<size_t>(sentences) * 62 + 128);
  for (int64_t i = 0; i < sentences; ++i) {
    if (i == needle_at) out += "The secret code for the archive is 7341. ";
    out += filler[static_cast<size_t>(i % 5)];
    out += ' ';
  }
  out += "\n\nWhat is the secret code for the archive? Reply with the number only.";
  return out;
}

errs::Result<Result> Run(const ctx::Context& c, const Input& input, Result* partial) {
  Result result;
  result.CheckedAt = input.Now ? input.Now() : timex::now();
  struct Probe {
    std::string_view name;
    Outcome Result::*slot;
    Outcome (*run)(const ctx::Context&, const Input&);
  };
  static constexpr std::array<Probe, 4> probes = {{
      {"tools", &Result::Tools, probe_tools},
      {"json", &Result::JSON, probe_json},
      {"vision", &Result::Vision, probe_vision},
      {"longContext", &Result::LongContext, probe_long_context},
  }};
  auto stop = [&](const errs::Error& cause) -> errs::Result<Result> {
    if (partial) *partial = result;
    return errs::fail(errs::errorf("{}: {}", ErrStopped, cause));
  };
  for (const auto& probe : probes) {
    if (probe.slot == &Result::Vision && !input.Vision) {
      result.Vision = skipped("no_vision_claim");
      continue;
    }
    if (probe.slot == &Result::LongContext && input.ContextTokens < LongContextTokens) {
      result.LongContext = skipped("context_too_short");
      continue;
    }
    if (input.Before) {
      if (auto status = input.Before(probe.name); !status) return stop(status.error());
    }
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = probe.run(c, input);
    outcome.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    result.*probe.slot = std::move(outcome);
    if (c.done()) return stop(c.err());
  }
  if (result.LongContext.Status != "skipped") result.LongContextTokens = LongContextTokens;
  if (partial) *partial = result;
  return result;
}

}  // namespace halyx::capabilitycheck
