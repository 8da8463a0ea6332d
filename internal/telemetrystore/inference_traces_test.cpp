#include "internal/telemetrystore/inference_traces.h"

#include <gtest/gtest.h>

#include "internal/telemetrystore/telemetry_fixture_test.h"

namespace halyx::telemetrystore {
namespace {

using telemetrytest::at;
using telemetrytest::RawDB;

domain::InferenceTrace trace(std::string id, std::string_view created = "2026-03-01T10:00:00Z") {
  domain::InferenceTrace t;
  t.RequestID = std::move(id);
  t.RequestedModel = "m";
  t.Endpoint = "openai.chat_completions";
  t.Outcome = "success";
  t.CreatedAt = at(created);
  t.CompletedAt = t.CreatedAt + std::chrono::milliseconds(250);
  return t;
}

domain::InferenceAttempt attempt(int64_t number) {
  domain::InferenceAttempt a;
  a.Number = number;
  a.TargetID = fmt::format("target-{}", number);
  a.ProviderID = "p";
  a.ModelID = "m";
  a.Outcome = "success";
  a.StartedAt = at("2026-03-01T10:00:00Z");
  a.CompletedAt = at("2026-03-01T10:00:00.1Z");
  return a;
}

TEST(InferenceTraceValidation, RuleTable) {
  struct Case {
    std::string name;
    std::function<void(domain::InferenceTrace&)> change;
    std::string message;  // empty: valid
  };
  auto decision = [](std::string target, std::string outcome, std::string reason) {
    return domain::InferenceTargetDecision{std::move(target), "", std::move(outcome), std::move(reason)};
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"blank id", [](auto& t) { t.RequestID = " "; }, "inference trace request ID is invalid"},
      {"long id", [](auto& t) { t.RequestID = std::string(257, 'r'); }, "inference trace request ID is invalid"},
      {"endpoint", [](auto& t) { t.Endpoint = "openai.chat"; }, "inference trace endpoint is invalid"},
      {"outcome", [](auto& t) { t.Outcome = "ok"; }, "inference trace outcome is invalid"},
      {"failure code", [](auto& t) { t.FailureCode = "MODEL_NOT_FOUND"; }, ""},
      {"lower failure code", [](auto& t) { t.FailureCode = "model_not_found"; }, "inference trace failure code is invalid"},
      {"long failure code", [](auto& t) { t.FailureCode = std::string(65, 'A'); }, "inference trace failure code is invalid"},
      {"equal times", [](auto& t) { t.CompletedAt = t.CreatedAt; }, ""},
      {"completed earlier", [](auto& t) { t.CompletedAt = t.CreatedAt - std::chrono::nanoseconds(1); },
       "inference trace timestamps are invalid"},
      {"no completion", [](auto& t) { t.CompletedAt.reset(); }, "inference trace timestamps are invalid"},
      {"five attempts",
       [](auto& t) { for (int i = 1; i <= 5; ++i) t.Attempts.push_back(attempt(i)); },
       "inference trace collection limit exceeded"},
      {"seven headers", [](auto& t) { t.ClientHeaders.resize(7); }, "inference trace collection limit exceeded"},
      {"token name control", [](auto& t) { t.TokenName = "a\x7f"; }, "inference trace token name is invalid"},
      {"header name case", [](auto& t) { t.ClientHeaders = {{"Origin", "x"}}; }, "inference trace client header is invalid"},
      {"header value 256", [](auto& t) { t.ClientHeaders = {{"origin", std::string(256, 'v')}}; }, ""},
      {"header value 257", [](auto& t) { t.ClientHeaders = {{"origin", std::string(257, 'v')}}; },
       "inference trace client header is invalid"},
      {"duplicate header", [](auto& t) { t.ClientHeaders = {{"origin", "a"}, {"origin", "b"}}; },
       "inference trace client headers are duplicated"},
      {"rule name 480", [](auto& t) { t.SmartRoute = domain::SmartRouteTrace{.RuleName = std::string(480, 'n')}; }, ""},
      {"rule name 481", [](auto& t) { t.SmartRoute = domain::SmartRouteTrace{.RuleName = std::string(481, 'n')}; },
       "inference trace smart route is invalid"},
      {"lane name 129", [](auto& t) { t.SmartRoute = domain::SmartRouteTrace{.LaneName = std::string(129, 'n')}; },
       "inference trace smart route is invalid"},
      {"route reason", [](auto& t) { t.SmartRoute = domain::SmartRouteTrace{.RouteReason = "because"}; },
       "inference trace smart route is invalid"},
      {"affinity", [](auto& t) { t.SmartRoute = domain::SmartRouteTrace{.Affinity = "sticky"}; },
       "inference trace smart route is invalid"},
      {"selection reason", [](auto& t) { t.SelectionReasons = {"Lowest"}; }, "inference trace selection reason is invalid"},
      {"skipped count", [](auto& t) { t.SkippedReasons = {{"busy", 0}}; }, "inference trace skipped reason is invalid"},
      {"selected with reason", [&](auto& t) { t.TargetDecisions = {decision("a", "selected", "busy")}; },
       "inference trace target decision is invalid"},
      {"skipped without reason", [&](auto& t) { t.TargetDecisions = {decision("a", "skipped", "")}; },
       "inference trace target decision is invalid"},
      {"duplicate decision", [&](auto& t) { t.TargetDecisions = {decision("a", "eligible", ""), decision("a", "skipped", "busy")}; },
       "inference trace target decisions are duplicated"},
      {"attempts 1, 3", [](auto& t) { t.Attempts = {attempt(1), attempt(3)}; }, "inference trace attempt is invalid"},
      {"attempts 1, 2", [](auto& t) { t.Attempts = {attempt(1), attempt(2)}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = trace("hlx_req_1");
    c.change(t);
    auto st = validateInferenceTraceForWrite(t);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

class InferenceTracesTest : public telemetrytest::TelemetryStore {};

TEST_F(InferenceTracesTest, WritesAndFindsATraceWithEverything) {
  auto t = trace("hlx_req_full", "2026-03-01T10:00:00.123Z");
  t.TokenID = "tok";
  t.TokenName = "laptop";
  t.ClientHeaders = {{"origin", "http://localhost"}, {"accept-language", "de"}};
  t.PresetSlug = "fast";
  t.RoutePackSlug = "pack";
  t.PoolSlug = "pool";
  t.UpstreamPath = "/v1/chat/completions";
  t.Strategy = "least_loaded";
  t.TelemetryConfidence = "exact";
  t.QueueDurationMS = 3;
  t.FirstOutputDurationMS = 40;
  t.DurationMS = 250;
  t.Outcome = "failed";
  t.FailureCode = "UPSTREAM_TIMEOUT";
  t.SelectedTargetID = "target-1";
  t.SelectionReasons = {"lowest_latency"};
  t.SkippedReasons = {{"busy", 2}};
  t.AffinityOutcome = "pinned";
  t.SmartRoute = domain::SmartRouteTrace{.LaneID = "lane", .Fallback = true, .RouteReason = "rule"};
  t.TargetDecisions = {{"target-1", "m", "selected", ""}, {"target-2", "", "skipped", "busy"}};
  t.Attempts = {attempt(1), attempt(2)};
  t.Attempts[1].RetryScheduled = true;
  t.Attempts[1].StatusCode = 504;
  ASSERT_TRUE(PutInferenceTrace(store(), ctx::background(), t));

  auto found = FindInferenceTrace(store(), ctx::background(), "hlx_req_full");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, t);
  EXPECT_EQ(jsonx::encode(**found), jsonx::encode(t));

  auto missing = FindInferenceTrace(store(), ctx::background(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto bare = trace("hlx_req_bare");
  ASSERT_TRUE(PutInferenceTrace(store(), ctx::background(), bare));
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT client_headers_json || smart_route_json || target_decisions_json || "
                    "selection_reasons_json || skipped_reasons_json FROM inference_traces "
                    "WHERE request_id = 'hlx_req_bare'"),
            "nullnullnullnullnull");
  auto read = FindInferenceTrace(store(), ctx::background(), "hlx_req_bare");
  EXPECT_TRUE((*read)->Attempts.empty());
  EXPECT_FALSE((*read)->SmartRoute);
}

TEST_F(InferenceTracesTest, ABatchIsAllOrNothing) {
  std::vector<domain::InferenceTrace> batch = {trace("a"), trace("b"), trace("c")};
  for (int i = 1; i <= 5; ++i) batch[2].Attempts.push_back(attempt(i));
  auto before = statements();
  auto st = PutInferenceTraces(store(), ctx::background(), batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "inference trace collection limit exceeded");
  EXPECT_EQ(statements(), before);

  batch[2].Attempts = {attempt(1)};
  ASSERT_TRUE(PutInferenceTraces(store(), ctx::background(), std::vector{batch[0]}));
  auto dup = PutInferenceTraces(store(), ctx::background(), batch);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sqlite::is_constraint(dup.error())) << dup.error().message();
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT group_concat(request_id) FROM inference_traces"), "a");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM inference_attempts"), "0");

  ASSERT_TRUE(store().acquireTelemetryWrite(ctx::background()));
  EXPECT_TRUE(PutInferenceTraces(store(), ctx::background(), std::vector<domain::InferenceTrace>{}));
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto waiting = PutInferenceTrace(store(), c, trace("late"));
  store().releaseTelemetryWrite();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(errs::is(waiting.error(), ctx::ErrCanceled));
}

TEST_F(InferenceTracesTest, ListsNewestFirstWithAKeysetCursor) {
  auto a = trace("hlx_req_a", "2026-03-01T10:00:00Z");
  auto b = trace("hlx_req_b", "2026-03-01T10:00:00Z");
  b.Attempts = {attempt(1), attempt(2)};
  auto c = trace("hlx_req_c", "2026-03-01T09:00:00Z");
  c.PoolSlug = "pool";
  c.Attempts = {attempt(1)};
  auto d = trace("hlx_req_d", "2026-03-01T11:00:00Z");
  d.RoutePackSlug = "pack";
  d.Outcome = "rejected";
  ASSERT_TRUE(PutInferenceTraces(store(), ctx::background(), std::vector{a, b, c, d}));

  auto ids = [&](domain::InferenceTraceFilter f) {
    auto list = ListInferenceTraces(store(), ctx::background(), f);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const auto& t : *list) out.push_back(fmt::format("{}:{}", t.RequestID, t.Attempts.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"hlx_req_d:0", "hlx_req_b:2", "hlx_req_a:0", "hlx_req_c:1"}));
  domain::InferenceTraceFilter page{.Limit = 2};
  EXPECT_EQ(ids(page), (V{"hlx_req_d:0", "hlx_req_b:2"}));
  page.BeforeTime = b.CreatedAt;
  page.BeforeID = b.RequestID;
  EXPECT_EQ(ids(page), (V{"hlx_req_a:0", "hlx_req_c:1"}));
  EXPECT_EQ(ids({.BeforeTime = b.CreatedAt}), (V{"hlx_req_c:1"}));
  EXPECT_EQ(ids({.BeforeID = "hlx_req_a"}).size(), 4u);
  EXPECT_EQ(ids({.PoolSlug = "pool"}), (V{"hlx_req_c:1"}));
  EXPECT_EQ(ids({.RouteOnly = true}), (V{"hlx_req_d:0"}));
  EXPECT_EQ(ids({.Outcome = "rejected"}), (V{"hlx_req_d:0"}));
  EXPECT_EQ(ids({.CreatedAfter = at("2026-03-01T10:00:00Z"), .CreatedBefore = at("2026-03-01T10:00:00Z")}),
            (V{"hlx_req_b:2", "hlx_req_a:0"}));
  EXPECT_EQ(ids({.TokenID = "nobody"}), V{});
}

TEST_F(InferenceTracesTest, PruneRemovesTracesWithTheirAttempts) {
  auto old = trace("old", "2026-02-01T00:00:00Z");
  old.Attempts = {attempt(1)};
  ASSERT_TRUE(PutInferenceTraces(store(), ctx::background(), std::vector{old, trace("new")}));
  ASSERT_TRUE(store().acquireTelemetryWrite(ctx::background()));  // the prune does not need the slot
  auto n = PruneInferenceTraces(store(), ctx::background(), at("2026-02-15T00:00:00Z"));
  store().releaseTelemetryWrite();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  RawDB raw(path());
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM inference_attempts"), "0");
  EXPECT_EQ(raw.one("SELECT group_concat(request_id) FROM inference_traces"), "new");
}

}  // namespace
}  // namespace halyx::telemetrystore
