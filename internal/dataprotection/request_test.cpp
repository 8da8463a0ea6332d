#include "internal/dataprotection/request.h"

#include <gtest/gtest.h>

#include <atomic>

namespace halyx::dataprotection {
namespace {

// A processor that finds nothing (or what find says), counting its calls.
class FakeProcessor : public BatchProcessor {
 public:
  std::atomic<int> calls{0};
  std::vector<std::string> seen;
  size_t dropResults = 0;
  std::function<std::vector<Span>(std::string_view)> find;
  std::function<errs::Error(const ctx::Context&)> fail;

  errs::Result<RedactionResult> Redact(const ctx::Context& c, std::string_view text) override {
    auto r = RedactBatch(c, {text});
    if (!r) return errs::fail(r.error());
    return (*r)[0];
  }
  errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context& c,
                                                         const std::vector<std::string_view>& texts) override {
    ++calls;
    if (fail) {
      if (errs::Error e = fail(c)) return errs::fail(e);
    }
    std::vector<RedactionResult> out;
    for (auto t : texts) {
      seen.emplace_back(t);
      out.push_back({find ? find(t) : std::vector<Span>{}, false});
    }
    out.resize(out.size() - std::min(dropResults, out.size()));
    return out;
  }
};

errs::Result<ProtectedRequest> protect(Processor* p, std::string_view endpoint, std::string_view body,
                                       std::string_view path = "", Policy policy = {}) {
  return ProtectRequest(ctx::background(), p, policy, endpoint, path, body);
}

TEST(ProtectRequest, ReencodesSortedCompactWithNumbersAsWritten) {
  FakeProcessor p;
  auto r = protect(&p, "openai.chat_completions", R"({"model":"m","temperature":0.70,"messages":[]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"messages":[],"model":"m","temperature":0.70})");
  EXPECT_TRUE(r->summary.Applied);
  EXPECT_EQ(r->summary.FieldsChecked, 0);
  EXPECT_EQ(p.calls, 0);

  auto escaped = protect(&p, "openai.chat_completions", R"({"b":1,"a":"<x>&","a":"last"} trailing)");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->body, R"({"a":"last","b":1})");
  auto html = protect(&p, "openai.embeddings", R"({"input":"<b>&\u2028"})");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->body, R"({"input":"\u003cb\u003e\u0026\u2028"})");
  auto null = protect(&p, "openai.chat_completions", "null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->body, "null");
  EXPECT_FALSE(protect(&p, "openai.chat_completions", "[1]"));
}

TEST(ProtectRequest, TextAndByteLimits) {
  FakeProcessor p;
  auto inputs = [](size_t n, size_t size) {
    std::string body = R"({"input":[)";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      body += "\"" + std::string(size, 'a') + "\",\"\"";
    }
    return body + "]}";
  };
  EXPECT_TRUE(protect(&p, "openai.embeddings", inputs(1024, 1)));
  auto over = protect(&p, "openai.embeddings", inputs(1025, 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(errs::is(over.error(), ErrRequestTooLarge));
  EXPECT_TRUE(protect(&p, "openai.embeddings", inputs(1024, 4096)));
  std::string exact = R"({"input":")" + std::string(4194304, 'b') + "\"}";
  int before = p.calls;
  EXPECT_TRUE(protect(&p, "openai.embeddings", exact));
  std::string more = R"({"input":")" + std::string(4194305, 'b') + "\"}";
  auto tooMany = protect(&p, "openai.embeddings", more);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(errs::is(tooMany.error(), ErrRequestTooLarge));
  EXPECT_EQ(p.calls, before + 1);  // refused before any processor work
}

TEST(ProtectRequest, OnlyCurrentUserTurnCountsAndBlocks) {
  FakeProcessor p;
  const std::string card = "4111 1111 1111 1111";
  std::string body = R"({"messages":[)"
                     R"({"role":"system","content":"sys )" + card + R"("},)"
                     R"({"role":"user","content":"first )" + card + R"("},)"
                     R"({"role":"assistant","content":"ok","tool_calls":[{"type":"function","function":{"arguments":"arg )" + card + R"("}}]},)"
                     R"({"role":"tool","content":"tool )" + card + R"("},)"
                     R"({"role":"user","content":[{"type":"text","text":"hello"}]}]})";
  auto r = protect(&p, "openai.chat_completions", body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.find(card), std::string::npos);
  EXPECT_FALSE(r->summary.Blocked);
  EXPECT_EQ(r->summary.RedactionCount, 0);
  EXPECT_TRUE(r->summary.Findings.empty());
  EXPECT_TRUE(r->summary.Changed);

  std::string blocking = R"({"messages":[{"role":"user","content":"pay )" + card + R"("}]})";
  auto b = protect(&p, "openai.chat_completions", blocking);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->summary.Blocked);
  EXPECT_EQ(b->summary.RedactionCount, 1);
}

TEST(ProtectRequest, AnthropicDocumentsAndToolResultsAreToolText) {
  FakeProcessor p;
  const std::string card = "4111 1111 1111 1111";
  std::string body = R"({"system":"s","messages":[{"role":"user","content":[)"
                     R"({"type":"tool_result","content":"r )" + card + R"("},)"
                     R"({"type":"document","title":"t","source":{"type":"text","data":"d )" + card + R"("}},)"
                     R"({"type":"text","text":"question"}]}]})";
  auto r = protect(&p, "anthropic.messages", body);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->summary.Blocked);
  EXPECT_EQ(r->summary.FieldsChecked, 5);
  EXPECT_EQ(r->body.find(card), std::string::npos);
}

TEST(ProtectRequest, FieldMapRoutesAndFamilies) {
  FakeProcessor p;
  EXPECT_TRUE(protect(&p, "openai.responses", R"({"input":"x"})", "/responses/compact"));
  auto route = protect(&p, "openai.chat_completions", R"({"messages":[]})", "/responses/compact");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message(), "data protection does not support route /responses/compact");
  auto family = protect(&p, "openai.moderations", "{}");
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().message(), "data protection does not support endpoint openai.moderations");

  auto images = protect(&p, "openai.images", R"({"prompt":"Jane Doe"})");
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->summary.Applied);
  EXPECT_EQ(images->summary.FieldsChecked, 0);
  auto none = protect(nullptr, "openai.images", "{}");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::is(none.error(), ErrUnavailable));

  p.seen.clear();
  ASSERT_TRUE(protect(&p, "openai.embeddings", R"({"input":["a","b",3]})"));
  EXPECT_EQ(p.seen, (std::vector<std::string>{"a", "b"}));
  p.seen.clear();
  ASSERT_TRUE(protect(&p, "openai.embeddings", R"({"input":[[1,2],[3]]})"));
  EXPECT_TRUE(p.seen.empty());
}

TEST(ProtectRequest, ReadOnlyMemberNameCannotBeRewritten) {
  FakeProcessor p;
  auto r = protect(&p, "evaluation.systemone", R"({"state":{"4111 1111 1111 1111":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrUnrewritableValue));
}

TEST(ProtectRequest, ProcessorFailuresMapToErrorValues) {
  FakeProcessor p;
  p.dropResults = 1;
  auto fewer = protect(&p, "openai.embeddings", R"({"input":["a","b"]})");
  ASSERT_FALSE(fewer);
  EXPECT_TRUE(errs::is(fewer.error(), ErrUnavailable));
  p.dropResults = 0;

  p.fail = [](const ctx::Context&) { return errs::join(ErrProcessingFailed, errs::New("boom")); };
  auto failed = protect(&p, "openai.embeddings", R"({"input":"a"})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::is(failed.error(), ErrProcessingFailed));

  p.fail = [](const ctx::Context&) { return errs::New("weird"); };
  auto other = protect(&p, "openai.embeddings", R"({"input":"a"})");
  EXPECT_TRUE(errs::is(other.error(), ErrUnavailable));

  // A caller that gives up while the processor works gets the time-out.
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  p.fail = [cancel](const ctx::Context& pc) {
    cancel();
    return pc.err();
  };
  auto gone = ProtectRequest(c, &p, Policy{}, "openai.embeddings", "", R"({"input":"a"})");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errs::is(gone.error(), ErrProcessingTimeout));
}

TEST(ProtectRequest, ModelSpansAreRedactedInPlace) {
  FakeProcessor p;
  p.find = [](std::string_view t) {
    size_t i = t.find("Jane Doe");
    if (i == std::string_view::npos) return std::vector<Span>{};
    return std::vector<Span>{{"private_person", static_cast<int64_t>(i), static_cast<int64_t>(i + 8), 0.97f}};
  };
  auto r = protect(&p, "openai.responses",
                   R"({"input":[{"role":"user","content":[{"type":"input_text","text":"I am Jane Doe"}]}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"input":[{"content":[{"text":"I am [redacted: name]","type":"input_text"}],"role":"user"}]})");
  EXPECT_EQ(r->summary.Categories, std::vector<std::string>{"name"});
  EXPECT_EQ(r->summary.ProcessorModel, "openai/privacy-filter");
  EXPECT_EQ(r->summary.ProcessorVariant, "q4f16");
  EXPECT_EQ(r->summary.BytesChecked, 13);
}

TEST(ProtectTexts, PreservedJSONMustStayValid) {
  FakeProcessor p;
  // The span covers a closing quote and brace, so the rewrite breaks the document.
  p.find = [](std::string_view t) { return std::vector<Span>{{"name", 8, static_cast<int64_t>(t.size()), 0.9f}}; };
  rawjson::Value slot = rawjson::Value::string(R"({"a":"Jane"})");
  std::vector<protectedText> texts(1);
  texts[0].ref = textReference::slot(&slot);
  texts[0].preserveJSON = true;
  auto [summary, err] = protectTexts(ctx::background(), &p, Policy{}, texts);
  EXPECT_TRUE(errs::is(err, ErrUnrewritableValue));
  EXPECT_EQ(slot.text(), R"({"a":"Jane"})");
  EXPECT_TRUE(summary.Applied);
}

TEST(ProtectRequest, DeepNestingIsRefused) {
  FakeProcessor p;
  std::string deep = R"({"state":)" + std::string(maxProtectedJSONDepth + 1, '[') +
                     std::string(maxProtectedJSONDepth + 1, ']') + "}";
  EXPECT_FALSE(protect(&p, "evaluation.systemone", deep));
}

}  // namespace
}  // namespace halyx::dataprotection
