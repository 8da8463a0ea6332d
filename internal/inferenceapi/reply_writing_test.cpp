#include "internal/inferenceapi/reply_writing.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::inferenceapi {
namespace reply_writing_test {

TEST(GatewayResponseWriter, HeadersFilteredAndRequestIdsKept) {
  http::RecordingWriter w;
  w.header().set("X-Quav-Halyx-Request-Id", "hlx_req_gw");
  w.header().set("X-Request-Id", "hlx_req_gw");
  w.header().set("Request-Id", "hlx_req_gw");
  w.header().set("Vary", "Origin");
  providers::Response resp;
  resp.StatusCode = 201;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"x-request-id", "abc"},
           {"Request-Id", "  "},
           {"x-quav-halyx-request-id", "evil"},
           {"Location", "http://x"},
           {"Set-Cookie", "a=b"},
           {"Authorization", "Bearer z"},
           {"X-Api-Key", "k"},
           {"Access-Control-Allow-Origin", "*"},
           {"Transfer-Encoding", "chunked"},
           {"te", "trailers"},
           {"X-Quav-Halyx-Route-Lane", "l"},
           {"x-quav-preset-slug", "p"},
           {"Vary", "Accept"},
           {"X-Ratelimit-Remaining", "5"}}) {
    resp.Headers.add(k, v);
  }
  // A provider body that ends with an error after some bytes.
  auto body = std::make_shared<httpapi::testing::SteppedBody>("partial", 4096, errs::New("cut"));
  resp.Body = body;
  writeProviderResponse(w, resp);
  auto h = w.sent_header();
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(h.get("X-Request-Id"), "abc");
  EXPECT_EQ(h.get("Request-Id"), "hlx_req_gw");
  EXPECT_EQ(h.get("X-Quav-Halyx-Request-Id"), "hlx_req_gw");
  for (std::string_view gone : {"Location", "Set-Cookie", "Authorization", "X-Api-Key", "Access-Control-Allow-Origin",
                                "Transfer-Encoding", "Te", "X-Quav-Halyx-Route-Lane", "X-Quav-Preset-Slug"}) {
    EXPECT_FALSE(h.has(gone)) << gone;
  }
  EXPECT_EQ(h.values("Vary"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_EQ(h.get("X-Ratelimit-Remaining"), "5");
  EXPECT_EQ(h.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "partial");
  EXPECT_TRUE(body->closed);
}

TEST(GatewayResponseWriter, StreamsChunkByChunkWithPooledBuffers) {
  http::RecordingWriter w;
  providers::Response resp;
  resp.StatusCode = 200;
  resp.Headers.set("Content-Type", "text/event-stream");
  resp.Body = http::string_body(std::string(gatewayResponseBufferSize * 2 + 5, 'x'));
  int64_t before = gatewayResponseBufferPool().allocated();
  writeProviderResponse(w, resp);
  writeProviderResponse(w, providers::Response{200, {}, http::string_body("y")});
  EXPECT_LE(gatewayResponseBufferPool().allocated() - before, 1);
  EXPECT_EQ(w.sent_header().get("Content-Type"), "text/event-stream");
  EXPECT_GE(w.flushes(), 3);
}

// A whole JSON answer waits in the writer (so the server sends it with its
// length in one piece); every other type goes out piece by piece.
TEST(GatewayResponseWriter, FlushesPiecesUnlessTheAnswerIsOneJSONDocument) {
  struct Case {
    std::string content_type;
    bool flushed;
  } cases[] = {{"application/json", false},
               {"Application/JSON; charset=utf-8", false},
               {"", false},  // the gateway names it application/json
               {"text/event-stream", true},
               {"application/x-ndjson", true},
               {"application/json-seq", true},
               {"text/plain", true}};
  for (const auto& c : cases) {
    http::RecordingWriter w;
    providers::Response resp;
    resp.StatusCode = 200;
    if (!c.content_type.empty()) resp.Headers.set("Content-Type", c.content_type);
    resp.Body = http::string_body(std::string(gatewayResponseBufferSize + 5, 'x'));
    writeProviderResponse(w, resp);
    EXPECT_EQ(w.body().size(), gatewayResponseBufferSize + 5) << c.content_type;
    EXPECT_EQ(w.flushes() > 0, c.flushed) << c.content_type;
  }
}

}  // namespace reply_writing_test
}  // namespace halyx::inferenceapi
