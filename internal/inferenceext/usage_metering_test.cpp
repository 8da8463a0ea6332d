#include "internal/inferenceext/usage_metering.h"

#include <gtest/gtest.h>

#include "internal/inferenceadmission/coordinator.h"

namespace halyx::inferenceext {
namespace gateway_usage_test {

gatewayBodyObject usage_obj(std::string_view text) { return gatewayRequestObject(text).value_or(gatewayBodyObject{}); }

TEST(GatewayUsage, EndUserCandidates) {
  EXPECT_EQ(requestEndUser(usage_obj(R"({"user":7,"safety_identifier":" sid "})")), "sid");
  EXPECT_EQ(requestEndUser(usage_obj(R"({"user":")" + std::string(129, 'u') + R"(","metadata":{"user_id":"m"}})")),
            "m");
  EXPECT_EQ(requestEndUser(usage_obj(R"({"user":"a"})")), "a");
  EXPECT_EQ(requestEndUser(usage_obj(R"({})")), "");
}

TEST(GatewayUsage, MeteredRoutesAndQueueOutcomes) {
  EXPECT_FALSE(gatewayShouldTrackRoute("openai.responses", "/responses/input_tokens"));
  EXPECT_TRUE(gatewayShouldTrackRoute("openai.responses", "/responses/compact"));
  EXPECT_EQ(gatewayRuleTask("openai.responses", "/responses/compact"), "summarize");
  EXPECT_EQ(gatewayRuleTask("openai.chat_completions", ""), "");
  EXPECT_EQ(usageQueueOutcomeForAdmissionError(inferenceadmission::ErrBusy), "busy");
  EXPECT_EQ(usageQueueOutcomeForAdmissionError(inferenceadmission::ErrClientLimit), "client_limit");
  EXPECT_EQ(usageQueueOutcomeForAdmissionError(errs::New("other")), "");
}

TEST(GatewayUsage, IncludeUsageInjectedOnlyForStreamingChat) {
  gatewayUsageCapture c;
  c.enabled = true;
  auto [raw, obj] = c.beforeInvokeParsed("openai.chat_completions", "", R"({"stream":true,"messages":[]})", nullptr);
  EXPECT_TRUE(c.injected);
  EXPECT_NE(raw.view().find("include_usage"), std::string::npos);
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->contains("stream_options"));

  gatewayUsageCapture asked;
  asked.enabled = true;
  std::string already = R"({"stream":true,"stream_options":{"include_usage":true},"messages":[]})";
  providers::Bytes alreadyBytes(already);
  auto [raw2, obj2] = asked.beforeInvokeParsed("openai.chat_completions", "", alreadyBytes, nullptr);
  EXPECT_FALSE(asked.injected);
  EXPECT_EQ(raw2, already);
  EXPECT_TRUE(raw2.same_buffer(alreadyBytes));  // passed on, not copied

  gatewayUsageCapture off;
  auto [raw3, obj3] = off.beforeInvokeParsed("openai.chat_completions", "", R"({"stream":true})", nullptr);
  EXPECT_TRUE(off.invoked);
  EXPECT_FALSE(off.tracked);
  EXPECT_EQ(raw3, R"({"stream":true})");
}

TEST(GatewayUsage, EventSuccessRuleAndQueueRefusal) {
  gatewayRequestLogEntry entry;
  entry.Endpoint = "openai.chat_completions";
  entry.UpstreamStatus = 200;
  gatewayUsageCapture c;
  c.enabled = true;
  c.beforeInvokeParsed("openai.chat_completions", "", R"({"messages":[]})", nullptr);
  c.observed = true;
  c.result.Completed = false;  // the stream was cut
  auto e = gatewayUsageEvent(c, entry, 200, std::chrono::milliseconds(5), timex::now());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Success);
  c.result.Completed = true;
  EXPECT_TRUE(gatewayUsageEvent(c, entry, 200, {}, timex::now())->Success);
  EXPECT_FALSE(gatewayUsageEvent(c, entry, 404, {}, timex::now())->Success);
  EXPECT_TRUE(gatewayUsageEvent(c, entry, 200, {}, timex::now())->ID.starts_with("usage-"));

  gatewayUsageCapture q;
  q.enabled = true;
  q.admissionRefused("openai.chat_completions", "", true, "busy");
  gatewayRequestLogEntry none;
  none.Endpoint = "openai.chat_completions";
  auto qe = gatewayUsageEvent(q, none, 429, {}, timex::now());
  ASSERT_TRUE(qe);
  EXPECT_EQ(qe->QueueOutcome, "busy");
  EXPECT_FALSE(qe->Success);
  EXPECT_FALSE(qe->CostUSD);
  EXPECT_TRUE(qe->Stream);

  gatewayUsageCapture disabled;
  disabled.admissionRefused("openai.chat_completions", "", false, "busy");
  EXPECT_FALSE(gatewayUsageEvent(disabled, none, 429, {}, timex::now()));
}

}  // namespace gateway_usage_test
}  // namespace halyx::inferenceext
