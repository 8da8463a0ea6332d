#include "internal/domain/inference_pool.h"

#include <gtest/gtest.h>

namespace halyx::domain {
namespace {

InferencePool pool_with(int targets, int64_t max_pending = 0, int64_t per_client = 0) {
  InferencePool p;
  for (int i = 0; i < targets; ++i) {
    p.Targets.push_back({.ID = "t" + std::to_string(i), .ModelID = "m" + std::to_string(i), .CapacityWeight = 2});
  }
  p.Queue.MaxPending = max_pending;
  p.Queue.MaxPendingPerClient = per_client;
  return p;
}

TEST(InferencePoolDefaults, ByTargetCount) {
  struct Case {
    int targets;
    int64_t max_pending, per_client;  // as stored
    int64_t want_sessions, want_pending, want_per_client;
  };
  const Case cases[] = {
      {0, 0, 0, 1024, 512, 256},
      {3, 0, 0, 3072, 512, 256},
      {12, 0, 0, 8192, 1024, 256},
      {5, 0, 0, 5120, 640, 256},
      // Values left by older defaults give way to the current ones.
      {4, 32, 8, 4096, 512, 256},
      {3, 24, 6, 3072, 512, 256},
      {0, 8, 2, 1024, 512, 256},
      {100, 512, 32, 8192, 1024, 256},
      {2, 64, 8, 2048, 512, 256},
      // A user's own choice stays.
      {4, 32, 9, 4096, 32, 9},
      {4, 32, 0, 4096, 32, 32},
      {4, 100, 0, 4096, 100, 100},
  };
  for (const auto& c : cases) {
    auto p = ApplyInferencePoolDefaults(pool_with(c.targets, c.max_pending, c.per_client));
    SCOPED_TRACE(testing::Message() << c.targets << " targets, " << c.max_pending << "/" << c.per_client);
    EXPECT_EQ(p.Affinity.MaxSessions, c.want_sessions);
    EXPECT_EQ(p.Queue.MaxPending, c.want_pending);
    EXPECT_EQ(p.Queue.MaxPendingPerClient, c.want_per_client);
  }
}

TEST(InferencePoolDefaults, FillsOnlyEmptyValues) {
  auto p = ApplyInferencePoolDefaults(pool_with(3));
  EXPECT_EQ(p.Scope, "local");
  EXPECT_EQ(p.Mode, "exact_replicas");
  EXPECT_EQ(p.Strategy, "smart");
  EXPECT_EQ(p.Affinity.IdleTTLSeconds, 1800);
  EXPECT_EQ(p.Queue.Fairness, "client_round_robin");
  EXPECT_EQ(p.Queue.WaitTimeoutMS, 30000);
  EXPECT_EQ(p.Retry.MaxAttempts, 2);
  EXPECT_EQ(p.Retry.FirstOutputTimeoutMS, 120000);
  EXPECT_FALSE(p.Enabled);
  EXPECT_FALSE(p.Affinity.Enabled);
  EXPECT_FALSE(p.Retry.RetryConnectFailure);

  InferencePool set = pool_with(2);
  set.Scope = "team";
  set.Mode = "equivalent_generation";
  set.Strategy = "priority";
  set.Affinity = {.Enabled = true, .IdleTTLSeconds = 60, .MaxSessions = 5};
  set.Queue = {.Fairness = "client_round_robin", .MaxPending = 10, .MaxPendingPerClient = 2, .WaitTimeoutMS = 5};
  set.Retry = {.MaxAttempts = 4, .RetryRateLimited = true, .FirstOutputTimeoutMS = 1000};
  set.Targets[0].CapacityWeight = 0;
  set.Targets[1].CapacityWeight = -1;
  auto got = ApplyInferencePoolDefaults(set);
  auto want = set;
  want.Targets[0].CapacityWeight = 1;  // exactly 0 becomes 1; a negative weight is kept
  EXPECT_EQ(got, want);
  // Defaults are stable.
  EXPECT_EQ(ApplyInferencePoolDefaults(got), got);
  EXPECT_EQ(ApplyInferencePoolDefaults(p), p);
}

TEST(InferencePool, JSONKeys) {
  InferencePool p = ApplyInferencePoolDefaults(pool_with(0));
  p.ID = "pool-1";
  p.Slug = "gpus";
  p.Targets = {{.ID = "a", .ModelID = "ollama/llama3", .Enabled = true, .Priority = 1, .CapacityWeight = 1.5,
                .EndpointFamilies = {"openai.chat_completions"}, .IdentityKey = "sha256:x",
                .IdentityAcknowledged = true},
               {.ID = "b", .ModelID = "@preset/fast", .CapacityWeight = 1}};
  p.CreatedAt = timex::Time::from_unix(1772360430);
  p.UpdatedAt = p.CreatedAt;
  const std::string text = jsonx::encode(p);
  EXPECT_EQ(text,
            R"({"id":"pool-1","slug":"gpus","name":"","scope":"local","enabled":false,"mode":"exact_replicas",)"
            R"("strategy":"smart","targets":[{"id":"a","modelId":"ollama/llama3","enabled":true,"priority":1,)"
            R"("capacityWeight":1.5,"endpointFamilies":["openai.chat_completions"],"identityKey":"sha256:x",)"
            R"("identityAcknowledged":true},{"id":"b","modelId":"@preset/fast","enabled":false,"priority":0,)"
            R"("capacityWeight":1}],)"
            R"("affinity":{"enabled":false,"idleTtlSeconds":1800,"maxSessions":1024,"ignoreRequestKeys":false,)"
            R"("promptPrefixDigest":false},)"
            R"("queue":{"fairness":"client_round_robin","maxPending":512,"maxPendingPerClient":256,"waitTimeoutMs":30000},)"
            R"("retry":{"maxAttempts":2,"retryConnectFailure":false,"retryRateLimited":false,"retryGatewayErrors":false,)"
            R"("retryEmptyStream":false,"allowAmbiguousLocalRetry":false,"firstOutputTimeoutMs":120000},)"
            R"("createdAt":"2026-03-01T10:20:30Z","updatedAt":"2026-03-01T10:20:30Z"})");
  auto back = jsonx::decode<InferencePool>(text, {.refuse_unknown = true});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace halyx::domain
