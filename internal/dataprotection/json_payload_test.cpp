#include "internal/dataprotection/json_payload.h"

#include <gtest/gtest.h>

namespace halyx::dataprotection {
namespace {

// A processor that finds nothing and keeps the texts it was shown.
class SeeingProcessor : public BatchProcessor {
 public:
  std::vector<std::string> seen;
  errs::Result<RedactionResult> Redact(const ctx::Context& c, std::string_view text) override {
    auto r = RedactBatch(c, {text});
    if (!r) return errs::fail(r.error());
    return (*r)[0];
  }
  errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context&,
                                                         const std::vector<std::string_view>& texts) override {
    std::vector<RedactionResult> out;
    for (auto t : texts) {
      seen.emplace_back(t);
      out.push_back({});
    }
    return out;
  }
};

TEST(ProtectJSON, InspectsEveryTextAndRewritesOnlyStrings) {
  struct Case {
    std::string raw;
    std::string want;  // the encoding; empty when the call fails
    std::vector<std::string> seen;
    const errs::Error* err;
    bool blocked;
  } cases[] = {
      {R"({"b":2e2,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":2e2})", {"a", "<x>", "b", "2e2", "200"}, nullptr, false},
      {R"([1.50,100])", "[1.50,100]", {"1.50", "1.5", "100"}, nullptr, false},
      {R"("card 4111 1111 1111 1111")", "", {}, nullptr, true},
      {R"({"n":1e400})", "", {}, &ErrUnrewritableValue, false},
      {R"(true)", "true", {}, nullptr, false},
      // The innermost list sits at depth 64 with 65 brackets, at 65 with 66.
      {std::string(66, '[') + std::string(66, ']'), "", {}, &ErrRequestTooLarge, false},
      {std::string(65, '[') + std::string(65, ']'), std::string(65, '[') + std::string(65, ']'), {}, nullptr, false},
  };
  for (const auto& c : cases) {
    SeeingProcessor p;
    auto out = ProtectJSON(ctx::background(), &p, Policy{}, c.raw);
    EXPECT_EQ(out.summary.Blocked, c.blocked) << c.raw;
    if (c.err != nullptr) {
      EXPECT_TRUE(errs::is(out.err, *c.err)) << c.raw << ": " << out.err.message();
      EXPECT_TRUE(p.seen.empty()) << c.raw;
      continue;
    }
    if (c.blocked) continue;
    EXPECT_FALSE(out.err) << c.raw << ": " << out.err.message();
    EXPECT_EQ(out.value, c.want) << c.raw;
    EXPECT_EQ(p.seen, c.seen) << c.raw;
  }
  SeeingProcessor p;
  EXPECT_EQ(ProtectJSON(ctx::background(), &p, Policy{}, "{} {}").err.message(), "data protection requires valid JSON");
  EXPECT_TRUE(errs::is(ProtectJSON(ctx::background(), nullptr, Policy{}, "{}").err, ErrUnavailable));
}

TEST(ProtectJSON, TheTextLimitIsCountedWhileWalking) {
  auto strings = [](int n) {
    std::string raw = "[";
    for (int i = 0; i < n; ++i) raw += std::string(i ? "," : "") + "\"t\",\"\"";
    return raw + "]";
  };
  SeeingProcessor p;
  EXPECT_FALSE(ProtectJSON(ctx::background(), &p, Policy{}, strings(1024)).err);
  SeeingProcessor q;
  auto over = ProtectJSON(ctx::background(), &q, Policy{}, strings(1025));
  EXPECT_TRUE(errs::is(over.err, ErrRequestTooLarge));
  EXPECT_TRUE(q.seen.empty());
}

}  // namespace
}  // namespace halyx::dataprotection
