#include "internal/diagnosticlogs/entry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halyx::diagnosticlogs {
namespace {

struct ClassifyCase {
  std::string message;
  std::string code;  // empty: declined
  std::string fixed;
  std::string level;
};

TEST(SafeEntryTest, ClassifiesMessagesByTheFirstMatchingRule) {
  const std::vector<ClassifyCase> cases = {
      {"starting Quav Halyx", "RUNTIME_STARTED", "Halyx Runtime started.", "info"},
      {"Starting Quav Halyx", "", "", ""},
      {"gateway request", "GATEWAY_REQUEST", "Gateway request summary.", "info"},
      {"gateway request ", "", "", ""},
      {"service stopped", "RUNTIME_STOP_FAILED", "Halyx Runtime stopped with an error.", "error"},
      {"Runtime start failed", "", "", ""},
      {"runtime start failed after it timed out", "RUNTIME_OPERATION_FAILED", "A managed runtime operation failed.",
       "error"},
      {"runtime could not stop", "RUNTIME_OPERATION_FAILED", "A managed runtime operation failed.", "error"},
      {"cluster join could not finish", "CLUSTER_OPERATION_FAILED", "A cluster operation could not complete.", "error"},
      {"cluster join FAILED and could not finish", "CLUSTER_OPERATION_FAILED", "A cluster operation failed.", "error"},
      {"kv cache: Out Of MEMORY while loading", "WORKER_OUT_OF_MEMORY", "The worker could not allocate memory.",
       "error"},
      {"[METAL::MALLOC] 12GB", "WORKER_OUT_OF_MEMORY", "The worker could not allocate memory.", "error"},
      {"Exception in thread Thread-3 (_generate):", "GENERATION_THREAD_FAILED", "The worker generation thread failed.",
       "error"},
      {"ERROR: Failed to parse tool call from output", "TOOL_CALL_PARSE_FAILED",
       "The worker could not parse a generated tool call.", "error"},
      {"request TİMED OUT", "OPERATION_TIMEOUT", "An operation timed out.", "error"},
      {"read timeout", "OPERATION_TIMEOUT", "An operation timed out.", "error"},
      {"diagnostic entries dropped", "DIAGNOSTIC_GAP", "Diagnostic entries were dropped while the collector was busy.",
       "error"},
      {"step 3\tValueError: bad shape", "WORKER_EXCEPTION", "The worker reported an exception.", "error"},
      {"RuntimeError: boom", "WORKER_EXCEPTION", "The worker reported an exception.", "error"},
      {"xValueError: bad shape", "", "", ""},
      {"hello world", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto [e, ok] = SafeEntry(c.message, nullptr);
    ASSERT_EQ(ok, !c.code.empty());
    if (!ok) {
      EXPECT_EQ(e, Entry{});
      continue;
    }
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.fixed);
    EXPECT_EQ(e.Level, c.level);
    EXPECT_TRUE(e.ID.empty());
    EXPECT_TRUE(e.Time.empty());
  }
}

TEST(SafeEntryTest, KeepsOnlyVettedFields) {
  Values values{{"status", int64_t{502}},
                {"durationMs", std::string("12")},
                {"temperature", 0.7},
                {"serviceId", std::string("llama.cpp")},
                {"jobId", std::string("job/1")},
                {"model", std::string("secret-model")},
                {"path", std::string("/home/me")},
                {"toolCount", true},
                {"code", int64_t{3}},
                {"upstreamStatus", uint64_t{200}},
                {"maxTokens", JSONNumber{"1024"}},
                {"requestId", std::string("hlx_req_abc-DEF_1")}};
  auto [e, ok] = SafeEntry("gateway request", values);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.RequestID, "hlx_req_abc-DEF_1");
  Values want{{"status", int64_t{502}},
              {"temperature", 0.7},
              {"serviceId", std::string("llama.cpp")},
              {"upstreamStatus", uint64_t{200}},
              {"maxTokens", JSONNumber{"1024"}}};
  EXPECT_EQ(e.Fields, want);
  EXPECT_EQ(*encode_entry(e),
            R"({"id":"","level":"info","code":"GATEWAY_REQUEST","message":"Gateway request summary.",)"
            R"("requestId":"hlx_req_abc-DEF_1","fields":{"maxTokens":1024,"serviceId":"llama.cpp","status":502,)"
            R"("temperature":0.7,"upstreamStatus":200}})");
}

TEST(SafeEntryTest, RequestIDMustMatchItsForm) {
  for (const std::string& id : {"hlx_req_" + std::string(101, 'a'), std::string("req_abc"), std::string("hlx_req_")}) {
    auto [e, ok] = SafeEntry("gateway request", Values{{"requestId", id}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(e.RequestID, "") << id;
  }
  auto [e, ok] = SafeEntry("gateway request", Values{{"requestId", "hlx_req_" + std::string(100, 'a')}});
  EXPECT_EQ(e.RequestID, "hlx_req_" + std::string(100, 'a'));
}

TEST(SafeEntryTest, DerivesTheCause) {
  auto [oom, ok1] = SafeEntry("service stopped", Values{{"error", errs::New("load: metal::malloc failed")}});
  ASSERT_TRUE(ok1);
  EXPECT_EQ(oom.Fields, (Values{{"cause", std::string("The worker could not allocate memory.")},
                                {"causeCode", std::string("WORKER_OUT_OF_MEMORY")}}));

  auto [text, ok2] = SafeEntry("service stopped", Values{{"error", std::string("dial: i/o timeout")}});
  EXPECT_EQ(text.Fields.at("causeCode"), Value(std::string("OPERATION_TIMEOUT")));

  auto [unknown, ok3] = SafeEntry("service stopped", Values{{"error", errs::New("disk full at /home/me")}});
  EXPECT_TRUE(unknown.Fields.empty());

  auto [bad_code, ok4] = SafeEntry("service stopped", Values{{"causeCode", std::string("NOT_A_CODE")}});
  EXPECT_TRUE(bad_code.Fields.empty());

  // A stored cause code wins over the error text.
  auto [coded, ok5] = SafeEntry("service stopped", Values{{"error", std::string("metal::malloc")},
                                                          {"causeCode", std::string("OPERATION_TIMEOUT")}});
  EXPECT_EQ(coded.Fields, (Values{{"cause", std::string("An operation timed out.")},
                                  {"causeCode", std::string("OPERATION_TIMEOUT")}}));
}

TEST(SafeEntryTest, ExceptionType) {
  auto [named, ok1] = SafeEntry("trace: KeyError: 'x'", nullptr);
  EXPECT_EQ(named.Fields, (Values{{"exceptionType", std::string("KeyError")}}));

  Values stored{{"exceptionType", std::string("KeyError")}};
  auto [kept, ok2] = entryForCode("WORKER_EXCEPTION", &stored);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(kept.Fields.at("exceptionType"), Value(std::string("KeyError")));

  Values bogus{{"exceptionType", std::string("BogusError")}};
  auto [fallback, ok3] = entryForCode("WORKER_EXCEPTION", &bogus);
  EXPECT_EQ(fallback.Fields.at("exceptionType"), Value(std::string("RuntimeError")));

  // A gateway entry never carries an exception type.
  auto [gw, ok4] = SafeEntry("gateway request", bogus);
  EXPECT_TRUE(gw.Fields.empty());
}

TEST(EntryForCodeTest, RebuildsFromTheCodeAlone) {
  auto [gw, ok] = entryForCode("GATEWAY_REQUEST", nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(gw.Level, "info");
  EXPECT_TRUE(gw.Fields.empty());
  EXPECT_FALSE(entryForCode("gateway_request", nullptr).second);
  EXPECT_FALSE(entryForCode("", nullptr).second);

  auto [cluster, ok2] = entryForCode("CLUSTER_OPERATION_FAILED", nullptr);
  EXPECT_EQ(cluster.Message, "A cluster operation failed.");

  for (std::string code : {"DIAGNOSTIC_GAP", "TOOL_CALL_PARSE_FAILED", "WORKER_OUT_OF_MEMORY",
                           "GENERATION_THREAD_FAILED", "RUNTIME_STOP_FAILED", "RUNTIME_STARTED",
                           "RUNTIME_OPERATION_FAILED", "OPERATION_TIMEOUT", "WORKER_EXCEPTION"}) {
    auto [e, found] = entryForCode(code, nullptr);
    EXPECT_TRUE(found) << code;
    EXPECT_EQ(e.Code, code);
  }
}

TEST(EntryEncodingTest, RefusesNumbersWithoutAJSONForm) {
  Entry e{.Level = "error", .Code = "OPERATION_TIMEOUT", .Message = "An operation timed out."};
  e.Fields["temperature"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encode_entry(e));
  e.Fields["temperature"] = JSONNumber{"1e"};
  EXPECT_FALSE(encode_entry(e));
  e.Fields["temperature"] = JSONNumber{"-0.5e+3"};
  EXPECT_EQ(*encode_entry(e),
            R"({"id":"","level":"error","code":"OPERATION_TIMEOUT","message":"An operation timed out.",)"
            R"("fields":{"temperature":-0.5e+3}})");
}

TEST(EntryEncodingTest, DecodesStoredLines) {
  auto e = jsonx::decode<Entry>(
      R"({"id":"","time":"2026-03-01T10:20:30.5Z","level":"info","code":"GATEWAY_REQUEST","message":"x",)"
      R"("requestId":"hlx_req_a","fields":{"status":200,"temperature":0.5,"serviceId":"ollama","big":18446744073709551615,"flag":true,"list":[1]}})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Time, "2026-03-01T10:20:30.5Z");
  // Numbers keep their exact text.
  EXPECT_EQ(e->Fields.at("status"), Value(JSONNumber{"200"}));
  EXPECT_EQ(e->Fields.at("temperature"), Value(JSONNumber{"0.5"}));
  EXPECT_EQ(e->Fields.at("big"), Value(JSONNumber{"18446744073709551615"}));
  EXPECT_EQ(e->Fields.at("list"), Value(OtherValue{}));
  EXPECT_FALSE(jsonx::decode<Entry>(R"({"code":5})"));
  EXPECT_FALSE(jsonx::decode<Entry>(R"({"code":"X"} {})"));
}

}  // namespace
}  // namespace halyx::diagnosticlogs
