#include "internal/inferenceext/smart_route_fallback.h"

#include <gtest/gtest.h>

#include "internal/httpapi/shared_tables.h"
#include "internal/http/fakes.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceext {
namespace {

using namespace std::chrono_literals;

providers::Response answer(int status, std::string body, bool withBody = true) {
  providers::Response r;
  r.StatusCode = status;
  if (withBody) r.Body = http::string_body(std::move(body));
  return r;
}

TEST(RouteFallback, ModelGoneAnswers) {
  std::string far = std::string(4090, ' ') + "unknown model";  // crosses the 4,096-byte window
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool withBody;
    bool gone;
  } cases[] = {
      {"404 without body", 404, "", false, true},
      {"400 naming the model in capitals", 400, R"({"error":"MODEL_NOT_FOUND: gpt-9"})", true, true},
      {"400 no such model", 400, "No Such Model here", true, true},
      {"400 about something else", 400, R"({"error":"bad temperature"})", true, false},
      {"400 with the phrase past the window", 400, far, true, false},
      {"400 without body", 400, "", false, false},
      {"500", 500, "model not found", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer(c.status, c.body, c.withBody);
    EXPECT_EQ(routePackTargetModelGoneResponse(&r), c.gone);
    if (c.withBody) {
      EXPECT_EQ(http::read_all(*r.Body).value(), c.body);  // the caller still gets it whole
    }
  }
  EXPECT_FALSE(routePackTargetModelGoneResponse(nullptr));
  for (int s : {502, 503, 504}) EXPECT_TRUE(routePackTargetUnavailableStatus(s));
  for (int s : {500, 429, 404}) EXPECT_FALSE(routePackTargetUnavailableStatus(s));
}

gateway::Resolution laneResolution(std::string modelID, bool decisionIsFallback = false, bool privacyLocked = false) {
  auto pack = std::make_shared<domain::RoutePack>();
  pack->Slug = "coding";
  pack->FallbackModelID = "openai/gpt-4o";
  pack->EndpointFallbackModelIDs["anthropic.messages"] = "  ";
  pack->EndpointFallbackModelIDs["openai.responses"] = " anthropic/claude ";
  gateway::Resolution r;
  r.Kind = "concrete";
  r.Model.ID = std::move(modelID);
  r.Model.ProviderID = "ollama";
  r.RoutePack = pack;
  r.RouteDecision = std::make_shared<gateway::RouteDecision>();
  r.RouteDecision->RoutePackSlug = "coding";
  r.RouteDecision->SelectedRouteID = "fast";
  r.RouteDecision->Fallback = decisionIsFallback;
  r.RouteDecision->PrivacyLocked = privacyLocked;
  return r;
}

TEST(RouteFallback, WhichFallbackApplies) {
  auto lane = laneResolution("ollama/qwen");
  EXPECT_EQ(routePackFallbackModelID(*lane.RoutePack, "anthropic.messages"), "openai/gpt-4o");
  EXPECT_EQ(routePackFallbackModelID(*lane.RoutePack, "openai.responses"), "anthropic/claude");
  EXPECT_TRUE(routePackPrimaryHasFallback(lane, "openai.chat_completions"));
  EXPECT_FALSE(routePackPrimaryHasFallback(laneResolution("openai/gpt-4o"), "openai.chat_completions"));
  EXPECT_FALSE(routePackPrimaryHasFallback(laneResolution("ollama/qwen", true), "openai.chat_completions"));
  gateway::Resolution plain;
  plain.Model.ID = "x";
  EXPECT_FALSE(routePackPrimaryHasFallback(plain, "openai.chat_completions"));

  for (auto id : {"@route/other", "@pool/team", "@preset/fast", "", "ollama/qwen"})
    EXPECT_FALSE(routePackFallbackIDUsable(id, "ollama/qwen")) << id;
  EXPECT_TRUE(routePackFallbackIDUsable("openai/gpt-4o", "ollama/qwen"));

  domain::Model m;
  m.ID = "openai/gpt-4o";
  m.Aliases = {"gpt-4o"};
  EXPECT_TRUE(routePackFallbackAllowedForToken({}, "openai/gpt-4o", m));
  EXPECT_TRUE(routePackFallbackAllowedForToken({"gpt-4o"}, "openai/gpt-4o", m));
  EXPECT_FALSE(routePackFallbackAllowedForToken({"GPT-4o", "other"}, "openai/gpt-4o", m));
}

TEST(RouteFallback, ResolvingTheFallback) {
  auto lane = laneResolution("ollama/qwen");
  gateway::Resolution cloud;
  cloud.Kind = "concrete";
  cloud.Model.ID = "openai/gpt-4o";
  cloud.Model.ProviderID = "openai";
  cloud.Provider = domain::Provider{};
  cloud.Provider->ID = "openai";

  routePackFallbackChecks checks;
  std::vector<std::string> asked;
  checks.resolve = [&](const gateway::Request& req) -> errs::Result<std::optional<gateway::Resolution>> {
    asked.push_back(req.Model + "|" + std::string(req.Body.view()));
    return std::optional<gateway::Resolution>(cloud);
  };
  auto got = resolvedRoutePackFallback(lane, "openai.chat_completions", "", R"({"model":"@route/coding"})", checks);
  ASSERT_TRUE(got);
  EXPECT_EQ(asked, std::vector<std::string>{R"(openai/gpt-4o|{"model":"@route/coding"})"});
  EXPECT_EQ(got->resolution.Model.ID, "openai/gpt-4o");
  ASSERT_TRUE(got->resolution.RouteDecision);
  EXPECT_TRUE(got->resolution.RouteDecision->Fallback);
  EXPECT_EQ(got->resolution.RouteDecision->Reason, "route_unavailable");
  EXPECT_FALSE(lane.RouteDecision->Fallback);  // the lane's decision is untouched
  // One fallback only: the merged resolution never falls back again.
  EXPECT_FALSE(resolvedRoutePackFallback(got->resolution, "openai.chat_completions", "", "{}", checks));

  struct Case {
    const char* name;
    std::function<void(routePackFallbackChecks&, gateway::Resolution&)> change;
  } refusals[] = {
      {"privacy lock", [](auto& c, auto&) { c.refusePrivacyLocked = [](auto&, auto&) { return true; }; }},
      {"admin guard", [](auto& c, auto&) { c.adminGuardAllows = [](const domain::Model&) { return false; }; }},
      {"token allow-list", [](auto& c, auto&) { c.allowedModels = {"ollama/qwen"}; }},
      {"data protection", [](auto& c, auto&) { c.prepare = [](std::string, std::string) { return std::nullopt; }; }},
      {"a pool", [](auto&, auto& target) { target.Pool = domain::InferencePool{}; }},
      {"not found", [](auto& c, auto&) {
         c.resolve = [](const gateway::Request&) -> errs::Result<std::optional<gateway::Resolution>> {
           return std::optional<gateway::Resolution>();
         };
       }},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    routePackFallbackChecks changed = checks;
    gateway::Resolution target = cloud;
    changed.resolve = [&](const gateway::Request&) -> errs::Result<std::optional<gateway::Resolution>> {
      return std::optional<gateway::Resolution>(target);
    };
    c.change(changed, target);
    EXPECT_FALSE(resolvedRoutePackFallback(lane, "openai.chat_completions", "", "{}", changed));
  }
}

TEST(RouteFallback, BudgetedFallbackCall) {
  const timex::Time t0 = timex::now();
  domain::Model m;
  m.ID = "openai/gpt-4o";
  auto limiter = std::make_shared<routeTargetAttemptLimiter>(2, 1);
  auto ok = [](const ctx::Context&) -> errs::Result<providers::Response> {
    providers::Response r;
    r.StatusCode = 500;
    return r;
  };
  {
    // The budget is spent: not called, not begun.
    auto attempt = newDirectInferenceAttempt({}, m);
    bool called = false;
    auto spent = callRoutePackFallback(ctx::background(), newRouteInvocationBudget(t0 - 70s, 60s, 15s), limiter,
                                       attempt, [&](const ctx::Context& c) {
                                         called = true;
                                         return ok(c);
                                       },
                                       t0);
    EXPECT_FALSE(called);
    ASSERT_FALSE(spent.response.has_value());
    EXPECT_TRUE(errs::is(spent.response.error(), httpapi::errRouteTargetAttemptTimeout()));
    EXPECT_EQ(attempt->elapsed(), routeDuration(0));
  }
  {
    // Any status serves; the attempt begins on the call's task.
    auto attempt = newDirectInferenceAttempt({}, m);
    auto served = callRoutePackFallback(ctx::background(), newRouteInvocationBudget(t0, 60s, 15s), limiter, attempt,
                                        ok, t0);
    ASSERT_TRUE(served.response.has_value());
    EXPECT_EQ(served.response->StatusCode, 500);
    EXPECT_GT(attempt->elapsed(), routeDuration(0));
    served.cancel();
  }
  {
    // A lane that sleeps past a 2 s budget with a 1 s reserve: the fallback
    // still has its second.
    auto budget = newRouteInvocationBudget(t0, 2s, 1s);
    EXPECT_LE(budget.primaryTimeout(timex::now(), 45s), 1s);
    auto attempt = newDirectInferenceAttempt({}, m);
    auto slow = callRoutePackFallback(ctx::background(), budget, limiter, attempt,
                                      [](const ctx::Context& c) -> errs::Result<providers::Response> {
                                        c.wait_for(5s);
                                        return errs::fail(c.err());
                                      },
                                      timex::now());
    ASSERT_FALSE(slow.response.has_value());
    EXPECT_TRUE(errs::is(slow.response.error(), ctx::ErrDeadlineExceeded));
    EXPECT_LT(timex::now() - t0, 3s);
  }
}

TEST(RouteFallback, ASleepingLaneIsCutAndTheFallbackAnswersWithinTheBudget) {
  auto limiter = std::make_shared<routeTargetAttemptLimiter>(128, 32);
  const timex::Time start = timex::now();
  auto budget = newRouteInvocationBudget(start, 2s, 1s);
  domain::Model laneModel;
  laneModel.ID = "ollama/qwen";
  auto lane = invokeRouteTargetWithTimeout(nullptr, budget.primaryTimeout(timex::now(), 45s), limiter,
                                           routeTargetAttemptKind::routeTargetAttemptPrimary,
                                           [](const ctx::Context& c) -> errs::Result<providers::Response> {
                                             c.wait_for(5s);  // a lane that sleeps
                                             return errs::fail(c.err());
                                           });
  ASSERT_FALSE(lane.response.has_value());
  EXPECT_TRUE(errs::is(lane.response.error(), httpapi::errRouteTargetAttemptTimeout()));
  domain::Model m;
  m.ID = "anthropic/claude";
  auto fallback = callRoutePackFallback(ctx::background(), budget, limiter, newDirectInferenceAttempt({}, m),
                                        [](const ctx::Context&) -> errs::Result<providers::Response> {
                                          providers::Response r;
                                          r.StatusCode = 200;
                                          return r;
                                        },
                                        timex::now());
  ASSERT_TRUE(fallback.response.has_value());
  EXPECT_EQ(fallback.response->StatusCode, 200);
  EXPECT_LT(timex::now() - start, 2s);
  fallback.cancel();
  lane.cancel();
}

TEST(RouteFallback, FailedChoiceWarnings) {
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto previous = logging::set_default(capture);
  auto lane = laneResolution("ollama/qwen");
  logRouteChoiceFailure("req-1", lane, lane.Model, {"gateway_failure", 503}, std::string("openai/gpt-4o"));
  logRouteChoiceFailure("req-2", lane, lane.Model, {"failed", 0}, std::nullopt);
  logRouteChoiceFailure("req-3", lane, lane.Model, {"cancelled", 0}, std::nullopt);
  logRouteChoiceFailure("req-4", laneResolution("ollama/qwen", true), lane.Model, {"failed", 0}, std::nullopt);
  logging::set_default(previous);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Smart Route choice failed; the fallback answered");
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  std::vector<std::string> keys;
  for (const auto& a : records[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "routePackSlug", "routeId", "modelId", "providerId", "outcome",
                                            "statusCode", "fallbackModelId"}));
  EXPECT_EQ(records[1].message, "Smart Route choice failed; no fallback answered");
  EXPECT_EQ(records[1].attrs.size(), 7u);
}

class FallbackAdapter : public providers::Adapter {
 public:
  errs::Result<providers::Response> Invoke(const ctx::Context& c, const credentials::Secret&,
                                           const providers::Request& request) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
    }
    if (delay.count() > 0 && c.wait_for(delay)) return errs::fail(c.err());
    providers::Response r;
    r.StatusCode = status;
    r.Body = http::string_body("{}");
    return r;
  }
  domain::ProviderKind Kind() const override { return "anthropic"; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view family) const override { return family == "openai.chat_completions"; }
  std::mutex mu;
  std::vector<providers::Request> seen;
  int status = 200;
  std::chrono::milliseconds delay{0};
};

TEST(RouteFallback, InvokingTheFallback) {
  auto adapter = std::make_shared<FallbackAdapter>();
  domain::Provider anthropic;
  anthropic.ID = "anthropic";
  anthropic.Kind = "anthropic";
  anthropic.Enabled = true;
  auto limiter = std::make_shared<routeTargetAttemptLimiter>(4, 2);
  routePackFallbackServer server;
  server.findProvider = [&](const ctx::Context&, std::string_view id) -> errs::Result<std::optional<domain::Provider>> {
    if (id == anthropic.ID) return std::optional<domain::Provider>(anthropic);
    return std::optional<domain::Provider>();
  };
  server.adapters["anthropic"] = adapter;
  server.limiter = limiter;

  auto lane = laneResolution("ollama/qwen");
  gateway::Resolution fb;
  fb.Kind = "concrete";
  fb.Model.ID = "anthropic/claude";
  fb.Model.ProviderID = "anthropic";
  routePackFallbackResolved resolved{mergeRoutePackFallback(lane, fb, R"({"model":"anthropic/claude","messages":[]})"),
                                     R"({"model":"anthropic/claude","messages":[]})"};
  auto req = http::RequestBuilder("POST", "/v1/chat/completions").header("X-Trace", "t1").build();
  routePackFallbackAttempt attempt;
  attempt.request = &req;
  attempt.endpoint = "openai.chat_completions";
  attempt.hopCount = 2;

  // Any status serves, once.
  adapter->status = 500;
  auto served = invokeRoutePackFallback(server, attempt, resolved);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->response.StatusCode, 500);
  EXPECT_EQ(served->provider.ID, "anthropic");
  ASSERT_EQ(adapter->seen.size(), 1u);
  EXPECT_EQ(adapter->seen[0].Model.ID, "anthropic/claude");
  EXPECT_EQ(adapter->seen[0].HopCount, 2);
  EXPECT_EQ(adapter->seen[0].Headers.get("X-Trace"), "t1");
  served->cancel();

  // An unusable provider serves nothing and calls nothing.
  anthropic.Enabled = false;
  EXPECT_FALSE(invokeRoutePackFallback(server, attempt, resolved));
  anthropic.Enabled = true;
  EXPECT_EQ(adapter->seen.size(), 1u);

  // Under a 2 s budget with a 1 s reserve a fallback that sleeps is cut at
  // the deadline and its failure reported.
  adapter->delay = 5s;
  auto started = timex::now();
  attempt.budget = newRouteInvocationBudget(started, 2s, 1s);
  directInferenceAttemptFailure failure;
  EXPECT_FALSE(invokeRoutePackFallback(server, attempt, resolved, &failure));
  EXPECT_LT(timex::now() - started, 3s);
  EXPECT_EQ(failure.outcome, "ambiguous_failure");  // a deadline is no proof the target never got the call
  for (int i = 0; i < 3000 && limiter->totalInUse() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limiter->totalInUse(), 0);
}

}  // namespace
}  // namespace halyx::inferenceext
