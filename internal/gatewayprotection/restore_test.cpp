#include "internal/gatewayprotection/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyx::gatewayprotection {
namespace {

using ::testing::HasSubstr;

State stateWith(std::map<std::string, std::string> pseudonyms) {
  State st;
  st.restorePseudonyms = true;
  st.summary = dataprotection::Summary{};
  st.summary->Pseudonyms = std::move(pseudonyms);
  return st;
}

providers::Response answer(int status, std::string contentType, std::string body) {
  providers::Response r;
  r.StatusCode = status;
  r.Headers.set("Content-Type", contentType);
  r.Headers.set("Content-Length", std::to_string(body.size()));
  r.Body = http::string_body(std::move(body));
  return r;
}

std::string read(providers::Response& r) {
  auto body = http::read_all(*r.Body);
  EXPECT_TRUE(body.has_value());
  return body ? *body : std::string();
}

const std::map<std::string, std::string> kValues = {{"[email-1a2b]", "ann@example.com"},
                                                     {"[name-00ff]", "Ann \"A\" Lee"}};

TEST(PseudonymRestore, RestorerHoldsACutTokenUntilItIsWhole) {
  pseudonymRestorer r(std::make_shared<const std::map<std::string, std::string>>(kValues));
  EXPECT_EQ(r.feed("Mail [ema", false), "Mail ");
  EXPECT_EQ(r.feed("il-1a2b] now [unknown-0000] [x", false), "ann@example.com now [unknown-0000] ");
  EXPECT_EQ(r.takePending(), "[x");
  EXPECT_EQ(r.feed("[name-00ff]", true), R"(Ann \"A\" Lee)");
  EXPECT_EQ(r.feed("a [ b", false), "a [ b");  // a space ends any token
}

TEST(PseudonymRestore, JsonBodiesAreReencodedWithArgumentsEscaped) {
  State st = stateWith(kValues);
  auto r = restoreDataProtectionPseudonyms(
      "openai.chat_completions", &st,
      answer(200, "application/json; charset=utf-8",
             R"({"z":1.50,"choices":[{"message":{"content":"Hi [name-00ff]","tool_calls":[{"function":{"name":"send","arguments":"{\"to\":\"[name-00ff]\"}"}}]}}]})"));
  EXPECT_EQ(r.Headers.get("Content-Length"), "");
  EXPECT_EQ(read(r),
            R"({"choices":[{"message":{"content":"Hi Ann \"A\" Lee","tool_calls":[{"function":{"arguments":"{\"to\":\"Ann \\\"A\\\" Lee\"}","name":"send"}}]}}],"z":1.50})");

  // Answers that are not rewritten pass untouched.
  struct Case {
    int status;
    std::string type;
    std::string encoding;
  } untouched[] = {{400, "application/json", ""}, {200, "application/json", "gzip"}, {200, "application/x-ndjson", ""}};
  for (const auto& c : untouched) {
    auto in = answer(c.status, c.type, R"({"a":"[email-1a2b]"})");
    if (!c.encoding.empty()) in.Headers.set("Content-Encoding", c.encoding);
    auto out = restoreDataProtectionPseudonyms("openai.chat_completions", &st, std::move(in));
    EXPECT_EQ(read(out), R"({"a":"[email-1a2b]"})") << c.type;
  }

  http::Header h;
  markPseudonymRestore(h, &st);
  EXPECT_EQ(h.get(RestoredHeader), "pseudonyms");
  State none = stateWith({});
  http::Header h2;
  markPseudonymRestore(h2, &none);
  EXPECT_EQ(h2.get(RestoredHeader), "");
  auto kept = restoreDataProtectionPseudonyms("openai.chat_completions", &none,
                                              answer(200, "application/json", R"({ "a" : "[email-1a2b]" })"));
  EXPECT_EQ(read(kept), R"({ "a" : "[email-1a2b]" })");
}

TEST(PseudonymRestore, ChatStreamsRestoreSplitTokensAndReleaseHeldTextBeforeDone) {
  State st = stateWith(kValues);
  std::string in =
      "data: {\"id\":\"c1\",\"created\":5,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"To [emai\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"l-1a2b] and [na\"}}]}\n\n"
      "data: [DONE]\n\n";
  auto r = restoreDataProtectionPseudonyms("openai.chat_completions", &st,
                                           answer(200, "text/event-stream", in));
  EXPECT_EQ(read(r),
            "data: {\"choices\":[{\"delta\":{\"content\":\"To \"},\"index\":0}],\"created\":5,\"id\":\"c1\",\"model\":\"m\"}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"ann@example.com and \"},\"index\":0}],\"id\":\"c1\"}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"[na\"},\"finish_reason\":null,\"index\":0}],\"created\":5,"
            "\"id\":\"c1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: [DONE]\n\n");

  // A finish reason releases the held text into its own chunk.
  std::string finished =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Bye [name-00\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  auto f = restoreDataProtectionPseudonyms("openai.chat_completions", &st, answer(200, "text/event-stream", finished));
  std::string text = read(f);
  EXPECT_THAT(text, HasSubstr(R"({"content":"Bye "})"));
  EXPECT_THAT(text, HasSubstr(R"({"delta":{"content":"[name-00"},"finish_reason":"stop","index":0})"));
}

TEST(PseudonymRestore, AnthropicAndResponsesStreamsEmitHeldTextBeforeTheirEndEvents) {
  State st = stateWith(kValues);
  std::string anthropic =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi [email-1a\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  auto a = restoreDataProtectionPseudonyms("anthropic.messages", &st, answer(200, "text/event-stream", anthropic));
  EXPECT_EQ(read(a),
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hi \",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"[email-1a\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");

  std::string responses =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,\"delta\":\"Hi [name-0\",\"sequence_number\":3}\n\n"
      "event: response.output_text.done\ndata: {\"type\":\"response.output_text.done\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,\"text\":\"Hi [name-00ff]\",\"sequence_number\":4}\n\n";
  auto r = restoreDataProtectionPseudonyms("openai.responses", &st, answer(200, "text/event-stream", responses));
  EXPECT_EQ(read(r),
            "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"Hi \",\"item_id\":\"m\",\"output_index\":0,\"sequence_number\":3,\"type\":\"response.output_text.delta\"}\n\n"
            "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":\"[name-0\",\"item_id\":\"m\",\"output_index\":0,\"sequence_number\":4,\"type\":\"response.output_text.delta\"}\n\n"
            "event: response.output_text.done\ndata: {\"content_index\":0,\"item_id\":\"m\",\"output_index\":0,\"sequence_number\":4,\"text\":\"Hi Ann \\\"A\\\" Lee\",\"type\":\"response.output_text.done\"}\n\n");
}

}  // namespace
}  // namespace halyx::gatewayprotection
