#include "internal/inferenceattempt/attempt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/loopback/loopback.h"

namespace halyx::inferenceattempt {
namespace {

using namespace std::chrono_literals;

// A body the test feeds chunk by chunk; reads block until a chunk, the end or
// a close arrives. Closing from another thread ends a blocked read.
class ScriptedBody : public http::Body {
 public:
  void push(std::string chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  errs::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || eof_ || !chunks_.empty(); });
    if (closed_) return errs::fail(http::ErrBodyReadAfterClose);
    if (chunks_.empty()) return size_t{0};
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  errs::Status close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return {};
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool eof_ = false;
  bool closed_ = false;
  int closes_ = 0;
};

providers::Response answer(int status, std::shared_ptr<http::Body> body, std::string contentType = "text/event-stream") {
  providers::Response r;
  r.StatusCode = status;
  r.Headers.set("Content-Type", contentType);
  r.Body = std::move(body);
  return r;
}

std::shared_ptr<ScriptedBody> ready(std::string chunk, bool end = true) {
  auto b = std::make_shared<ScriptedBody>();
  b->push(std::move(chunk));
  if (end) b->end();
  return b;
}

const std::string kTextEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";

// Targets offered in a fixed order, skipping excluded ones; records calls.
struct Harness {
  struct Target {
    std::string id;
    bool local = false;
  };
  std::vector<Target> targets;
  std::map<std::string, std::function<errs::Result<providers::Response>(const ctx::Context&)>> invoke;
  std::vector<Event> events;
  std::vector<std::pair<std::string, AttemptResult>> completed;
  std::mutex mu;
  std::condition_variable cv;
  int selections = 0;

  SelectFunc selector() {
    return [this](const ctx::Context&, std::unordered_set<std::string>& excluded) -> errs::Result<Candidate> {
      {
        std::lock_guard lock(mu);
        ++selections;
        cv.notify_all();
      }
      for (const auto& t : targets) {
        if (excluded.contains(t.id)) continue;
        Candidate c;
        c.TargetID = t.id;
        c.Local = t.local;
        c.Complete = [this, id = t.id](const AttemptResult& r) { completed.emplace_back(id, r); };
        return c;
      }
      return errs::fail("no target left");
    };
  }
  InvokeFunc invoker() {
    return [this](const ctx::Context& c, const Candidate& cand, int64_t) -> errs::Result<providers::Response> {
      return invoke.at(cand.TargetID)(c);
    };
  }
  Config config(domain::InferenceRetryPolicy policy, bool streaming = false) {
    Config cfg;
    cfg.Policy = policy;
    cfg.Replayable = true;
    cfg.Streaming = streaming;
    cfg.OnEvent = [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
    return cfg;
  }
  void awaitEvent(std::string_view type, int64_t number) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const Event& e) { return e.Type == type && e.Number == number; });
    });
  }
  void awaitSelections(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return selections >= n; });
  }
};

// ---- real sockets for the error classes

int closedPort() { return halyx::testing::unused_loopback_port(); }

// Connects to 127.0.0.1:port; the error as the HTTP client words it.
errs::Error dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  ::close(fd);
  if (rc == 0) return {};
  return errs::errorf("Post \"http://127.0.0.1:{}/v1\": {}", port,
                      errs::errorf("dial tcp 127.0.0.1:{}: {}", port, errs::from_errno(e, "connect")));
}

// A server that accepts and then resets or stays silent; the client's read
// error as the HTTP client words it.
errs::Error readFrom(bool reset) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(srv, 1);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cl = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int peer = ::accept(srv, nullptr, nullptr);
  if (reset) {
    linger l{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(peer);
  }
  timeval tv{0, 20000};
  ::setsockopt(cl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  ssize_t n = ::recv(cl, buf, sizeof buf, 0);
  int e = errno;
  ::close(cl);
  if (!reset) ::close(peer);
  ::close(srv);
  if (n >= 0) return {};
  std::string op = "read tcp 127.0.0.1:1->127.0.0.1:2";
  if (e == EAGAIN || e == EWOULDBLOCK) return errs::errorf("Post \"u\": {}", errs::New(op + ": i/o timeout"));
  return errs::errorf("Post \"u\": {}", errs::errorf("{}: {}", op, errs::from_errno(e, "read")));
}

TEST(ClassifyInvokeErrorTest, ErrorClasses) {
  auto [cancelled, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  ctx::Context live = ctx::background();
  EXPECT_EQ(ClassifyInvokeError(&cancelled, errs::New("x")), "cancelled");
  EXPECT_EQ(ClassifyInvokeError(nullptr, dial(closedPort())), "connect_failure");
  EXPECT_EQ(ClassifyInvokeError(&live, readFrom(true)), "ambiguous_failure");
  EXPECT_EQ(ClassifyInvokeError(&live, readFrom(false)), "ambiguous_failure");
  struct Case {
    errs::Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {errs::errorf("Post \"u\": {}", errs::from_errno(ENETUNREACH, "connect")), "connect_failure"},
      {errs::errorf("Post \"u\": {}", errs::from_errno(EHOSTUNREACH, "connect")), "connect_failure"},
      {errs::errorf("Post \"u\": {}", errs::New("dial tcp: lookup nowhere.invalid: no such host")), "connect_failure"},
      {errs::errorf("Post \"u\": {}", errs::New("dial tcp 10.0.0.1:80: i/o timeout")), "connect_failure"},
      {errs::typed(DNSError{"slow.example", true}), "ambiguous_failure"},
      {errs::typed(NetOpError{"dial", false}), "connect_failure"},
      {errs::typed(NetOpError{"write", true}), "ambiguous_failure"},
      {errs::errorf("x: {}", errs::from_errno(ECONNRESET, "write")), "ambiguous_failure"},
      {errs::errorf("Post \"u\": {}", ctx::ErrDeadlineExceeded), "ambiguous_failure"},
      {errs::errorf("read body: {}", http::ErrUnexpectedEOF), "ambiguous_failure"},
      {errs::New("provider request method PATCH is not supported"), "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInvokeError(&live, c.err), c.want) << c.err.message();
}

std::vector<std::string> summary(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type + " " + std::to_string(e.Number) + " " + e.TargetID + (e.Outcome.empty() ? "" : " " + e.Outcome));
  return out;
}

TEST(RunTest, RefusedConnectionMovesToTheNextTarget) {
  Harness h;
  h.targets = {{"a"}, {"b"}};
  int port = closedPort();
  h.invoke["a"] = [port](const ctx::Context&) -> errs::Result<providers::Response> { return errs::fail(dial(port)); };
  h.invoke["b"] = [](const ctx::Context&) -> errs::Result<providers::Response> {
    return answer(200, ready("{}"), "application/json");
  };
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config({.MaxAttempts = 2, .RetryConnectFailure = true}));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].Outcome, "connect_failure");
  EXPECT_TRUE(res.Attempts[0].RetryScheduled);
  EXPECT_EQ(res.Attempts[1].Outcome, "success");
  EXPECT_EQ(res.Attempts[1].StatusCode, 200);
  EXPECT_EQ(res.Candidate.TargetID, "b");
  EXPECT_TRUE(res.FirstOutputAt.is_zero());
  EXPECT_FALSE(res.StartedAt.is_zero());
  EXPECT_EQ(summary(h.events), (std::vector<std::string>{"attempt_started 1 a", "attempt_failed 1 a connect_failure",
                                                          "request_retried 2 b", "attempt_started 2 b"}));
  ASSERT_EQ(h.completed.size(), 1u);
  EXPECT_EQ(h.completed[0].first, "a");
  EXPECT_TRUE(h.completed[0].second.RetryScheduled);
  EXPECT_TRUE(errs::has_errno(h.completed[0].second.Err, ECONNREFUSED));
  // The non-streaming answer was handed over unread.
  EXPECT_EQ(http::read_all(*res.Response.Body).value(), "{}");
}

TEST(RunTest, RetryLimitsAndMissingTargets) {
  int port = closedPort();
  auto refused = [port](const ctx::Context&) -> errs::Result<providers::Response> { return errs::fail(dial(port)); };
  {
    Harness h;  // no second target: the call error, with the retry still marked
    h.targets = {{"a"}};
    h.invoke["a"] = refused;
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config({.MaxAttempts = 3, .RetryConnectFailure = true}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(errs::has_errno(err, ECONNREFUSED));
    ASSERT_EQ(res.Attempts.size(), 1u);
    EXPECT_TRUE(res.Attempts[0].RetryScheduled);
    EXPECT_EQ(res.Candidate.TargetID, "a");
  }
  for (auto cfg : {std::pair{false, 4}, std::pair{true, 0}}) {
    Harness h;  // not replayable, or no attempt limit: exactly one attempt
    h.targets = {{"a"}, {"b"}};
    h.invoke["a"] = refused;
    Config c = h.config({.MaxAttempts = cfg.second, .RetryConnectFailure = true});
    c.Replayable = cfg.first;
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), c);
    ASSERT_TRUE(err);
    ASSERT_EQ(res.Attempts.size(), 1u);
    EXPECT_FALSE(res.Attempts[0].RetryScheduled);
  }
  {
    Harness h;
    h.targets = {};
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config({.MaxAttempts = 2}));
    EXPECT_EQ(err.message(), "no target left");
    EXPECT_TRUE(res.Attempts.empty());
  }
}

TEST(RunTest, AmbiguousFailuresRetryOnlyOnLocalTargets) {
  for (bool local : {false, true}) {
    Harness h;
    h.targets = {{"a", local}, {"b"}};
    h.invoke["a"] = [](const ctx::Context&) -> errs::Result<providers::Response> {
      return errs::fail(errs::errorf("Post \"u\": {}", errs::New("read tcp 1->2: i/o timeout")));
    };
    h.invoke["b"] = [](const ctx::Context&) -> errs::Result<providers::Response> {
      return answer(200, ready("{}"), "application/json");
    };
    auto [res, err] =
        inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config({.MaxAttempts = 2, .AllowAmbiguousLocalRetry = true}));
    EXPECT_EQ(res.Attempts[0].Outcome, "ambiguous_failure");
    EXPECT_EQ(bool(err), !local);
    EXPECT_EQ(res.Attempts.size(), local ? 2u : 1u);
  }
}

TEST(RunTest, StatusClassesAndRetries) {
  struct Case {
    const char* name;
    int status;
    domain::InferenceRetryPolicy policy;
    bool secondTarget;
    std::vector<std::string> outcomes;
    int finalStatus;
  };
  std::vector<Case> cases = {
      {"429 without another target is returned", 429, {.MaxAttempts = 2, .RetryRateLimited = true}, false,
       {"rate_limited"}, 429},
      {"503 moves on", 503, {.MaxAttempts = 2, .RetryGatewayErrors = true}, true, {"gateway_failure", "success"}, 200},
      {"503 without the flag is returned", 503, {.MaxAttempts = 2}, true, {"gateway_failure"}, 503},
      {"500 is returned unchanged", 500, {.MaxAttempts = 2, .RetryGatewayErrors = true}, true, {"failed"}, 500},
  };
  for (const auto& c : cases) {
    Harness h;
    h.targets = {{"a"}};
    if (c.secondTarget) h.targets.push_back({"b"});
    auto firstBody = ready("{\"error\":{}}");
    h.invoke["a"] = [&](const ctx::Context&) -> errs::Result<providers::Response> {
      return answer(c.status, firstBody, "application/json");
    };
    h.invoke["b"] = [](const ctx::Context&) -> errs::Result<providers::Response> {
      return answer(200, ready("{}"), "application/json");
    };
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config(c.policy, true));
    ASSERT_FALSE(err) << c.name;
    std::vector<std::string> outcomes;
    for (const auto& a : res.Attempts) outcomes.push_back(a.Outcome);
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    EXPECT_EQ(res.Response.StatusCode, c.finalStatus) << c.name;
    EXPECT_FALSE(res.Attempts.back().RetryScheduled) << c.name;
    EXPECT_EQ(firstBody->closed(), c.outcomes.size() == 2) << c.name;
    bool failedEvent = std::any_of(h.events.begin(), h.events.end(), [](const Event& e) { return e.Type == "attempt_failed"; });
    EXPECT_EQ(failedEvent, c.outcomes.front() != "success") << c.name;
  }
}

TEST(RunTest, EmptyStreams) {
  for (bool retry : {true, false}) {
    Harness h;
    h.targets = {{"a"}, {"b"}};
    h.invoke["a"] = [](const ctx::Context&) -> errs::Result<providers::Response> {
      auto b = std::make_shared<ScriptedBody>();
      b->end();
      return answer(200, b);
    };
    h.invoke["b"] = [](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, ready(kTextEvent)); };
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(),
                          h.config({.MaxAttempts = 2, .RetryEmptyStream = retry, .FirstOutputTimeoutMS = 5000}, true));
    ASSERT_FALSE(err);
    if (retry) {
      ASSERT_EQ(res.Attempts.size(), 2u);
      EXPECT_EQ(res.Attempts[0].Outcome, "empty_stream");
      EXPECT_FALSE(res.FirstOutputAt.is_zero());
    } else {
      ASSERT_EQ(res.Attempts.size(), 1u);
      EXPECT_EQ(res.Attempts[0].Outcome, "success");
      EXPECT_EQ(res.Attempts[0].FirstOutputMS, 0);
      EXPECT_TRUE(res.FirstOutputAt.is_zero());
    }
  }
}

TEST(RunTest, SilentStreamEndsWithFirstOutputTimeout) {
  Harness h;
  h.targets = {{"a"}};
  auto silent = std::make_shared<ScriptedBody>();
  h.invoke["a"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, silent); };
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), h.config({.MaxAttempts = 1, .FirstOutputTimeoutMS = 20}, true));
  EXPECT_TRUE(errs::is(err, ErrFirstOutputTimeout));
  EXPECT_EQ(err.message(), "inference first output timed out");
  ASSERT_EQ(res.Attempts.size(), 1u);
  EXPECT_EQ(res.Attempts[0].Outcome, "first_output_timeout");
  EXPECT_EQ(res.Attempts[0].StatusCode, 200);
  EXPECT_TRUE(silent->closed());
  EXPECT_EQ(summary(h.events), (std::vector<std::string>{"attempt_started 1 a", "attempt_failed 1 a first_output_timeout"}));
  ASSERT_EQ(h.completed.size(), 1u);
  EXPECT_EQ(h.completed[0].second.Outcome, "first_output_timeout");
}

TEST(RunTest, CancelledWhileWaitingForTheFirstChunk) {
  Harness h;
  h.targets = {{"a"}};
  auto silent = std::make_shared<ScriptedBody>();
  auto [cx, cancel] = ctx::with_cancel(ctx::background());
  std::thread canceller;
  h.invoke["a"] = [&](const ctx::Context&) -> errs::Result<providers::Response> {
    canceller = std::thread([cancel] { cancel(); });
    return answer(200, silent);
  };
  auto [res, err] = inferenceattempt::Run(cx, h.selector(), h.invoker(), h.config({.MaxAttempts = 1, .FirstOutputTimeoutMS = 600000}, true));
  canceller.join();
  EXPECT_TRUE(errs::is(err, ctx::ErrCanceled));
  ASSERT_EQ(res.Attempts.size(), 1u);
  EXPECT_EQ(res.Attempts[0].Outcome, "cancelled");
  EXPECT_TRUE(silent->closed());
  EXPECT_EQ(summary(h.events), std::vector<std::string>{"attempt_started 1 a"});
}

TEST(RunTest, HeldFirstChunkReplaysAndReportsGeneratedOutput) {
  struct Case {
    std::string chunk;
    int64_t timeoutMS;
    bool generated;
  };
  for (const auto& c : std::vector<Case>{{kTextEvent, 0, true},
                                         {kTextEvent, 5000, true},
                                         {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n", 5000, false},
                                         {": keep-alive\n\n", 0, false}}) {
    Harness h;
    h.targets = {{"a", true}, {"b", true}};
    auto body = ready(c.chunk, false);
    body->push("data: [DONE]\n\n");
    body->end();
    h.invoke["a"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, body); };
    Config cfg = h.config({.MaxAttempts = 2, .FirstOutputTimeoutMS = c.timeoutMS}, true);
    cfg.HedgeDelay = 1h;  // never fires here; a zero time-out never races
    auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), cfg);
    ASSERT_FALSE(err);
    ASSERT_FALSE(res.FirstOutputAt.is_zero());
    auto* reporter = dynamic_cast<FirstOutputReporter*>(res.Response.Body.get());
    ASSERT_NE(reporter, nullptr);
    EXPECT_EQ(reporter->FirstGeneratedOutputAt(), c.generated ? res.FirstOutputAt : timex::Time());
    // One byte at a time: the held chunk, then the rest of the body.
    std::string all;
    char b;
    for (;;) {
      auto n = res.Response.Body->read(&b, 1);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      all.push_back(b);
    }
    EXPECT_EQ(all, c.chunk + "data: [DONE]\n\n");
    EXPECT_TRUE(res.Response.Body->close());
    EXPECT_TRUE(res.Response.Body->close());
    EXPECT_EQ(res.Attempts.size(), 1u);
  }
}

Config hedged(Harness& h, int64_t timeoutMS = 60000) {
  Config cfg = h.config({.MaxAttempts = 3, .FirstOutputTimeoutMS = timeoutMS}, true);
  cfg.HedgeDelay = 5ms;
  return cfg;
}

TEST(RunTest, HedgeWithEarlierBytesWins) {
  Harness h;
  h.targets = {{"primary", true}, {"hedge", true}};
  auto silent = std::make_shared<ScriptedBody>();
  h.invoke["primary"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, silent); };
  h.invoke["hedge"] = [](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, ready(kTextEvent)); };
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), hedged(h));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Candidate.TargetID, "hedge");
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].TargetID, "primary");
  EXPECT_EQ(res.Attempts[0].Outcome, "cancelled");
  EXPECT_TRUE(res.Attempts[0].RetryScheduled);
  EXPECT_EQ(res.Attempts[1].TargetID, "hedge");
  EXPECT_EQ(res.Attempts[1].Number, 2);
  EXPECT_EQ(res.Attempts[1].Outcome, "success");
  EXPECT_TRUE(silent->closed());
  EXPECT_EQ(http::read_all(*res.Response.Body).value(), kTextEvent);
  EXPECT_EQ(summary(h.events), (std::vector<std::string>{"attempt_started 1 primary", "attempt_started 2 hedge",
                                                          "attempt_failed 1 primary cancelled"}));
  ASSERT_EQ(h.completed.size(), 1u);
  EXPECT_EQ(h.completed[0].first, "primary");
}

TEST(RunTest, PrimaryWithEarlierBytesCancelsTheHedge) {
  Harness h;
  h.targets = {{"primary", true}, {"hedge", true}};
  auto primaryBody = std::make_shared<ScriptedBody>();
  auto hedgeBody = std::make_shared<ScriptedBody>();
  h.invoke["primary"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, primaryBody); };
  h.invoke["hedge"] = [&](const ctx::Context&) -> errs::Result<providers::Response> {
    primaryBody->push(kTextEvent);  // the primary speaks once the hedge is under way
    return answer(200, hedgeBody);
  };
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), hedged(h));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Candidate.TargetID, "primary");
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].TargetID, "primary");
  EXPECT_EQ(res.Attempts[0].Outcome, "success");
  EXPECT_EQ(res.Attempts[1].TargetID, "hedge");
  EXPECT_EQ(res.Attempts[1].Outcome, "cancelled");
  EXPECT_FALSE(res.Attempts[1].RetryScheduled);
  EXPECT_TRUE(hedgeBody->closed());
  EXPECT_FALSE(primaryBody->closed());
}

TEST(RunTest, HedgeTimerFindsOnlyRemoteTargets) {
  Harness h;
  h.targets = {{"primary", true}, {"remote-1"}, {"remote-2"}};
  auto body = std::make_shared<ScriptedBody>();
  h.invoke["primary"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, body); };
  std::thread speaker([&] {
    h.awaitSelections(3);  // the first choice, then the search for a local hedge
    body->push(kTextEvent);
  });
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), hedged(h));
  speaker.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Attempts.size(), 1u);
  std::vector<std::string> setAside;
  for (const auto& [id, r] : h.completed) {
    EXPECT_EQ(r.Outcome, "cancelled");
    setAside.push_back(id);
  }
  EXPECT_EQ(setAside, (std::vector<std::string>{"remote-1", "remote-2"}));
}

TEST(RunTest, HedgeCallFailingAfterThePrimaryFailedReturnsTheCallError) {
  Harness h;
  h.targets = {{"primary", true}, {"hedge", true}};
  auto silent = std::make_shared<ScriptedBody>();
  h.invoke["primary"] = [&](const ctx::Context&) -> errs::Result<providers::Response> { return answer(200, silent); };
  h.invoke["hedge"] = [&](const ctx::Context&) -> errs::Result<providers::Response> {
    silent->end();  // the primary's stream ends empty while this call is pending
    h.awaitEvent("attempt_failed", 1);
    return errs::fail(errs::New("upstream broke"));
  };
  auto [res, err] = inferenceattempt::Run(ctx::background(), h.selector(), h.invoker(), hedged(h));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "upstream broke");
  EXPECT_FALSE(res.Response.Body);
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].Outcome, "empty_stream");
  EXPECT_TRUE(res.Attempts[0].RetryScheduled);
  EXPECT_EQ(res.Attempts[1].Outcome, "failed");
  EXPECT_EQ(res.Candidate.TargetID, "hedge");
  EXPECT_EQ(h.completed.size(), 2u);
}

}  // namespace
}  // namespace halyx::inferenceattempt
