#include "internal/dataprotection/tool_recording.h"

#include <gtest/gtest.h>

namespace halyx::dataprotection {
namespace {

class NothingFound : public Processor {
 public:
  errs::Result<RedactionResult> Redact(const ctx::Context&, std::string_view) override { return RedactionResult{}; }
};

TEST(SanitizeToolRecording, CleansWhatMustNeverBeKept) {
  struct Case {
    std::string raw;
    std::string want;  // the cleaned JSON, or the error text
    bool ok;
  } cases[] = {
      {R"({"query":"weather","api_key":"sk-1","n":2})",
       R"({"api_key":"[redacted: credentials]","n":2,"query":"weather"})", true},
      {R"({"Authorization":{"deep":"x"}})", R"({"Authorization":"[redacted: credentials]"})", true},
      // A card number is replaced, never blocked.
      {R"({"note":"card 4111 1111 1111 1111"})", R"({"note":"card [redacted: payment]"})", true},
      // Integers a double cannot hold exactly are kept as text.
      {R"({"id":12345678901234567890})", R"({"id":"12345678901234567890"})", true},
      {R"([1.50,"<b>"])", R"([1.50,"\u003cb\u003e"])", true},
      {R"({"n":1e400})", "data protection processing failed", false},
      {"{} {}", "data protection processing failed", false},
      {std::string(34, '[') + std::string(34, ']'), "data protection request exceeds the supported text limit", false},
      {"\"" + std::string(32768, 'a') + "\"", "data protection request exceeds the supported text limit", false},
  };
  NothingFound p;
  for (const auto& c : cases) {
    auto out = SanitizeToolRecording(ctx::background(), &p, Policy{}, c.raw);
    ASSERT_EQ(out.has_value(), c.ok) << c.raw.substr(0, 80) << (out ? "" : ": " + out.error().message());
    if (c.ok) {
      EXPECT_EQ(*out, c.want) << c.raw;
    } else {
      EXPECT_EQ(out.error().message(), c.want);
    }
  }
  EXPECT_TRUE(errs::is(SanitizeToolRecording(ctx::background(), nullptr, Policy{}, "{}").error(), ErrUnavailable));
}

}  // namespace
}  // namespace halyx::dataprotection
