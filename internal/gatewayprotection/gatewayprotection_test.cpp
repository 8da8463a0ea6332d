#include "internal/gatewayprotection/gatewayprotection.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/gatewayprotection/testutil_test.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::gatewayprotection {
namespace {

using namespace std::chrono_literals;

using testing::FakeProcessor;

class RecordingStats : public dataprotection::StatsRecorder {
 public:
  void Record(domain::DataProtectionStatEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<domain::DataProtectionStatEvent> events;
};

std::string chat(std::string_view text) {
  return R"({"model":"cloud/chat","messages":[{"role":"user","content":")" + std::string(text) + R"("}]})";
}

gateway::Resolution packResolution(std::string body, std::string onDetected, std::string onUnavailable) {
  gateway::Resolution res;
  res.Model.ID = "cloud/chat";
  res.Body = std::move(body);
  testing::protectLane(res, std::move(onDetected), std::move(onUnavailable));
  return res;
}

struct Outcome {
  bool go = false;
  int status = 0;
  std::string body;  // the reply, or the forwarded body
  std::optional<State> state;
  http::Header header;
};

Outcome run(gateway::Resolution res, FakeProcessor::Mode mode, std::string endpoint = "openai.chat_completions",
            std::shared_ptr<RecordingStats> stats = nullptr, std::string background = "") {
  Deps deps;
  deps.Processor = std::make_shared<FakeProcessor>(mode);
  deps.Policy = testing::builtInPolicy;
  deps.Stats = stats;
  Enforcer enforcer(deps);
  http::RecordingWriter w;
  auto rb = http::RequestBuilder("POST", "/v1/chat/completions");
  if (!background.empty()) rb.header(BackgroundHeader, background);
  auto r = rb.build();
  Outcome out;
  out.go = enforcer.apply(w, r, Input{endpoint, "", nullptr}, res, out.state);
  out.status = w.status();
  out.body = out.go ? std::string(res.Body.view()) : w.body();
  out.header = w.header();
  enforcer.finish(res, out.state ? &*out.state : nullptr);
  return out;
}

TEST(Enforcer, DecisionsOfAProtectedRoutePackPath) {
  struct Case {
    std::string name;
    std::string text;
    std::string onDetected;
    std::string onUnavailable;
    FakeProcessor::Mode mode;
    int status;  // 0: forwarded
    std::string bodyHas;
    std::string result, action;
  } cases[] = {
      {"email redacted", "mail ada@example.com now", "redact_continue", "block", FakeProcessor::Ready, 0,
       "[redacted: email]", "private_data_found", "redact_continue"},
      {"card blocked by policy", "card 4111 1111 1111 1111", "redact_continue", "block", FakeProcessor::Ready, 422,
       "Request blocked by the Data Protection policy.", "blocked", "block"},
      {"pack blocks findings", "mail ada@example.com now", "block", "block", FakeProcessor::Ready, 422,
       "Request blocked by the Route Pack Data Protection policy.", "blocked", "block"},
      {"clean", "hello there", "redact_continue", "block", FakeProcessor::Ready, 0,
       R"({"messages":[{"content":"hello there","role":"user"}],"model":"cloud/chat"})", "clean", "continue"},
      {"not ready", "mail ada@example.com", "redact_continue", "block", FakeProcessor::NotReady, 503,
       "Data Protection is not ready.", "unavailable", "block"},
      {"not ready, bypass", "mail ada@example.com", "redact_continue", "continue_original", FakeProcessor::NotReady,
       0, "mail ada@example.com", "bypassed_by_policy", "continue"},
      {"failure never bypassed", "mail ada@example.com", "redact_continue", "continue_original",
       FakeProcessor::Failing, 503, "PROCESSING_FAILED", "unavailable", "block"},
      {"timeout never bypassed", "mail ada@example.com", "redact_continue", "continue_original", FakeProcessor::Slow,
       503, "PROCESSING_TIMEOUT", "unavailable", "block"},
      {"private target refused", "mail ada@example.com", "route_to_private_target", "block", FakeProcessor::Ready, 503,
       "PRIVATE_DATA_TARGET_UNAVAILABLE", "unavailable", "block"},
      {"unknown action", "mail ada@example.com", "forward", "block", FakeProcessor::Ready, 500,
       "Route Pack Data Protection policy is invalid.", "private_data_found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<RecordingStats>();
    auto out = run(packResolution(chat(c.text), c.onDetected, c.onUnavailable), c.mode, "openai.chat_completions",
                   stats);
    EXPECT_EQ(out.go, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(out.status, c.status);
    }
    EXPECT_NE(out.body.find(c.bodyHas), std::string::npos) << out.body;
    ASSERT_TRUE(out.state.has_value());
    EXPECT_TRUE(out.state->evidence.Protected);
    EXPECT_EQ(out.state->evidence.Result, c.result);
    EXPECT_EQ(out.state->evidence.Action, c.action);
    if (out.state->summary) {
      // The scan's headers go out before the decision, refusals included.
      EXPECT_EQ(out.header.get("X-Quav-Halyx-Data-Protection"), "applied");
      EXPECT_EQ(out.header.get("X-Quav-Halyx-Data-Protection-Processor"), "openai/privacy-filter@q4f16");
      EXPECT_GE(out.state->evidence.ProcessingMS, 1);
      EXPECT_EQ(stats->events.size(), 1u);
    } else {
      EXPECT_EQ(out.header.get("X-Quav-Halyx-Data-Protection"), "");
      EXPECT_TRUE(stats->events.empty());
    }
  }
}

TEST(Enforcer, StatisticsOutcomesAndTheBackgroundMarker) {
  struct Case {
    std::string text;
    std::string background;
    std::string outcome;  // empty: no event
    int64_t redactions;
  } cases[] = {
      {"mail ada@example.com", "", "redacted_forwarded", 1},
      {"hello", "", "clean", 0},
      {"card 4111 1111 1111 1111", "", "blocked", 0},
      {"mail ada@example.com", " YES ", "", 0},
      {"mail ada@example.com", "2", "redacted_forwarded", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.background);
    auto stats = std::make_shared<RecordingStats>();
    auto out = run(packResolution(chat(c.text), "redact_continue", "block"), FakeProcessor::Ready,
                   "openai.chat_completions", stats, c.background);
    if (c.outcome.empty()) {
      EXPECT_TRUE(stats->events.empty());
      // A background request is still protected.
      EXPECT_NE(out.body.find("[redacted: email]"), std::string::npos);
      continue;
    }
    ASSERT_EQ(stats->events.size(), 1u);
    EXPECT_EQ(stats->events[0].Outcome, c.outcome);
    EXPECT_EQ(stats->events[0].Redactions, c.redactions);
  }
  for (auto [raw, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"on", true}, {" True", true}, {"yes ", true}, {"2", false}, {"", false}, {"no", false}}) {
    EXPECT_EQ(backgroundMarkerValue(raw), want) << raw;
  }
}

TEST(Enforcer, RequestsThatAreNotProtected) {
  // A concrete model without preset or pool protection: no state at all.
  gateway::Resolution plain;
  plain.Model.ID = "cloud/chat";
  plain.Body = chat("mail ada@example.com");
  auto out = run(plain, FakeProcessor::Ready);
  EXPECT_TRUE(out.go);
  EXPECT_FALSE(out.state.has_value());
  EXPECT_EQ(out.body, chat("mail ada@example.com"));

  // Image requests are never scanned, even through a protected path.
  auto images = run(packResolution(R"({"model":"m","prompt":"ada@example.com"})", "block", "block"),
                    FakeProcessor::NotReady, "openai.images");
  EXPECT_TRUE(images.go);
  ASSERT_TRUE(images.state.has_value());
  EXPECT_FALSE(images.state->evidence.Protected);
  EXPECT_FALSE(images.state->processorAttempted);

  // A preset that demands protection refuses the bypass a pack would allow.
  auto res = packResolution(chat("mail ada@example.com"), "redact_continue", "continue_original");
  res.Preset.emplace();
  res.Preset->DataProtection = domain::PresetDataProtection{true};
  auto preset = run(res, FakeProcessor::NotReady);
  EXPECT_FALSE(preset.go);
  EXPECT_EQ(preset.status, 503);
  EXPECT_NE(preset.body.find("Data Protection is not ready."), std::string::npos);
}

TEST(Enforcer, OneSampleOfTheRedactedText) {
  auto samples = routesample::Reservoir::New();
  samples->SetEnabled("private", true);
  Deps deps;
  deps.Processor = std::make_shared<FakeProcessor>(FakeProcessor::Ready);
  deps.Policy = testing::builtInPolicy;
  deps.Samples = samples;
  Enforcer enforcer(deps);
  http::RecordingWriter w;
  auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
  auto res = packResolution(chat("write to ada@example.com"), "redact_continue", "block");
  std::optional<State> state;
  ASSERT_TRUE(enforcer.apply(w, r, Input{"openai.chat_completions", "", nullptr}, res, state));
  auto got = samples->Samples("private");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "write to [redacted: email]");
}

TEST(Enforcer, FindingsGoToThePrivateTargetOrItsFallback) {
  struct Case {
    std::string name;
    std::string input;          // the private target's input
    std::string onUnavailable;  // the private target's
    std::vector<std::string> available;
    bool presetProtected;
    bool lockedAndLeaves;
    int status;  // 0: forwarded
    std::string target, bodyHas, action;
    bool fallback;
  } cases[] = {
      {"redacted to the private target", "redacted", "block", {"local/private"}, false, false, 0, "local/private",
       "[redacted: email]", "route_redacted_to_private_target", false},
      {"original to the private target", "original", "block", {"local/private"}, false, false, 0, "local/private",
       "ada@example.com", "route_original_to_private_target", false},
      {"a protected preset never sends the original", "original", "block", {"local/private"}, true, false, 0,
       "local/private", "[redacted: email]", "route_redacted_to_private_target", false},
      {"unavailable, refused", "redacted", "block", {}, false, false, 503, "", "Private-data target is unavailable.",
       "block", false},
      {"unavailable, to the fallback", "redacted", "fallback", {"local/fallback"}, false, false, 0, "local/fallback",
       "[redacted: email]", "route_redacted_to_private_target", true},
      {"both unavailable", "redacted", "fallback", {}, false, false, 503, "",
       "Private-data target and fallback are unavailable.", "block", false},
      {"locked conversation may not leave", "redacted", "block", {"local/private"}, false, true, 503, "",
       "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE", "block", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = packResolution(chat("mail ada@example.com"), "route_to_private_target", "block");
    auto pack = std::make_shared<domain::RoutePack>(*res.RoutePack);
    pack->DataProtection->PrivateTarget = domain::RoutePackDataProtectionPrivateTarget{"local/private", c.input,
                                                                                       c.onUnavailable};
    pack->FallbackModelID = "local/fallback";
    res.RoutePack = pack;
    if (c.presetProtected) {
      res.Preset = domain::Preset{};
      res.Preset->DataProtection = domain::PresetDataProtection{true};
    }
    Deps deps;
    deps.Processor = std::make_shared<FakeProcessor>(FakeProcessor::Ready);
    deps.Policy = testing::builtInPolicy;
    std::vector<std::string> asked;
    deps.Retarget = [&](const http::Request&, std::string_view, std::string_view, const gateway::Resolution& primary,
                        std::string_view model, std::string_view body) -> std::optional<gateway::Resolution> {
      asked.emplace_back(model);
      if (std::find(c.available.begin(), c.available.end(), model) == c.available.end()) return std::nullopt;
      gateway::Resolution alt = primary;
      alt.Model.ID = std::string(model);
      alt.Body = std::string(body);
      return alt;
    };
    deps.RefusePrivacyLocked = [&](http::ResponseWriter& w, const http::Request& r, const gateway::Resolution&,
                                   const gateway::Resolution&) {
      if (!c.lockedAndLeaves) return false;
      httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_PRIVATE_TARGET_UNAVAILABLE", "locked");
      return true;
    };
    Enforcer enforcer(deps);
    http::RecordingWriter w;
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").build();
    std::optional<State> state;
    bool go = enforcer.apply(w, r, Input{"openai.chat_completions", "", nullptr}, res, state);
    EXPECT_EQ(go, c.status == 0);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->evidence.Action, c.action);
    if (c.status != 0) {
      EXPECT_EQ(w.status(), c.status);
      EXPECT_NE(w.body().find(c.bodyHas), std::string::npos) << w.body();
      EXPECT_EQ(state->evidence.Result, "unavailable");
      continue;
    }
    EXPECT_EQ(res.Model.ID, c.target);
    EXPECT_NE(std::string(res.Body.view()).find(c.bodyHas), std::string::npos) << res.Body.view();
    EXPECT_EQ(state->current.find("ada@example.com") != std::string::npos, c.bodyHas == "ada@example.com");
    ASSERT_TRUE(res.RouteDecision);
    EXPECT_EQ(res.RouteDecision->TargetID, c.target);
    EXPECT_EQ(res.RouteDecision->Fallback, c.fallback);
    if (c.fallback) EXPECT_EQ(res.RouteDecision->Reason, "private_target_unavailable");
  }
}

}  // namespace
}  // namespace halyx::gatewayprotection
