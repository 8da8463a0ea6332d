#include "internal/runtimes/startup_readiness.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/runtimes/action.h"

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;

class StubProber : public ServiceStatusProber {
 public:
  explicit StubProber(std::string state) : state_(std::move(state)) {}
  domain::Service ProbeService(const ctx::Context&, const domain::Service& s) override {
    calls++;
    auto out = s;
    out.State = state_;
    return out;
  }
  std::vector<domain::Service> ProbeServices(const ctx::Context& c, const std::vector<domain::Service>& s) override {
    return probeServices(*this, c, s);
  }
  std::atomic<int> calls{0};

 private:
  std::string state_;
};

class StubProcess : public ManagedProcess {
 public:
  int PID() const override { return 77; }
  errs::Status Stop(const ctx::Context&) override { return {}; }
};

domain::Service service(std::string id, std::string base_url) {
  domain::Service s;
  s.ID = std::move(id);
  s.BaseURL = std::move(base_url);
  return s;
}

TEST(StartupReadiness, TimeoutsPerRuntime) {
  HTTPStartupReadinessChecker plain(nullptr, {});
  EXPECT_EQ(plain.readinessTimeout(service("ollama", "")), 30s);
  EXPECT_EQ(plain.readinessTimeout(service("mlx", "")), 90s);
  EXPECT_EQ(plain.readinessTimeout(service("images", "")), 600s);
  HTTPStartupReadinessChecker configured(nullptr, {.Timeout = 10s});
  EXPECT_EQ(configured.readinessTimeout(service("mlx", "")), 10s);
  EXPECT_EQ(configured.readinessTimeout(service("ollama", "")), 10s);
}

TEST(StartupReadiness, OwnershipDecidesAndEveryFailureIsCoded) {
  auto running = std::make_shared<StubProber>("running");
  auto stopped = std::make_shared<StubProber>("stopped");
  std::atomic<int64_t> asked_pid{0}, asked_port{0};
  auto owns = [&](int64_t pid, int64_t port) {
    asked_pid = pid;
    asked_port = port;
    return true;
  };
  auto process = std::make_shared<StubProcess>();

  HTTPStartupReadinessChecker ready(nullptr, {.Timeout = 2s, .Interval = 10ms, .Prober = running, .ProcessOwnsPort = owns});
  auto ok = ready.WaitReady(ctx::background(), service("ollama", "http://127.0.0.1:40000/v1"), process);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (boost::json::object{{"runtimeStatus", "ready"}}));
  EXPECT_EQ(asked_pid.load(), 77);
  EXPECT_EQ(asked_port.load(), 40000);

  struct Case {
    std::shared_ptr<StubProber> prober;
    std::string base_url;
    std::string status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {running, "http://127.0.0.1/v1", "endpoint_ownership_unconfirmed",
            "Halyx could not verify that the newly started process owns the runtime health endpoint."},
           {stopped, "http://127.0.0.1/v1", "startup_timeout", "Runtime did not become ready before the startup timeout."},
       }) {
    HTTPStartupReadinessChecker checker(nullptr,
                                        {.Timeout = 200ms, .Interval = 20ms, .Prober = c.prober, .ProcessOwnsPort = owns});
    auto start = std::chrono::steady_clock::now();
    auto r = checker.WaitReady(ctx::background(), service("ollama", c.base_url), process);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    ASSERT_FALSE(r);
    auto e = actionErrorOf(r.error());
    EXPECT_EQ(e.Code, "RUNTIME_START_FAILED");
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Metadata.at("runtimeStatus").as_string(), c.status);
    EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
  }

  // A wait ended by the caller's cancellation carries the cancellation.
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 50ms);
  ctx::CancelGuard guard(cancel);
  HTTPStartupReadinessChecker long_wait(nullptr, {.Timeout = 10s, .Prober = stopped});
  auto r = long_wait.WaitReady(c, service("ollama", "http://127.0.0.1:40000"), process);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace halyx::runtimes
