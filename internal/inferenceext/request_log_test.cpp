#include "internal/inferenceext/request_log.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/inferenceext/request_body.h"

#include "internal/http/fakes.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceext {
namespace request_log_test {

TEST(GatewayLogWriters, FirstStatusWinsAndCaptureStopsAtLimit) {
  http::RecordingWriter base;
  gatewayLogResponseWriter lw(base);
  EXPECT_EQ(lw.statusCode(), 200);
  lw.write_header(404);
  lw.write_header(500);
  EXPECT_EQ(lw.statusCode(), 404);
  EXPECT_EQ(base.code(), 404);

  http::RecordingWriter base2;
  gatewayLogResponseWriter lw2(base2);
  gatewayDebugBodyResponseWriter dw(lw2, 10);
  (void)dw.write(std::string(15, 'a'));
  (void)dw.write(std::string(10, 'b'));
  EXPECT_EQ(lw2.statusCode(), 200);
  EXPECT_EQ(dw.totalBytes(), 25);
  EXPECT_TRUE(dw.truncated());
  EXPECT_EQ(dw.body(), std::string(10, 'a'));
}

TEST(GatewayLogRecords, AttributesAndParams) {
  gatewayRequestLogEntry e;
  e.RequestID = "r";
  e.Method = "POST";
  e.Path = "/v1/chat/completions";
  e.Endpoint = "openai.chat_completions";
  e.ProviderID = "p";
  e.Params = gatewayRequestLogParamsFromBody(gatewayRequestObject(
      R"({"messages":[{"role":"system"},{"role":"user"},{"role":"function"},{"role":"User"},{}],"stop":"x",)"
      R"("max_tokens":100.0,"max_completion_tokens":"100","response_format":{"type":" json_schema "},"temperature":0.5})").value());
  auto attrs = gatewayRequestLogAttrs(e, 201, std::chrono::microseconds(1900));
  appendGatewayRequestLogParams(attrs, e.Params);
  std::vector<std::string> keys;
  std::map<std::string, std::string> vals;
  for (const auto& a : attrs) {
    keys.push_back(a.key);
    vals[a.key] = a.text();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "method", "path", "endpoint", "status", "durationMs",
                                            "providerId", "messageCount", "systemMessageCount", "userMessageCount",
                                            "toolMessageCount", "otherMessageCount", "stopCount",
                                            "responseFormatType", "maxCompletionTokens", "temperature"}));
  EXPECT_EQ(vals["durationMs"], "1");
  EXPECT_EQ(vals["otherMessageCount"], "2");
  EXPECT_EQ(vals["stopCount"], "1");
  EXPECT_EQ(vals["maxCompletionTokens"], "100");

  auto strs = gatewayRequestLogParamsFromBody(gatewayRequestObject(R"({"messages":["a"],"stop":null})").value());
  EXPECT_EQ(strs.MessageCount, 1);
  EXPECT_FALSE(strs.MessageRoleCounts);
  EXPECT_FALSE(strs.StopCount);
}

TEST(GatewayDebugLog, PeerCheckAndSwitch) {
  auto req = [](std::string addr) { return http::RequestBuilder("POST", "/v1/x").remote_addr(addr).build(); };
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("127.0.0.1:5000")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("[::1]:5000")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("[::ffff:127.0.0.2]:1")));
  EXPECT_TRUE(gatewayDebugBodyLogLocalRequest(req("LocalHost")));
  EXPECT_FALSE(gatewayDebugBodyLogLocalRequest(req("192.168.1.5:5000")));
  EXPECT_FALSE(gatewayDebugBodyLogLocalRequest(req("  ")));
  EXPECT_TRUE(gatewayDebugBodyLogEnvEnabled(" Yes "));
  EXPECT_FALSE(gatewayDebugBodyLogEnvEnabled("2"));
  auto cap = gatewayDebugCaptureBody("0123456789abc", 10);
  EXPECT_EQ(cap.Body, "0123456789");
  EXPECT_EQ(cap.Bytes, 13);
  EXPECT_TRUE(cap.Truncated);
  EXPECT_FALSE(gatewayDebugCaptureBody("0123456789abc", 0).Truncated);
}


}  // namespace request_log_test
}  // namespace halyx::inferenceext
