#include <gtest/gtest.h>

#include "internal/gateway/router.h"
#include "internal/gateway/router_fixture_test.h"

namespace halyx::gateway {
namespace {

using namespace testing;
using namespace std::chrono_literals;

domain::RoutePackRoute lane(std::string id, std::string target) {
  domain::RoutePackRoute r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Description = "lane " + r.ID;
  r.TargetModelID = std::move(target);
  return r;
}

domain::RoutePackRuleCondition cond(std::string fact, std::string op, std::string word) {
  domain::RoutePackRuleCondition c;
  c.Fact = std::move(fact);
  c.Op = std::move(op);
  c.Value.Kind = domain::RouteRuleValueWord;
  c.Value.Word = std::move(word);
  return c;
}

domain::RoutePackRuleCondition flag_cond(std::string fact, bool v) {
  domain::RoutePackRuleCondition c;
  c.Fact = std::move(fact);
  c.Op = "eq";
  c.Value.Kind = domain::RouteRuleValueBool;
  c.Value.Bool = v;
  return c;
}

struct SmartRouteTest : RouterFixture {
  domain::RoutePack pack;
  void SetUp() override {
    RouterFixture::SetUp();
    domain::Model text_only = mdl("ollama/text", "ollama", {kChat}, true);
    text_only.Metadata["inputModalities"] = boost::json::array{"text"};
    store->put(text_only);
    domain::Model vision = mdl("openai/vision", "openai", {kChat});
    vision.Metadata["inputModalities"] = boost::json::array{"text", "image"};
    store->put(vision);
    pack.ID = "rp-1";
    pack.Slug = "coding";
    pack.Enabled = true;
    pack.FallbackModelID = "openai/gpt";
    pack.Routes = {lane("fast", "ollama/llama3"), lane("smart", "openai/gpt")};
    store->put(pack);
  }

  Request turn(std::string body, std::string key = "conv-1", std::string model = "@route/coding") {
    Request r;
    r.Endpoint = kChat;
    r.Model = std::move(model);
    r.Body = std::move(body);
    r.Affinity = [key] { return RequestAffinity{key, 0, "alice"}; };
    return r;
  }
  std::string scope() const { return pack.Slug + std::string(1, '\0') + kChat; }
};

TEST_F(SmartRouteTest, FollowUpStaysAndTaskChangeSwitches) {
  auto r = smart_router();
  classifier->answers["Write a Go HTTP server"] = {"smart"};
  classifier->answers["Now summarize this article about whales"] = {"fast", {}, false, 5ms};

  auto first = **r->Resolve(c, turn(chat({{"user", text("Write a Go HTTP server")}})));
  EXPECT_EQ(first.Model.ID, "openai/gpt");
  EXPECT_EQ(first.Body, R"({"model":"openai/gpt","messages":[{"role":"user","content":"Write a Go HTTP server"}]})");
  ASSERT_TRUE(first.RouteDecision);
  EXPECT_EQ(first.RouteDecision->RouteReason, "first_message");
  EXPECT_EQ(first.RouteDecision->SelectedRouteID, "smart");
  EXPECT_EQ(first.RouteDecision->ClassifyDuration, 1ns);
  EXPECT_EQ(first.RouteDecision->AffinityOutcome(), "classified");
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-1"), "smart");

  auto follow = **r->Resolve(
      c, turn(chat({{"user", text("Write a Go HTTP server")}, {"assistant", text("...")}, {"user", text("thanks!")}})));
  EXPECT_EQ(follow.Model.ID, "openai/gpt");
  EXPECT_EQ(follow.RouteDecision->RouteReason, "follow_up");
  EXPECT_TRUE(follow.RouteDecision->Pinned);
  EXPECT_EQ(follow.RouteDecision->ClassifyDuration, 0ns);
  EXPECT_EQ(follow.RouteDecision->AffinityOutcome(), "pinned");
  EXPECT_EQ(classifier->calls, 1);

  auto changed = **r->Resolve(c, turn(chat({{"user", text("Now summarize this article about whales")}})));
  EXPECT_EQ(changed.Model.ID, "ollama/llama3");
  EXPECT_EQ(changed.RouteDecision->RouteReason, "task_changed");
  EXPECT_TRUE(changed.RouteDecision->Switched);
  EXPECT_EQ(changed.RouteDecision->ClassifyDuration, 5ms);
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-1"), "fast");
  // The pinned turn was offered the capable lanes with a short budget.
  EXPECT_EQ(classifier->requests.back().Routes.size(), 2u);
}

TEST_F(SmartRouteTest, NoLaneMatchedPinsTheFallback) {
  auto r = smart_router();
  classifier->answers["Plan my holiday"] = {""};
  auto got = **r->Resolve(c, turn(chat({{"user", text("Plan my holiday")}}), "conv-2"));
  EXPECT_EQ(got.Model.ID, "openai/gpt");
  EXPECT_TRUE(got.RouteDecision->Fallback);
  EXPECT_EQ(got.RouteDecision->Reason, "no_route_matched");
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-2"), "@fallback:no_route_matched");
}

TEST_F(SmartRouteTest, ClassifierFailuresBecomeFallbackReasons) {
  auto r = smart_router();
  struct Case {
    std::string text;
    FakeClassifier::Answer answer;
    std::string reason;
    std::string selected;
    bool zero_duration;
  };
  const std::vector<Case> cases = {
      {"a", {"", ErrClassifierCircuitOpen}, "classifier_unavailable", "", true},
      {"b", {"", ErrInvalidClassifierOutput}, "classifier_invalid_output", "", false},
      {"c", {" nope "}, "classifier_invalid_output", "nope", false},
      {"d", {"", errs::New("connection refused")}, "classifier_error", "", false},
      {"e", {"", {}, false, 0ns, true}, "classifier_timeout", "", false},
  };
  for (const auto& tc : cases) {
    classifier->answers[tc.text] = tc.answer;
    Request req = turn(chat({{"user", text(tc.text)}}), "");
    if (tc.answer.until_deadline) req.ClassificationDeadline = timex::now() - 1s;
    auto got = **r->Resolve(c, req);
    EXPECT_EQ(got.RouteDecision->Reason, tc.reason) << tc.text;
    EXPECT_EQ(got.RouteDecision->SelectedRouteID, tc.selected) << tc.text;
    EXPECT_EQ(got.RouteDecision->ClassifyDuration == 0ns, tc.zero_duration) << tc.text;
    EXPECT_EQ(got.RouteDecision->RouteReason, "no_conversation");
    EXPECT_EQ(got.RouteDecision->AffinityOutcome(), "no_key");
  }
  classifier->answers["cached"] = {" fast ", {}, true};
  auto cached = **r->Resolve(c, turn(chat({{"user", text("cached")}}), ""));
  EXPECT_EQ(cached.Model.ID, "ollama/llama3");
  EXPECT_EQ(cached.RouteDecision->ClassifyDuration, 0ns);
  classifier->status = "missing";
  auto missing = **r->Resolve(c, turn(chat({{"user", text("x")}}), ""));
  EXPECT_EQ(missing.RouteDecision->Reason, "classifier_unavailable");
}

TEST_F(SmartRouteTest, LockedConversationWithImagesAndNoCapableLocalLane) {
  pack.Slug = "private";
  pack.FallbackModelID = "openai/vision";
  pack.Routes = {lane("local", "ollama/text"), lane("cloud", "openai/vision")};
  store->put(pack);
  auto r = smart_router();
  classifier->answers["Describe the plan"] = {"cloud"};
  auto first = **r->Resolve(c, turn(chat({{"user", text("Describe the plan")}}), "conv-3", "@route/private"));
  EXPECT_EQ(first.Model.ID, "openai/vision");
  r->LockSensitiveConversation(first.RouteDecision.get());

  const std::string image = R"([{"type":"text","text":"and this?"},{"type":"image_url","image_url":{"url":"data:x"}}])";
  auto locked = r->Resolve(c, turn(chat({{"user", text("Describe the plan")}, {"user", image}}), "conv-3",
                                   "@route/private"));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(errs::is(locked.error(), ErrPrivateTargetUnavailable));
  const auto* detail = errs::as<PrivateTargetUnavailableError>(locked.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Missing, std::vector<std::string>{"image_input"});
  EXPECT_EQ(locked.error().message(),
            "no on-machine target is available for this private conversation: no target on this machine supports "
            "image_input");

  // Without images the locked conversation moves to the on-machine lane.
  auto text_turn = **r->Resolve(c, turn(chat({{"user", text("Describe the plan")}, {"user", text("ok")}}), "conv-3",
                                        "@route/private"));
  EXPECT_EQ(text_turn.Model.ID, "ollama/text");
  EXPECT_EQ(text_turn.RouteDecision->RouteReason, "privacy_lock");
  EXPECT_TRUE(text_turn.RouteDecision->PrivacyLocked);
}

TEST_F(SmartRouteTest, RulesUseThePackClockAndSkipUnavailableTargets) {
  pack.TimeZone = "Europe/Berlin";
  domain::RoutePackRule monday{"r-mon", "Mondays", {cond("time.weekday", "eq", "mon")}, {"off/gpt-5"}};
  domain::RoutePackRule monday2{"r-mon2", "Mondays too", {cond("time.weekday", "eq", "mon")}, {"ollama/llama3"}};
  pack.Rules = {monday, monday2};
  store->put(pack);
  auto r = smart_router();
  auto got = **r->Resolve(c, turn(chat({{"user", text("hello")}}), "conv-4"));
  EXPECT_EQ(got.Model.ID, "ollama/llama3");
  EXPECT_EQ(got.RouteDecision->RouteReason, "rule");
  EXPECT_EQ(got.RouteDecision->RuleID, "r-mon2");
  EXPECT_EQ(got.RouteDecision->SkippedRuleID, "r-mon");
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-4"), "rule:r-mon2");
  EXPECT_EQ(classifier->calls, 0);

  pack.Rules = {monday};
  store->put(pack);
  auto fb = **r->Resolve(c, turn(chat({{"user", text("hello")}}), "conv-5"));
  EXPECT_EQ(fb.Model.ID, "openai/gpt");
  EXPECT_EQ(fb.RouteDecision->Reason, "rule_target_unavailable");
  EXPECT_EQ(fb.RouteDecision->RouteReason, "rule");
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-5"), "rule:r-mon");
}

TEST_F(SmartRouteTest, GuardsDetourAndFactSources) {
  auto facts = std::make_shared<FakeFacts>();
  facts->rate_limited.insert("openai/gpt");
  domain::RoutePackGuard g{"g1", "Rate limited", "openai/gpt", {flag_cond("target.rateLimited", true)},
                           {"ollama/llama3"}};
  pack.Guards = {g};
  store->put(pack);
  auto r = smart_router();
  classifier->answers["deep question"] = {"smart"};
  Request req = turn(chat({{"user", text("deep question")}}), "conv-6");
  req.Facts = facts;
  auto got = **r->Resolve(c, req);
  EXPECT_EQ(got.Model.ID, "ollama/llama3");
  EXPECT_EQ(got.RouteDecision->GuardID, "g1");
  EXPECT_EQ(got.RouteDecision->RouteReason, "guard");
  EXPECT_EQ(got.RouteDecision->SelectedRouteID, "smart");
  EXPECT_EQ(facts->guard_calls, 1);
  // The pin stays on the lane the classifier chose.
  EXPECT_EQ(r->lanePins().lookup(scope(), "conv-6"), "smart");
}

TEST_F(SmartRouteTest, KeepModeSwitchesOnlyWhenAffordable) {
  pack.FollowUps = "keep";
  store->put(pack);
  store->put(mdl("openai/cheap", "openai", {kChat}));
  pack.Routes.push_back(lane("cheap", "openai/cheap"));
  store->put(pack);
  auto pricer = std::make_shared<FakePricer>();
  pricer->rates["openai/gpt"] = {10, 1, false};
  pricer->rates["openai/cheap"] = {2.5, 0.5, false};
  auto r = smart_router(nullptr, pricer);
  classifier->answers["start"] = {"smart"};
  classifier->answers["switch topic"] = {"cheap"};
  auto run = [&](std::string key, int64_t tokens, std::string msg) {
    Request req = turn(chat({{"user", text(msg)}}), key);
    req.Affinity = [key, tokens] { return RequestAffinity{key, tokens, "bob"}; };
    return **r->Resolve(c, req);
  };
  EXPECT_EQ(run("k1", 10000, "start").Model.ID, "openai/gpt");
  auto moved = run("k1", 10000, "switch topic");
  EXPECT_EQ(moved.Model.ID, "openai/cheap");
  EXPECT_EQ(moved.RouteDecision->RouteReason, "task_changed");
  EXPECT_EQ(run("k2", 10001, "start").Model.ID, "openai/gpt");
  auto kept = run("k2", 10001, "switch topic");
  // 10001 tokens cost more than 0.02 USD of lost cache, and the candidate's
  // input price is above the pinned lane's cache-read price.
  EXPECT_EQ(kept.Model.ID, "openai/gpt");
  EXPECT_EQ(kept.RouteDecision->RouteReason, "kept_first_model");
}

TEST_F(SmartRouteTest, GaugeCapacityPageReusedForASecond) {
  pack.Metadata["gaugeCapacity"] = true;
  store->put(pack);
  domain::SettingsOverride s;
  s.GaugeEnabled = true;
  store->settings = s;
  store->signals = {{"OpenAI", "acct", "constrained"}};
  auto r = smart_router();
  classifier->fallback_answer = {"smart"};
  auto a = **r->Resolve(c, turn(chat({{"user", text("one")}}), ""));
  EXPECT_EQ(a.RouteDecision->Reason, "gauge_capacity_constrained");
  auto b = **r->Resolve(c, turn(chat({{"user", text("two")}}), ""));
  EXPECT_EQ(b.RouteDecision->Reason, "gauge_capacity_constrained");
  EXPECT_EQ(store->count("GaugeCapacitySignals"), 1);
  clock->advance(1s);
  store->signals.push_back({"openai", "acct2", "caution"});
  auto d = **r->Resolve(c, turn(chat({{"user", text("three")}}), ""));
  EXPECT_FALSE(d.RouteDecision->Fallback);
  EXPECT_EQ(store->count("GaugeCapacitySignals"), 2);
}

TEST_F(SmartRouteTest, ForgettingAPackDropsItsPinsAndLocks) {
  auto r = smart_router();
  classifier->fallback_answer = {"fast"};
  auto got = **r->Resolve(c, turn(chat({{"user", text("hi there friend")}}), "conv-9"));
  r->LockSensitiveConversation(got.RouteDecision.get());
  EXPECT_TRUE(r->privacyLocks().state("coding", "conv-9").locked);
  r->ForgetRoutePackPins("coding");
  EXPECT_FALSE(r->lanePins().lookup(scope(), "conv-9"));
  EXPECT_FALSE(r->privacyLocks().state("coding", "conv-9").locked);
}

TEST(TurnFacts, BerlinClockAndStablePercent) {
  domain::RoutePack p;
  p.Slug = "coding";
  p.TimeZone = "Europe/Berlin";
  Facts f;
  SetTurnFacts(f, {smartroute::TimeFacts | smartroute::FactRandomPercent, &p, kChat, "{}", false, false, 0,
                   "conv-123", *timex::parse_rfc3339("2026-01-04T23:30:00Z")});
  EXPECT_EQ(f.Number("time.hour"), 0.0);
  EXPECT_EQ(f.Level("time.weekday"), "mon");
  EXPECT_EQ(f.Flag("time.businessHours"), false);
  EXPECT_EQ(f.Number("random.percent"), 25.22);
  EXPECT_DOUBLE_EQ(randomPercent("coding", "conv-123"), 25.22);
  p.TimeZone = "Not/AZone";
  EXPECT_EQ(packTimeZone(&p).Name(), routebudget::LocalZone().Name());
}

}  // namespace
}  // namespace halyx::gateway
