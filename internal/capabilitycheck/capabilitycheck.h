// Live capability probes: whether a model really calls tools, answers in JSON,
// reads images and finds a fact in a long prompt, found by asking it four
// short fixed questions and checking each answer as plain text. How the
// requests reach the model is the caller's: it hands in a doer and a base URL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::capabilitycheck {

// The smallest served context that gets the long-context probe, and that
// probe's prompt budget.
inline constexpr int LongContextTokens = 32768;

// A run that stopped before its last probe; the cause is kept beside it.
inline const errs::Error& ErrStopped = errs::sentinel("capabilitycheck: stopped before the last probe");

struct Outcome {
  // "pass", "fail", "inconclusive" or "skipped"; empty for a probe not reached.
  std::string Status;
  std::string Reason;
  int64_t DurationMs = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("status", &Outcome::Status), field("reason", &Outcome::Reason, jsonx::omitempty),
                           field("durationMs", &Outcome::DurationMs, jsonx::omitempty));
  }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
HALYX_JSON_CODEC(Outcome);

struct Result {
  timex::Time CheckedAt;
  Outcome Tools;
  Outcome JSON;
  Outcome Vision;
  Outcome LongContext;
  int64_t LongContextTokens = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = Result;
    return std::make_tuple(field("checkedAt", &R::CheckedAt), field("tools", &R::Tools), field("json", &R::JSON),
                           field("vision", &R::Vision), field("longContext", &R::LongContext),
                           field("longContextTokens", &R::LongContextTokens, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(Result);

struct Input {
  // Sends every request; never null.
  httpclient::Doer* Client = nullptr;
  // Base of the chat-completion API; "/chat/completions" is appended.
  std::string BaseURL;
  std::string Model;
  // The model claims to read images; without it the vision probe is skipped.
  bool Vision = false;
  // The context the model is served with; below LongContextTokens the
  // long-context probe is skipped.
  int64_t ContextTokens = 0;
  // Asked with the probe's name before each probe that runs; an error stops
  // the run.
  std::function<errs::Status(std::string_view probe)> Before;
  // The time stamp of the result; the system clock when empty.
  std::function<timex::Time()> Now;
};

// Runs the four probes one after another on the calling thread. No answer
// makes it fail: every refusal, status and unreadable reply becomes an
// outcome. It fails only when Before refuses or the context ends, with
// ErrStopped and the cause; the result then holds the outcomes set so far.
errs::Result<Result> Run(const ctx::Context& c, const Input& input, Result* partial = nullptr);

// The long-context prompt: one fact hidden in filler of about tokens tokens.
std::string LongPrompt(int64_t tokens);

}  // namespace halyx::capabilitycheck
