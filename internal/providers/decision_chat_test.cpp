#include "internal/providers/decision_chat.h"

#include <gtest/gtest.h>

namespace halyx::providers {
namespace {

TEST(DecisionChat, Forms) {
  Request req;
  req.RequestID = "r1";
  req.Model.ID = "p/decider";
  auto preset = std::make_shared<domain::DecisionPreset>();
  preset->Questions.push_back(domain::DecisionQuestion{.ID = "q1", .Name = "Urgent"});
  req.Decision = preset;
  decision::Result result{
      "decider", {{"q1", decision::Answer{.Type = "choice", .Choice = "yes"}}}, decision::Usage{3, 4}};
  http::Header upstream{{"Content-Length", "99"}, {"Content-Encoding", "gzip"}, {"ETag", "x"}, {"X-Up", "1"}};

  auto body = [](std::string_view text) { return *decodeProviderJSONObject(text); };
  auto plain = decisionChatResponse(req, body(R"({"stream":"true"})"), result, &upstream, 5);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->StatusCode, 200);
  EXPECT_EQ(plain->Headers.get("Content-Type"), "application/json");
  EXPECT_EQ(plain->Headers.get("X-Up"), "1");
  for (auto h : {"Content-Length", "Content-Encoding", "ETag"}) EXPECT_FALSE(plain->Headers.has(h));
  EXPECT_EQ(*http::read_all(*plain->Body),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"**Urgent:** yes","role":"assistant"}}],"created":5,"halyx_evaluation":{"answers":{"q1":{"choice":"yes","type":"choice"}},"model":"decider","usage":{"input_tokens":3,"output_tokens":4}},"id":"chatcmpl-r1","model":"p/decider","object":"chat.completion","usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7}})");

  req.ResponseModel = "@preset/triage";
  auto stream = decisionChatResponse(req, body(R"({"stream":true,"stream_options":{"include_usage":true}})"), result,
                                     nullptr, 5);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Headers.get("Content-Type"), "text/event-stream");
  std::string head = R"(,"created":5,"id":"chatcmpl-r1","model":"@preset/triage","object":"chat.completion.chunk")";
  EXPECT_EQ(*http::read_all(*stream->Body),
            std::string("data: {\"choices\":[{\"delta\":{\"content\":\"**Urgent:** yes\",\"role\":\"assistant\"},\"finish_reason\":null,\"index\":0}]") + head + "}\n\n" +
                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]" + head + "}\n\n" +
                "data: {\"choices\":[]" + head + ",\"usage\":{\"completion_tokens\":4,\"prompt_tokens\":3,\"total_tokens\":7}}\n\n" +
                "data: [DONE]\n\n");
  result.Usage.reset();
  auto no_usage = decisionChatResponse(req, body(R"({"stream":true,"stream_options":{"include_usage":true}})"), result,
                                       nullptr, 5);
  std::string text = *http::read_all(*no_usage->Body);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // three events
}

}  // namespace
}  // namespace halyx::providers
