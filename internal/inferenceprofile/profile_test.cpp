#include "internal/inferenceprofile/profile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::inferenceprofile {
namespace {

InferenceRequestProfile full(std::string_view body, std::string_view endpoint = "openai.chat_completions") {
  auto p = FromJSON(endpoint, "", body);
  EXPECT_TRUE(p.has_value()) << body;
  return p.value_or(InferenceRequestProfile{});
}

TEST(ProfileTest, BodiesThatAreNotObjects) {
  auto null = FromJSON("openai.chat_completions", "", "null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "gateway request profile requires an object");
  auto array = FromJSON("openai.chat_completions", "", "[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "json: cannot unmarshal array into value of type object");
  EXPECT_FALSE(FromJSON("openai.chat_completions", "", "{\"a\":"));
  // Only the first value is read.
  EXPECT_TRUE(FromJSON("openai.chat_completions", "", "{\"stream\":true} trailing"));
}

TEST(ProfileTest, Flags) {
  struct Case {
    const char* body;
    bool InferenceRequestProfile::*flag;
    bool want;
  };
  using P = InferenceRequestProfile;
  std::vector<Case> cases = {
      {R"({"stream":true})", &P::Streaming, true},
      {R"({"stream":"true"})", &P::Streaming, false},
      {R"({"messages":[{"content":[{"type":"image_url","image_url":{"url":"x"}}]}]})", &P::NeedsVision, true},
      {R"({"messages":[{"content":[{"type":"input_audio"}]}]})", &P::NeedsAudio, true},
      {R"({"audio":{"voice":"x"}})", &P::NeedsAudio, true},
      {R"({"messages":[{"content":[{"type":" Input_Image "}]}]})", &P::NeedsVision, true},
      {R"({"tools":[]})", &P::NeedsTools, false},
      {R"({"tools":[{"type":"function"}]})", &P::NeedsTools, true},
      {R"({"response_format":{"type":"text"}})", &P::NeedsStructured, false},
      {R"({"response_format":{"type":"json_object"}})", &P::NeedsStructured, true},
      {R"({"text":{"format":{"type":"text"}}})", &P::NeedsStructured, true},
      {R"({"text":{"format":{}}})", &P::NeedsStructured, false},
      {R"({"guided_json":{"a":1}})", &P::NeedsStructured, true},
      {R"({"reasoning_effort":"  "})", &P::NeedsReasoning, false},
      {R"({"reasoning_effort":""})", &P::NeedsReasoning, false},
      {R"({"reasoning":{"effort":"low"}})", &P::NeedsReasoning, true},
      {R"({"reasoning":0})", &P::NeedsReasoning, true},
      {R"({"reasoning":false,"reasoning_effort":"high"})", &P::NeedsReasoning, true},
  };
  for (const auto& c : cases) EXPECT_EQ(full(c.body).*c.flag, c.want) << c.body;
  EXPECT_TRUE(full("{}", "openai.audio_transcriptions").NeedsAudio);
}

TEST(ProfileTest, MinContextTakesOnlyPositive32BitIntegers) {
  EXPECT_EQ(full(R"({"max_tokens":4096,"context_length":8192})").MinContext, 8192);
  for (const char* body : {R"({"max_tokens":4096.0})", R"({"max_tokens":1e4})", R"({"max_tokens":5000000000})",
                           R"({"max_tokens":-5})", R"({"max_tokens":"100"})"}) {
    EXPECT_EQ(full(body).MinContext, 0) << body;
  }
  EXPECT_EQ(full(R"({"max_completion_tokens":2147483647})").MinContext, 2147483647);
}

TEST(ProfileTest, ScanIsBoundedInDepthAndValues) {
  // An image 17 levels below the top is not seen; 16 levels is.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels - 1; ++i) s += "[";
    s += R"({"type":"image"})";
    for (int i = 0; i < levels - 1; ++i) s += "]";
    return "{\"x\":" + s + "}";
  };
  EXPECT_TRUE(full(nested(16)).NeedsVision);
  EXPECT_FALSE(full(nested(17)).NeedsVision);

  std::string many = "{\"a\":[";
  for (int i = 0; i < maxProfileWalkNodes; ++i) many += "0,";
  many += R"({"type":"image"}]})";
  auto p = full(many);
  EXPECT_FALSE(p.NeedsVision);
  EXPECT_TRUE(p.Replayable);
  EXPECT_EQ(p.BodyBytes, static_cast<int64_t>(many.size()));
}

TEST(ProfileTest, DirectProfileReadsOnlyStream) {
  rawjson::TopLevelMembers body{{"stream", " true\n"}, {"tools", "[{}]"}};
  auto p = FromDirectGatewayObject("openai.responses", "/responses/compact", -3, &body);
  EXPECT_TRUE(p.Streaming);
  EXPECT_FALSE(p.NeedsTools);
  EXPECT_TRUE(p.Replayable);
  EXPECT_EQ(p.BodyBytes, 0);
  EXPECT_EQ(p.UpstreamPath, "/responses/compact");
  rawjson::TopLevelMembers quoted{{"stream", "\"true\""}};
  EXPECT_FALSE(FromDirectGatewayObject("x", "", 5, &quoted).Streaming);
  EXPECT_FALSE(FromDirectGatewayObject("x", "", 5, nullptr).Streaming);
  EXPECT_EQ(jsonx::encode(p),
            R"({"endpoint":"openai.responses","upstreamPath":"/responses/compact","streaming":true,"replayable":true,)"
            R"("bodyBytes":0,"needsVision":false,"needsAudio":false,"needsTools":false,"needsStructured":false,)"
            R"("needsReasoning":false,"minContext":0})");
}

TEST(ProfileTest, SupportsChecksDeclaredCompatibility) {
  auto model = [](std::vector<std::string> modalities, std::vector<std::string> features, int64_t maxContext) {
    domain::Model m;
    m.Compatibility = domain::ModelCompatibility{.Modalities = std::move(modalities),
                                                 .Features = std::move(features),
                                                 .MaxContextTokens = maxContext};
    return m;
  };
  InferenceRequestProfile vision{.NeedsVision = true};
  EXPECT_TRUE(Supports(vision, model({"Text", " Vision "}, {}, 0)));
  EXPECT_FALSE(Supports(vision, model({"text"}, {}, 0)));
  EXPECT_TRUE(Supports(vision, model({}, {}, 0)));
  EXPECT_TRUE(Supports(vision, domain::Model{}));

  InferenceRequestProfile big{.MinContext = 8192};
  EXPECT_FALSE(Supports(big, model({}, {}, 4096)));
  EXPECT_TRUE(Supports(big, model({}, {}, 0)));

  InferenceRequestProfile tools{.NeedsTools = true, .NeedsStructured = true, .NeedsReasoning = true};
  EXPECT_TRUE(Supports(tools, model({}, {"Function-Calling", "json_mode", "thinking"}, 0)));
  EXPECT_FALSE(Supports(tools, model({}, {"function_calling", "json_mode"}, 0)));
  InferenceRequestProfile audio{.NeedsAudio = true};
  EXPECT_TRUE(Supports(audio, model({"multimodal"}, {}, 0)));
  EXPECT_FALSE(Supports(audio, model({"vision"}, {}, 0)));
}

}  // namespace
}  // namespace halyx::inferenceprofile
