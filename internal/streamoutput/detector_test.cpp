#include "internal/streamoutput/detector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::streamoutput {
namespace {

struct Case {
  const char* name;
  std::string contentType;
  std::vector<std::string> chunks;
  bool foundAfterFeed;
  bool foundAfterFinish;
};

bool feedAll(Detector& d, const std::vector<std::string>& chunks) {
  bool found = false;
  for (const auto& c : chunks) found = d.Feed(c);
  return found;
}

TEST(DetectorTest, ShapesAndLineHandling) {
  const std::string sse = "text/event-stream";
  const std::string role = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  std::vector<Case> cases = {
      {"role only is no output", sse, {role}, false, false},
      {"content after role", sse, {role, text}, true, true},
      {"content type in other case with parameters", "Text/Event-Stream; charset=utf-8",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, true, true},
      {"tool call arguments without text", sse,
       {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{\"}}]}}]}\n\n"}, true, true},
      {"anthropic start events are not output", sse,
       {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"content\":[]}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"},
       false, false},
      {"anthropic text delta", sse,
       {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"},
       true, true},
      {"anthropic tool use start", sse,
       {"data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"name\":\"get\"}}\n\n"}, true, true},
      {"event name gives the kind", sse,
       {"event: content_block_delta\ndata: {\"delta\":{\"thinking\":\"hm\"}}\n\n"}, true, true},
      {"done marker ends detection", sse, {"data:  [DONE] \n\n", text}, false, false},
      {"ollama chat line", "application/x-ndjson", {"{\"message\":{\"role\":\"assistant\",\"content\":\"x\"}}\n"}, true, true},
      {"ollama done line is terminal", "application/x-ndjson",
       {"{\"message\":{\"content\":\"\"},\"done\":true}\n{\"message\":{\"content\":\"late\"}}\n"}, false, false},
      {"ollama generate line", "", {"{\"response\":\"x\",\"done\":false}\n"}, true, true},
      {"responses empty delta", sse, {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"\"}\n\n"}, false, false},
      {"responses completed with message output", sse,
       {"data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"message\",\"content\":"
        "[{\"type\":\"output_text\",\"text\":\"hi\"}]}]}}\n\n"},
       true, true},
      {"gemini parts", "application/json", {"{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}"}, false, true},
      {"line split across chunks", "", {"{\"response\"", ":\"x\"}", "\n"}, true, true},
      {"CR at chunk end and LF at next start are one line end", sse,
       {"data: {\"choices\":[{\"delta\":{\"role\":\"a\"}}]}\r", "\ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\r\n\r\n"},
       true, true},
      {"byte order mark before first JSON line", "", {"\xEF\xBB\xBF{\"response\":\"x\"}\n"}, true, true},
      {"pretty printed body is never decoded", "application/json",
       {"{\n  \"choices\": [{\"message\": {\"content\": \"x\"}}]\n}\n"}, false, false},
      {"event without closing blank line is examined by finish", sse,
       {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, false, true},
      {"image content type", "image/png", {"", "\x89PNG"}, true, true},
      {"empty chunk of audio is not output", "audio/mpeg", {""}, false, false},
      {"data spread over two lines of one event", sse, {"data: {\"response\":\ndata: \"x\"}\n\n"}, true, true},
      {"comments and ids are ignored in SSE", sse, {": ping\nid: 3\nretry: 10\n\n"}, false, false},
      {"refusal", sse, {"data: {\"choices\":[{\"delta\":{\"refusal\":\"no\"}}]}\n\n"}, true, true},
      {"wrong member type is no output", sse, {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n"}, false, false},
  };
  for (const auto& c : cases) {
    Detector d(c.contentType);
    EXPECT_EQ(feedAll(d, c.chunks), c.foundAfterFeed) << c.name;
    EXPECT_EQ(d.Finish(), c.foundAfterFinish) << c.name;
  }
}

TEST(DetectorTest, OverlongDataLineDropsItsEventOnly) {
  Detector d("text/event-stream");
  std::string big = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(maxEventBytes, 'a') + "\"}}]}\n\n";
  // Fed in pieces so the line crosses the limit while being buffered.
  for (size_t i = 0; i < big.size(); i += 10000) EXPECT_FALSE(d.Feed(std::string_view(big).substr(i, 10000)));
  EXPECT_FALSE(d.Feed("data: {\"choices\":[{\"delta\":{\"role\":\"x\"}}]}\n\n"));
  EXPECT_TRUE(d.Feed("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"));

  Detector whole("text/event-stream");
  EXPECT_FALSE(whole.Feed(big));
  EXPECT_TRUE(whole.Feed("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n"));
}

TEST(DetectorTest, CarriageReturnAloneEndsLinesAndNothingIsExaminedAfterADecision) {
  Detector d("");
  EXPECT_TRUE(d.Feed("{\"response\":\"\"}\r{\"response\":\"x\"}\r"));
  EXPECT_TRUE(d.found());
  EXPECT_TRUE(d.Feed("garbage"));
  EXPECT_TRUE(d.Finish());
}

}  // namespace
}  // namespace halyx::streamoutput
