#include "internal/dataprotection/policy.h"

#include <gtest/gtest.h>

#include "internal/dataprotection/detectors.h"

#include <re2/re2.h>

namespace halyx::dataprotection {
namespace {

using domain::DataProtectionFinding;

constexpr textTreatment kCurrent{true, true};
constexpr textTreatment kOther{false, false};

struct Run {
  std::string text;
  Summary summary;
};

Run evaluate(const Policy& policy, std::string_view text, const std::vector<Span>& model = {},
             textTreatment treatment = kCurrent) {
  compiledPolicy c = compile(policy);
  Summary s;
  summaryCollector collector(&s);
  auto out = c.evaluateWithLabel(text, "", model, collector, treatment);
  EXPECT_FALSE(out.err);
  collector.finish();
  return {out.redacted, s};
}

Policy pseudonyms(std::string secret = "k") {
  Policy p;
  p.DataProtectionPolicy.Redaction.Style = "pseudonym";
  p.PseudonymSecret = std::move(secret);
  return p;
}

TEST(Evaluate, TextWithoutCandidatesIsUnchanged) {
  auto r = evaluate(Policy{}, "nothing to see");
  EXPECT_EQ(r.text, "nothing to see");
  EXPECT_EQ(r.summary, Summary{});
}

TEST(Evaluate, DefaultCategoryActions) {
  auto email = evaluate(Policy{}, "mail me at jane@example.com", {{"private_email", 11, 27, 0.9f}});
  EXPECT_EQ(email.text, "mail me at [redacted: email]");
  EXPECT_EQ(email.summary.RedactionCount, 1);

  auto card = evaluate(Policy{}, "card 4111 1111 1111 1111");
  EXPECT_TRUE(card.summary.Blocked);
  EXPECT_EQ(card.summary.BlockedCategories, std::vector<std::string>{"payment"});
  auto cardElsewhere = evaluate(Policy{}, "card 4111 1111 1111 1111", {}, kOther);
  EXPECT_EQ(cardElsewhere.text, "card [redacted: payment]");
  EXPECT_FALSE(cardElsewhere.summary.Blocked);
  EXPECT_TRUE(cardElsewhere.summary.Findings.empty());

  auto time = evaluate(Policy{}, "at noon", {{"time", 3, 7, 0.9f}});
  EXPECT_EQ(time.text, "at noon");
  ASSERT_EQ(time.summary.Findings.size(), 1u);
  EXPECT_EQ(time.summary.Findings[0].Reason, "category_ignored");
}

TEST(Evaluate, MinimumConfidenceIsInclusive) {
  Policy p;
  p.DataProtectionPolicy.MinimumConfidence = 0.5;
  auto low = evaluate(p, "Jane", {{"name", 0, 4, 0.49f}});
  EXPECT_EQ(low.text, "Jane");
  ASSERT_EQ(low.summary.Findings.size(), 1u);
  EXPECT_EQ(low.summary.Findings[0].Reason, "below_confidence");
  EXPECT_EQ(evaluate(p, "Jane", {{"name", 0, 4, 0.5f}}).text, "[redacted: name]");
}

TEST(Evaluate, AllowRuleSilencesBlockingCandidate) {
  Policy p;
  p.DataProtectionPolicy.Rules.push_back({"allow-test-card", "", "literal", "4111 1111 1111 1111", "allow", "", false, true});
  auto r = evaluate(p, "card 4111 1111 1111 1111");
  EXPECT_EQ(r.text, "card 4111 1111 1111 1111");
  EXPECT_FALSE(r.summary.Blocked);
  ASSERT_FALSE(r.summary.Findings.empty());
  EXPECT_EQ(r.summary.Findings[0].Reason, "allowed_by_rule");
  EXPECT_EQ(r.summary.Findings[0].RuleID, "allow-test-card");
}

TEST(Evaluate, CustomRuleWithoutCategoryIsOther) {
  Policy p;
  p.DataProtectionPolicy.Rules.push_back({"r1", "", "glob", "PRJ-*", "redact", "", false, true});
  EXPECT_EQ(evaluate(p, "code prj-77 here").text, "code [redacted: other] here");
}

TEST(Merge, TieBreaks) {
  auto cand = [](int64_t s, int64_t e, std::string source, float conf, std::string action) {
    return candidate{Span{"name", s, e, conf}, std::move(source), "", std::move(action), ""};
  };
  // Same range, same action: the detector wins over the model.
  auto m = mergeCandidates({cand(0, 8, "model", 0.9f, "redact"), cand(0, 8, "detector", 1, "redact")});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].source, "detector");
  // Two model spans: strictly higher confidence wins; a tie keeps the earlier.
  m = mergeCandidates({cand(0, 5, "model", 0.6f, "redact"), cand(2, 9, "model", 0.8f, "redact")});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FLOAT_EQ(m[0].span.Confidence, 0.8f);
  EXPECT_EQ(m[0].span.Start, 0);
  EXPECT_EQ(m[0].span.End, 9);
  m = mergeCandidates({cand(2, 9, "model", 0.7f, "redact"), cand(0, 5, "model", 0.7f, "redact")});
  EXPECT_EQ(m[0].span.End, 9);
  EXPECT_EQ(m[0].span.Start, 0);
  // A block overlapping a redaction blocks over both ranges, whichever came first.
  for (bool blockFirst : {true, false}) {
    std::vector<candidate> items = {cand(0, 5, "detector", 1, "redact"), cand(3, 10, "detector", 1, "block")};
    if (blockFirst) items = {cand(0, 5, "detector", 1, "block"), cand(3, 10, "detector", 1, "redact")};
    m = mergeCandidates(items);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].action, "block");
    EXPECT_EQ(m[0].span.Start, 0);
    EXPECT_EQ(m[0].span.End, 10);
  }
}

TEST(Render, BlanksStayAroundReplacement) {
  auto r = evaluate(Policy{}, "hi  Jane Doe  !", {{"name", 3, 13, 0.9f}});
  EXPECT_EQ(r.text, "hi  [redacted: name]  !");
  EXPECT_EQ(placeholderText("date-of-birth"), "[redacted: date of birth]");
}

TEST(Pseudonyms, SameValueOneTokenFirstWritingKept) {
  std::string text = "Jane  Doe met jane doe";
  auto r = evaluate(pseudonyms(), text, {{"name", 0, 9, 0.9f}, {"name", 14, 22, 0.9f}});
  std::string token = pseudonymToken("k", "name", "jane doe");
  EXPECT_EQ(r.text, token + " met " + token);
  ASSERT_TRUE(r.summary.Pseudonyms);
  EXPECT_EQ(r.summary.Pseudonyms->at(token), "Jane  Doe");
  EXPECT_TRUE(re2::RE2::FullMatch(token, pseudonymTokenPattern()));
  EXPECT_NE(pseudonymToken("k", "username", "jane doe"), token);
}

TEST(Pseudonyms, KeyDecidesStability) {
  // A stored key gives the same token every time; without one the key is
  // this process's own random one, so tokens change with every start.
  EXPECT_EQ(pseudonymToken("stored", "name", "Jane"), pseudonymToken("stored", "name", "jane"));
  EXPECT_EQ(processPseudonymSecret().size(), 32u);
  auto r = evaluate(pseudonyms(""), "Jane", {{"name", 0, 4, 0.9f}});
  EXPECT_EQ(r.text, pseudonymToken(processPseudonymSecret(), "name", "Jane"));
  EXPECT_NE(r.text, pseudonymToken("stored", "name", "Jane"));
}

TEST(Pseudonyms, BlankSpanGetsPlaceholder) {
  EXPECT_EQ(evaluate(pseudonyms(), "a   b", {{"name", 1, 4, 0.9f}}).text, "a   [redacted: name]b");
}

TEST(Pseudonyms, CollidingTokenOfAnotherValueFallsBackToPlaceholder) {
  // Find two different names whose tokens collide under one key.
  std::map<std::string, std::string> byToken;
  std::string first, second;
  for (int i = 0; i < 100000 && second.empty(); ++i) {
    std::string v = "n" + std::to_string(i);
    auto [it, inserted] = byToken.emplace(pseudonymToken("k", "name", v), v);
    if (!inserted) {
      first = it->second;
      second = v;
    }
  }
  ASSERT_FALSE(second.empty());
  std::string text = first + " " + second;
  auto r = evaluate(pseudonyms(), text,
                    {{"name", 0, static_cast<int64_t>(first.size()), 0.9f},
                     {"name", static_cast<int64_t>(first.size() + 1), static_cast<int64_t>(text.size()), 0.9f}});
  EXPECT_EQ(r.text, pseudonymToken("k", "name", first) + " [redacted: name]");
  EXPECT_EQ(r.summary.Pseudonyms->size(), 1u);
}

TEST(Summary, SixtyFifthFindingCountedNotListed) {
  std::string text;
  std::vector<Span> spans;
  for (int i = 0; i < 65; ++i) {
    spans.push_back({"name", static_cast<int64_t>(text.size()), static_cast<int64_t>(text.size() + 4), 0.9f});
    text += "Jane ";
  }
  auto r = evaluate(Policy{}, text, spans);
  EXPECT_EQ(r.summary.Findings.size(), 64u);
  EXPECT_EQ(r.summary.RedactionCount, 65);
  EXPECT_EQ(r.summary.Categories, std::vector<std::string>{"name"});
}

TEST(RecordingCredentials, ActsOnAnyConfidenceAndIgnoresAllowRules) {
  Policy p;
  p.DataProtectionPolicy.MinimumConfidence = 0.9;
  p.DataProtectionPolicy.Rules.push_back({"allow-all", "", "regex", ".+", "allow", "", false, true});
  compiledPolicy c = compile(p);
  c.recordingCredentials = true;
  Summary s;
  summaryCollector collector(&s);
  auto out = c.evaluateWithLabel("token abc", "", {{"password", 6, 9, 0.1f}}, collector, kOther);
  EXPECT_EQ(out.redacted, "token [redacted: credentials]");
}

TEST(RulePatternCache, DroppedWholeAtLimit) {
  bool dropped = false;
  for (size_t i = 0; i <= maxRulePatternCacheEntries && !dropped; ++i) {
    size_t before = rulePatternCacheSize();
    ASSERT_TRUE(cachedRulePattern({"r", "", "literal", "cache-" + std::to_string(i), "redact", "", false, true}));
    size_t after = rulePatternCacheSize();
    ASSERT_LE(after, maxRulePatternCacheEntries);
    if (after < before) {
      EXPECT_EQ(before, maxRulePatternCacheEntries);
      EXPECT_EQ(after, 1u);
      dropped = true;
    }
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace halyx::dataprotection
