#include "internal/usage/observer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::usage {
namespace {

// Hands out the given pieces one read at a time, then the end.
class PiecesBody : public http::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, errs::Error endWith = {})
      : pieces_(std::move(pieces)), endWith_(std::move(endWith)) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) {
      if (endWith_) return errs::fail(endWith_);
      return size_t{0};
    }
    std::string& p = pieces_[next_];
    size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, buf);
    p.erase(0, k);
    return k;
  }
  errs::Status close() override {
    ++closes;
    return {};
  }
  int closes = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  errs::Error endWith_;
};

struct Outcome {
  std::string delivered;
  errs::Error end;
  int doneCalls = 0;
  Result result;
};

Outcome drain(std::vector<std::string> pieces, bool strip, size_t bufSize = 4096, errs::Error endWith = {}) {
  Outcome o;
  auto body = std::make_shared<PiecesBody>(std::move(pieces), endWith);
  auto obs = NewStreamObserver(body, ExtractorForRoute("openai.chat_completions", ""), strip, [&](const Result& r) {
    ++o.doneCalls;
    o.result = r;
  });
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = obs->read(buf.data(), buf.size());
    if (!n) {
      o.end = n.error();
      break;
    }
    if (*n == 0) break;
    o.delivered.append(buf.data(), *n);
  }
  EXPECT_TRUE(obs->close());
  EXPECT_EQ(body->closes, 1);
  return o;
}

const std::string kContent = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n";
const std::string kUsage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n\n";
const std::string kDone = "data: [DONE]\n\n";

std::vector<std::string> splitEvery(const std::string& s, std::vector<size_t> sizes) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n : sizes) {
    out.push_back(s.substr(at, n));
    at += n;
  }
  out.push_back(s.substr(at));
  return out;
}

TEST(StreamObserverTest, RemovesTheInjectedUsageChunkOnly) {
  auto o = drain({kContent + kUsage + kDone}, true);
  EXPECT_EQ(o.delivered, kContent + kDone);
  EXPECT_EQ(o.doneCalls, 1);
  EXPECT_EQ(o.result.InputTokens, 12);
  EXPECT_EQ(o.result.OutputTokens, 30);
  EXPECT_EQ(o.result.TotalTokens, 42);
  EXPECT_TRUE(o.result.Completed);

  // Pass-through keeps everything and still meters it.
  o = drain({kContent + kUsage + kDone}, false);
  EXPECT_EQ(o.delivered, kContent + kUsage + kDone);
  EXPECT_EQ(o.result.TotalTokens, 42);
}

TEST(StreamObserverTest, HoldingModeDeliversEverythingElseUnchanged) {
  const std::string usageData = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":30}}\n";
  const std::string contentWithUsageWord = "data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  std::string crlf = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n" +
                     std::string("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\r\n\r\n") + "data: [DONE]\r\n\r\n";
  // A usage-only chunk whose data line is 4030 bytes long.
  std::string longUsage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12},\"pad\":\"";
  longUsage += std::string(4030 - longUsage.size() - 2, 'p') + "\"}\n\n";
  std::vector<Case> cases = {
      {"preceded by an event line", {"event: usage\n" + kUsage + kDone}, "event: usage\n" + kUsage + kDone},
      {"followed by an id line", {usageData + "id: 7\n\n" + kDone}, usageData + "id: 7\n\n" + kDone},
      {"split over two data lines", {"data: {\"choices\":[],\n" + std::string("data: \"usage\":{\"prompt_tokens\":1}}\n\n") + kDone},
       "data: {\"choices\":[],\n" + std::string("data: \"usage\":{\"prompt_tokens\":1}}\n\n") + kDone},
      {"arriving in reads of 10, 4000 and 20 bytes", splitEvery(kContent + longUsage + kDone, {kContent.size(), 10, 4000, 20}),
       kContent + kDone},
      {"a content chunk mentioning usage", {contentWithUsageWord + kUsage + kDone}, contentWithUsageWord + kDone},
      {"after the end marker", {kDone + kUsage}, kDone + kUsage},
      {"a second usage chunk", {kUsage + kUsage + kDone}, kUsage + kDone},
      {"CRLF line ends", {crlf}, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n" + std::string("data: [DONE]\r\n\r\n")},
      {"a stream ending inside a held event", {kContent + usageData}, kContent + usageData},
  };
  for (const auto& c : cases) {
    auto o = drain(c.pieces, true);
    EXPECT_EQ(o.delivered, c.want) << c.name;
    EXPECT_EQ(o.doneCalls, 1) << c.name;
    EXPECT_FALSE(o.end) << c.name;
  }
}

TEST(StreamObserverTest, HeldBytesComeBeforeAReadError) {
  auto broken = errs::New("connection reset");
  auto o = drain({kContent, "data: {\"choices\":[],\"usage\":"}, true, 4096, broken);
  EXPECT_EQ(o.delivered, kContent + "data: {\"choices\":[],\"usage\":");
  EXPECT_EQ(o.end, broken);
  EXPECT_EQ(o.doneCalls, 1);  // from close, not from the error
  EXPECT_FALSE(o.result.Completed);
}

TEST(StreamObserverTest, OverlongLinePassesThroughUnobserved) {
  std::string huge = "data: {\"usage\":{\"prompt_tokens\":99},\"x\":\"" + std::string(300000, 'a') + "\"}\n\n";
  for (bool strip : {true, false}) {
    auto o = drain({huge, kUsage, kDone}, strip, 7000);
    EXPECT_EQ(o.delivered, huge + (strip ? "" : kUsage) + kDone) << strip;
    EXPECT_EQ(o.result.InputTokens, 12) << strip;
  }
}

TEST(StreamObserverTest, OneByteReadsAndDoneOnce) {
  auto o = drain({kContent + kUsage + kDone}, false, 1);
  EXPECT_EQ(o.delivered, kContent + kUsage + kDone);
  EXPECT_EQ(o.doneCalls, 1);
  EXPECT_EQ(o.result.TotalTokens, 42);
  EXPECT_TRUE(o.result.Completed);

  o = drain({kContent + kUsage + kDone}, true, 1);
  EXPECT_EQ(o.delivered, kContent + kDone);
}

TEST(StreamObserverTest, CloseBeforeTheEnd) {
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{kContent, kUsage, kDone});
  int done = 0;
  Result last;
  auto obs = NewStreamObserver(body, ExtractorForRoute("openai.chat_completions", ""), true, [&](const Result& r) {
    ++done;
    last = r;
  });
  char buf[8];
  ASSERT_TRUE(obs->read(buf, sizeof buf));
  EXPECT_TRUE(obs->close());
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(last.Completed);
  // Prepared bytes first, then the closed error; done never fires again.
  errs::Error end;
  for (;;) {
    auto n = obs->read(buf, sizeof buf);
    if (!n) {
      end = n.error();
      break;
    }
    ASSERT_GT(*n, 0u);
  }
  EXPECT_TRUE(errs::is(end, errStreamObserverClosed));
  EXPECT_EQ(done, 1);
}

TEST(BodyObserverTest, CapturesByStrategy) {
  std::string big = "{\"data\":[" + std::string(100000, '1') + "],\"usage\":{\"prompt_tokens\":5}}";
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{big.substr(0, 50000), big.substr(50000)});
  int done = 0;
  Result got;
  auto obs = NewBodyObserver(body, ExtractorForRoute("openai.embeddings", ""), [&](const Result& r) {
    ++done;
    got = r;
  });
  std::string out = http::read_all(*obs).value();
  EXPECT_EQ(out, big);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(got, (Result{.InputTokens = 5, .TotalTokens = 5, .UsageFound = true, .Completed = true, .Truncated = true}));
  EXPECT_TRUE(obs->close());
  EXPECT_EQ(done, 1);

  // A full capture over the limit keeps nothing: truncated, completed, no usage.
  std::string huge = R"({"usage":{"prompt_tokens":1,"completion_tokens":1},"x":")" + std::string(maxFullBodyParseBytes, 'x') + "\"}";
  auto fullBody = std::make_shared<PiecesBody>(std::vector<std::string>{huge});
  auto full = NewBodyObserver(fullBody, ExtractorForRoute("openai.chat_completions", ""), [&](const Result& r) { got = r; });
  EXPECT_EQ(http::read_all(*full).value().size(), huge.size());
  EXPECT_EQ(got, (Result{.Completed = true, .Truncated = true}));

  // Closing early fires done with what was seen.
  auto early = std::make_shared<PiecesBody>(std::vector<std::string>{"{\"usage\":"});
  done = 0;
  auto obs2 = NewBodyObserver(early, ExtractorForRoute("openai.chat_completions", ""), [&](const Result& r) {
    ++done;
    got = r;
  });
  EXPECT_TRUE(obs2->close());
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(got.Completed);
}

}  // namespace
}  // namespace halyx::usage
