// Carries one inference request across the targets of a pool: asks the caller
// for a target, calls it, classifies what came back, moves to another target
// when the retry policy allows it and the body can be sent again, holds a
// streamed answer until its first bytes arrive within the first-output
// time-out, and for a slow streamed answer may race a second, local target
// against the first (a hedge). It knows nothing of pools or of how a target is
// called: the caller hands in a selection and a call function.
#pragma once

#include <any>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/inference_pool.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/types.h"
#include "internal/timex/timex.h"

namespace halyx::inferenceattempt {

using Duration = std::chrono::nanoseconds;

// How an attempt ended.
using Outcome = std::string;
inline constexpr std::string_view OutcomeSuccess = "success";
inline constexpr std::string_view OutcomeFailed = "failed";
inline constexpr std::string_view OutcomeRateLimited = "rate_limited";
inline constexpr std::string_view OutcomeGatewayFailure = "gateway_failure";
inline constexpr std::string_view OutcomeConnectFailure = "connect_failure";
inline constexpr std::string_view OutcomeAmbiguousFailure = "ambiguous_failure";
inline constexpr std::string_view OutcomeFirstOutputTimeout = "first_output_timeout";
inline constexpr std::string_view OutcomeEmptyStream = "empty_stream";
inline constexpr std::string_view OutcomeCancelled = "cancelled";

using EventType = std::string;
inline constexpr std::string_view EventAttemptStarted = "attempt_started";
inline constexpr std::string_view EventAttemptFailed = "attempt_failed";
inline constexpr std::string_view EventRequestRetried = "request_retried";

inline const errs::Error& ErrFirstOutputTimeout = errs::sentinel("inference first output timed out");

// The size of the single read that takes a streamed answer's first chunk.
inline constexpr size_t maxFirstChunkBytes = 32768;

struct AttemptResult {
  inferenceattempt::Outcome Outcome;
  // 0 when no answer arrived.
  int StatusCode = 0;
  inferenceattempt::Duration Duration{0};
  // From the start to the first bytes; zero unless a losing race arm had bytes.
  inferenceattempt::Duration FirstOutput{0};
  bool RetryScheduled = false;
  errs::Error Err;
};

struct Candidate {
  // Failed targets are excluded by it.
  std::string TargetID;
  // Only local targets are raced as hedges, and an ambiguous call failure is
  // retried only on a local target.
  bool Local = false;
  // The caller's data for its call function, passed through untouched.
  std::any Value;
  // Called once for every attempt the runner ends itself, and for every
  // non-local candidate set aside while looking for a hedge target; never for
  // the attempt whose response Run returns without error.
  std::function<void(const AttemptResult&)> Complete;
};

struct Attempt {
  int64_t Number = 0;
  std::string TargetID;
  inferenceattempt::Outcome Outcome;
  int64_t StatusCode = 0;
  int64_t DurationMS = 0;
  int64_t FirstOutputMS = 0;
  bool RetryScheduled = false;
  timex::Time StartedAt;
  timex::Time CompletedAt;

  friend bool operator==(const Attempt&, const Attempt&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = Attempt;
    return std::make_tuple(field("number", &A::Number), field("targetId", &A::TargetID),
                           field("outcome", &A::Outcome), field("statusCode", &A::StatusCode, omitempty),
                           field("durationMs", &A::DurationMS), field("firstOutputMs", &A::FirstOutputMS, omitempty),
                           field("retryScheduled", &A::RetryScheduled), field("startedAt", &A::StartedAt),
                           field("completedAt", &A::CompletedAt));
  }
};

struct Event {
  EventType Type;
  int64_t Number = 0;
  std::string TargetID;
  // Set for "attempt_failed" only.
  inferenceattempt::Outcome Outcome;

  friend bool operator==(const Event&, const Event&) = default;
};

struct Config {
  domain::InferenceRetryPolicy Policy;
  // The request body can be sent to another target.
  bool Replayable = false;
  bool Streaming = false;
  // How long the first arm of a streamed request may go without output before
  // a hedge starts; zero or less disables hedging.
  Duration HedgeDelay{0};
  // Wall clock of the recorded times; absent: the system clock.
  std::function<timex::Time()> Now;
  std::function<void(const Event&)> OnEvent;
};

struct Result {
  // Set only when Run returns no error; the caller then owns and closes the body.
  providers::Response Response;
  // The candidate of the last attempt.
  inferenceattempt::Candidate Candidate;
  // Every attempt in ascending number.
  std::vector<Attempt> Attempts;
  // Start of the attempt whose response is returned; zero on error.
  timex::Time StartedAt;
  // When that response's first bytes arrived; zero when it was not held for
  // them, or on error.
  timex::Time FirstOutputAt;
};

// Returns a candidate whose target is not in excluded, or an error when none
// remains. It may add targets to excluded itself.
using SelectFunc = std::function<errs::Result<Candidate>(const ctx::Context&, std::unordered_set<std::string>& excluded)>;
// Sends the request to the candidate and returns as soon as status and headers
// are in, with the body unread. May run on a background task (a hedge arm) and
// should end promptly when its context is cancelled.
using InvokeFunc = std::function<errs::Result<providers::Response>(const ctx::Context&, const Candidate&, int64_t attempt)>;

// Runs the request. The error is the first selection's error, the last call
// error, the context's error after cancellation, or ErrFirstOutputTimeout;
// without error the result holds the response to serve.
std::pair<Result, errs::Error> Run(const ctx::Context& c, const SelectFunc& selectCandidate, const InvokeFunc& invoke,
                                   Config config);

// "cancelled", "connect_failure", "ambiguous_failure" or "failed" for a call
// error; c may be null, which skips the cancellation test.
Outcome ClassifyInvokeError(const ctx::Context* c, const errs::Error& err);

// The detail a network layer may attach to a failed socket operation ("dial",
// "read", "write"); errors written in the usual "<op> tcp <addr>: <cause>"
// form are recognised without it.
struct NetOpError {
  std::string Op;
  bool Timeout = false;
  std::string Error() const { return Op + (Timeout ? ": i/o timeout" : ""); }
};
// The detail of a failed name lookup.
struct DNSError {
  std::string Name;
  bool Timeout = false;
  std::string Error() const { return "lookup " + Name + (Timeout ? ": i/o timeout" : ": no such host"); }
};

// Offered by a body whose first chunk was held: when that chunk already held
// generated output, the time it arrived, else the zero time.
class FirstOutputReporter {
 public:
  virtual ~FirstOutputReporter() = default;
  virtual timex::Time FirstGeneratedOutputAt() const = 0;
};

// The body of a response held for its first chunk: replays the held bytes,
// then reads on from the underlying body. Closing closes the underlying body
// once.
class prefixedReadCloser final : public http::Body, public FirstOutputReporter {
 public:
  prefixedReadCloser(std::string prefix, std::shared_ptr<http::Body> body, timex::Time generatedAt)
      : prefix_(std::move(prefix)), body_(std::move(body)), generatedAt_(generatedAt) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override;
  timex::Time FirstGeneratedOutputAt() const override { return generatedAt_; }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> body_;
  timex::Time generatedAt_;
  std::once_flag once_;
};

}  // namespace halyx::inferenceattempt
