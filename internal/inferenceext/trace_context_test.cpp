#include "internal/inferenceext/trace_context.h"

#include <gtest/gtest.h>

namespace halyx::inferenceext {
namespace gateway_trace_context_test {

TEST(GatewayTraceHeaders, NormalisersAndOrder) {
  EXPECT_EQ(traceOrigin("null"), "");
  EXPECT_EQ(traceOrigin("HTTPS://Example.com:8443/path?q=1"), "https://Example.com:8443");
  EXPECT_EQ(traceOrigin("https://user@example.com"), "");
  EXPECT_EQ(traceOrigin("ftp://example.com"), "");
  EXPECT_EQ(traceOrigin("/just/a/path"), "");
  EXPECT_EQ(traceOrigin("http://[::1]:3000/x#f"), "http://[::1]:3000");
  EXPECT_EQ(traceOrigin("http://:8080"), "");
  EXPECT_EQ(traceOrigin("http:opaque"), "");
  EXPECT_EQ(traceAnthropicVersion("2023-6-01"), "");
  EXPECT_EQ(traceAnthropicVersion(" 2023-06-01 "), "2023-06-01");
  EXPECT_EQ(traceHeaderTokenList(" a=1, b.c "), "a=1, b.c");
  EXPECT_EQ(traceHeaderTokenList("a,,b"), "");
  EXPECT_EQ(traceHeaderTokenList("a/b"), "");
  EXPECT_EQ(traceLanguageList("en-GB,en;q=0.9"), "en-GB,en;q=0.9");
  EXPECT_EQ(traceLanguageList("en/GB"), "");
  EXPECT_EQ(traceBackgroundMarker("YES"), "true");
  EXPECT_EQ(traceBackgroundMarker("2"), "");
  EXPECT_EQ(traceLanguageList(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(traceLanguageList(std::string(129, 'a')), "");
  EXPECT_EQ(boundedTraceHeaderValue("a\x01" "b", 10), "");
  EXPECT_EQ(boundedTraceHeaderValue("a\xC2\x85" "b", 10), "");

  http::Header h;
  h.add("X-Quav-Halyx-Background", "on");
  h.add("Accept-Language", "de");
  h.add("Origin", "http://localhost:3000");
  h.add("Anthropic-Version", "bogus");
  auto got = traceClientHeaders(h);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "origin");
  EXPECT_EQ(got[1].Name, "accept-language");
  EXPECT_EQ(got[2].Name, "x-quav-halyx-background");
  EXPECT_EQ(got[2].Value, "true");
}

}  // namespace gateway_trace_context_test
}  // namespace halyx::inferenceext
