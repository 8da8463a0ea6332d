#include "internal/domain/data_protection.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <functional>
#include <limits>

namespace halyx::domain {
namespace {

DataProtectionRule rule(std::string id, std::string kind, std::string pattern, std::string effect = "redact",
                        std::string category = "") {
  DataProtectionRule r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.Pattern = std::move(pattern);
  r.Effect = std::move(effect);
  r.Category = std::move(category);
  r.Enabled = true;
  return r;
}

// Field and message of a failed validation.
std::pair<std::string, std::string> failure(const errs::Status& st) {
  if (st) return {"", ""};
  const auto* e = errs::as<DataProtectionPolicyError>(st.error());
  if (!e) return {"<untyped>", st.error().message()};
  EXPECT_EQ(st.error().message(), e->Field + ": " + e->Message);
  return {e->Field, e->Message};
}

TEST(DataProtectionPolicy, DefaultsAndNormalizing) {
  auto d = DefaultDataProtectionPolicy();
  EXPECT_EQ(d.Object, "quav.halyx.data_protection_policy");
  EXPECT_EQ(d.Categories.size(), 18u);
  EXPECT_EQ(d.Categories["payment"], "block");
  EXPECT_EQ(d.Categories["organization"], "ignore");
  EXPECT_EQ(d.Categories["date-of-birth"], "redact");
  EXPECT_EQ(d.MinimumConfidence, 0.5);
  EXPECT_EQ(jsonx::encode(d),
            R"({"object":"quav.halyx.data_protection_policy","categories":{"address":"redact","age":"ignore",)"
            R"("credentials":"block","date-of-birth":"redact","email":"redact","government-id":"block",)"
            R"("health":"redact","ip":"redact","name":"redact","organization":"ignore","other":"redact",)"
            R"("payment":"block","phone":"redact","place":"ignore","time":"ignore","username":"redact",)"
            R"("vehicle":"redact","web":"ignore"},"minimumConfidence":0.5,"rules":[],)"
            R"("redaction":{"style":"placeholder","restoreInResponses":false}})");
  EXPECT_TRUE(d.Validate());

  auto empty = DataProtectionPolicy{}.Normalized();
  auto expected = d;
  expected.MinimumConfidence = 0;
  EXPECT_EQ(empty, expected);

  DataProtectionPolicy p;
  p.Object = "something else";
  p.Categories = {{"email", "block"}, {"shoe", "block"}, {"phone", "hide"}};
  auto n = p.Normalized();
  EXPECT_EQ(n.Object, "quav.halyx.data_protection_policy");
  EXPECT_EQ(n.Categories["email"], "block");
  EXPECT_EQ(n.Categories["phone"], "redact");
  EXPECT_EQ(n.Categories.count("shoe"), 0u);
  EXPECT_EQ(p.Categories.size(), 3u);  // the input is left alone

  struct Conf {
    double in, normalized;
    bool valid;
  };
  const Conf confs[] = {{1.5, 1, false},         {-0.2, 0, false}, {1.0000000005, 1, true},
                        {-0.0000000005, 0, true}, {0.7, 0.7, true}, {std::nan(""), 0, false},
                        {std::numeric_limits<double>::infinity(), 1, false}};
  for (const auto& c : confs) {
    DataProtectionPolicy q = DefaultDataProtectionPolicy();
    q.MinimumConfidence = c.in;
    EXPECT_EQ(q.Normalized().MinimumConfidence, c.normalized) << c.in;
    EXPECT_EQ(q.Validate().has_value(), c.valid) << c.in;
  }

  struct Style {
    std::string style;
    bool restore;
    std::string want_style;
    bool want_restore;
  };
  const Style styles[] = {{"", false, "placeholder", false},
                          {"placeholder", true, "placeholder", false},
                          {"pseudonym", true, "pseudonym", true},
                          {"Pseudonym", true, "placeholder", false}};
  for (const auto& s : styles) {
    DataProtectionPolicy q;
    q.Redaction = {s.style, s.restore};
    auto r = q.Normalized().Redaction;
    EXPECT_EQ(r.Style, s.want_style) << s.style;
    EXPECT_EQ(r.RestoreInResponses, s.want_restore) << s.style;
  }
}

TEST(DataProtectionPolicy, ValidateMessages) {
  auto base = [] {
    auto p = DefaultDataProtectionPolicy();
    p.Rules = {rule("first", "literal", "secret")};
    return p;
  };
  struct Case {
    std::string name;
    std::function<void(DataProtectionPolicy&)> edit;
    std::string field;
    std::string message;
  };
  const std::string id_message = "id must be 1\u201364 letters, digits, dots, underscores, or dashes.";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "", ""},
      {"unknown category", [](auto& p) { p.Categories["sh\"oe"] = "block"; }, "categories",
       R"("sh\"oe" is not a data protection category.)"},
      {"bad action", [](auto& p) { p.Categories["email"] = "hide"; }, "categories.email",
       "action must be ignore, redact, or block."},
      {"confidence", [](auto& p) { p.MinimumConfidence = 1.5; }, "minimumConfidence",
       "minimumConfidence must be between 0 and 1."},
      {"too many rules",
       [](auto& p) {
         p.Rules.clear();
         for (int i = 0; i < 201; ++i) p.Rules.push_back(rule("", "bogus", ""));
       },
       "rules", "at most 200 rules are supported."},
      {"empty id", [](auto& p) { p.Rules[0].ID = ""; }, "rules[0].id", id_message},
      {"id starts with dash", [](auto& p) { p.Rules[0].ID = "-a"; }, "rules[0].id", id_message},
      {"id too long", [](auto& p) { p.Rules[0].ID = std::string(65, 'a'); }, "rules[0].id", id_message},
      {"id with newline", [](auto& p) { p.Rules[0].ID = "a\n"; }, "rules[0].id", id_message},
      {"duplicate id", [](auto& p) { p.Rules.push_back(rule("first", "literal", "x")); }, "rules[1].id",
       "id must be unique."},
      {"long name", [](auto& p) { p.Rules[0].Name = std::string(81, 'n'); }, "rules[0].name",
       "name must be at most 80 bytes."},
      {"kind", [](auto& p) { p.Rules[0].Kind = "Regex"; }, "rules[0].kind", "kind must be literal, glob, or regex."},
      {"effect", [](auto& p) { p.Rules[0].Effect = "hide"; }, "rules[0].effect",
       "effect must be allow, redact, or block."},
      {"category", [](auto& p) { p.Rules[0].Category = "Email"; }, "rules[0].category",
       R"("Email" is not a data protection category.)"},
      {"blank pattern", [](auto& p) { p.Rules[0].Pattern = " \t\u00a0"; }, "rules[0].pattern", "pattern is required."},
      {"long pattern", [](auto& p) { p.Rules[0].Pattern = std::string(513, 'x'); }, "rules[0].pattern",
       "pattern must be at most 512 bytes."},
      {"bad regex",
       [](auto& p) {
         p.Rules[0].Kind = "regex";
         p.Rules[0].Pattern = "(abc";
         p.Rules[0].Enabled = false;  // disabled rules are checked too
       },
       "rules[0].pattern", "pattern is not a valid regex pattern."},
      {"backreference", [](auto& p) { p.Rules[0] = rule("r", "regex", R"((a)\1)"); }, "rules[0].pattern",
       "pattern is not a valid regex pattern."},
      {"style", [](auto& p) { p.Redaction.Style = ""; }, "redaction.style", "style must be placeholder or pseudonym."},
      {"restore", [](auto& p) { p.Redaction.RestoreInResponses = true; }, "redaction.restoreInResponses",
       "restoreInResponses requires the pseudonym style."},
  };
  for (const auto& c : cases) {
    auto p = base();
    c.edit(p);
    auto [field, message] = failure(p.Validate());
    EXPECT_EQ(field, c.field) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(DataProtectionPolicyOverride, ValidateWithPrefix) {
  EXPECT_TRUE(ValidateDataProtectionPolicyOverride(nullptr, "dataProtection.policy"));
  DataProtectionPolicyOverride o;
  EXPECT_TRUE(o.IsZero());
  EXPECT_TRUE(IsZeroDataProtectionPolicyOverride(nullptr));
  EXPECT_TRUE(o.Validate("p"));  // absent parts are not checked

  struct Case {
    std::function<void(DataProtectionPolicyOverride&)> edit;
    std::string field;
  };
  const Case cases[] = {
      {[](auto& o) { o.Categories["x"] = "block"; }, "p.categories"},
      {[](auto& o) { o.Categories["web"] = "x"; }, "p.categories.web"},
      {[](auto& o) { o.MinimumConfidence = -1; }, "p.minimumConfidence"},
      {[](auto& o) { o.Rules = {rule("a", "literal", "x"), rule("a", "literal", "y")}; }, "p.rules[1].id"},
      {[](auto& o) { o.Redaction = DataProtectionRedaction{"", false}; }, "p.redaction.style"},
      {[](auto& o) { o.Redaction = DataProtectionRedaction{"placeholder", true}; }, "p.redaction.restoreInResponses"},
  };
  for (const auto& c : cases) {
    DataProtectionPolicyOverride x;
    c.edit(x);
    EXPECT_FALSE(x.IsZero());
    EXPECT_EQ(failure(x.Validate("p")).first, c.field);
  }
}

TEST(DataProtectionPolicy, ApplyOverride) {
  auto policy = DefaultDataProtectionPolicy();
  auto card = rule("card", "regex", R"(\d{16})", "redact", "payment");
  card.Name = "Card";
  auto other = rule("other", "literal", "project-x", "block");
  policy.Rules = {card, other};

  EXPECT_EQ(policy.Apply(nullptr), policy.Normalized());
  EXPECT_EQ(policy.Apply(std::optional<DataProtectionPolicyOverride>{}), policy.Normalized());

  // An allow rule counts under no category, so it does not replace the payment rule.
  DataProtectionPolicyOverride allow;
  auto allow_card = rule("allow-card", "regex", R"(\d{16})", "allow");
  allow_card.Name = "Card";
  allow.Rules = {allow_card};
  auto applied = policy.Apply(&allow);
  ASSERT_EQ(applied.Rules.size(), 3u);
  EXPECT_EQ(applied.Rules[0].ID, "allow-card");
  EXPECT_EQ(applied.Rules[1].ID, "card");
  EXPECT_EQ(applied.Rules[2].ID, "other");

  // Empty category with "block" and "other" with "redact" are the same match.
  DataProtectionPolicyOverride replace;
  replace.Rules = {rule("mine", "literal", "project-x", "redact", "other")};
  applied = policy.Apply(&replace);
  ASSERT_EQ(applied.Rules.size(), 2u);
  EXPECT_EQ(applied.Rules[0].ID, "mine");
  EXPECT_EQ(applied.Rules[1].ID, "card");

  // A disabled override rule stays in the list but removes nothing.
  replace.Rules[0].Enabled = false;
  applied = policy.Apply(&replace);
  ASSERT_EQ(applied.Rules.size(), 3u);
  EXPECT_EQ(applied.Rules[0].ID, "mine");

  // Case handling and kind are part of the match.
  auto differs = rule("c2", "literal", "project-x", "block");
  differs.CaseSensitive = true;
  replace.Rules = {differs};
  EXPECT_EQ(policy.Apply(&replace).Rules.size(), 3u);

  DataProtectionPolicyOverride o;
  o.Categories = {{"email", "ignore"}, {"payment", "bogus"}, {"shoe", "block"}};
  o.MinimumConfidence = 7;
  o.Redaction = DataProtectionRedaction{"pseudonym", true};
  applied = policy.Apply(&o);
  EXPECT_EQ(applied.Categories["email"], "ignore");
  EXPECT_EQ(applied.Categories["payment"], "block");
  EXPECT_EQ(applied.Categories.count("shoe"), 0u);
  EXPECT_EQ(applied.MinimumConfidence, 1);
  EXPECT_EQ(applied.Rules.size(), 2u);
  EXPECT_EQ(applied.Redaction, (DataProtectionRedaction{"pseudonym", true}));

  o.Redaction = DataProtectionRedaction{"bogus", true};
  EXPECT_EQ(policy.Apply(&o).Redaction, (DataProtectionRedaction{"placeholder", false}));
  o.Redaction = DataProtectionRedaction{"placeholder", true};
  auto pseudo = policy;
  pseudo.Redaction = {"pseudonym", true};
  EXPECT_EQ(pseudo.Apply(&o).Redaction, (DataProtectionRedaction{"placeholder", false}));
}

TEST(DataProtectionPolicyOverride, JSONAndClone) {
  DataProtectionPolicyOverride o;
  EXPECT_EQ(jsonx::encode(o), "{}");
  o.MinimumConfidence = 0;
  o.Rules = {rule("a", "glob", "sk-*")};
  EXPECT_EQ(jsonx::encode(o),
            R"({"minimumConfidence":0,"rules":[{"id":"a","kind":"glob","pattern":"sk-*","effect":"redact","enabled":true}]})");
  auto back = jsonx::decode<DataProtectionPolicyOverride>(jsonx::encode(o), {.refuse_unknown = true});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);

  std::optional<DataProtectionPolicyOverride> src = o;
  auto copy = CloneDataProtectionPolicyOverride(src);
  ASSERT_TRUE(copy);
  src->Rules[0].Pattern = "changed";
  EXPECT_EQ(copy->Rules[0].Pattern, "sk-*");
  EXPECT_FALSE(CloneDataProtectionPolicyOverride(std::nullopt));
}

TEST(CompileDataProtectionRule, Kinds) {
  struct Case {
    DataProtectionRule rule;
    std::string expression;
    std::vector<std::pair<std::string, std::string>> matches;  // text, first match ("" = none)
  };
  auto cs = [](DataProtectionRule r) {
    r.CaseSensitive = true;
    return r;
  };
  const Case cases[] = {
      {rule("g", "glob", "sk-*"), R"((?i:sk-\S*))", {{"key SK-abc here", "SK-abc"}, {"sk- x", "sk-"}, {"s k-", ""}}},
      {rule("g", "glob", "a?c"), R"((?i:a\Sc))", {{"abc", "abc"}, {"a c", ""}, {"a\tc", ""}, {"aéc", "aéc"}}},
      {rule("g", "glob", "x.y*"), R"((?i:x\.y\S*))", {{"x.yz", "x.yz"}, {"xzyz", ""}}},
      {rule("l", "literal", "a.b"), R"((?i:a\.b))", {{"a.b", "a.b"}, {"A.B", "A.B"}, {"axb", ""}}},
      {cs(rule("l", "literal", "a.b")), R"(a\.b)", {{"A.B", ""}, {"xa.bx", "a.b"}}},
      {rule("l", "literal", "(1+1)*[2]{3}|^$"), R"((?i:\(1\+1\)\*\[2\]\{3\}\|\^\$))",
       {{"= (1+1)*[2]{3}|^$ =", "(1+1)*[2]{3}|^$"}}},
      {rule("r", "regex", R"(\d{4}-\d{4})"), R"((?i:\d{4}-\d{4}))", {{"card 1234-5678 ok", "1234-5678"}}},
      {rule("r", "regex", "a|ab"), "(?i:a|ab)", {{"ab", "a"}}},  // leftmost-first, not longest
      {cs(rule("r", "regex", "Straße")), "Straße", {{"die Straße", "Straße"}}},
  };
  for (const auto& c : cases) {
    auto re = CompileDataProtectionRule(c.rule);
    ASSERT_TRUE(re) << c.rule.Pattern << ": " << re.error().message();
    EXPECT_EQ((*re)->pattern(), c.expression);
    for (const auto& [text, want] : c.matches) {
      re2::StringPiece m;
      bool found = (*re)->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1);
      EXPECT_EQ(found ? std::string(m) : "", want) << c.rule.Pattern << " in " << text;
    }
  }

  auto bad = CompileDataProtectionRule(rule("r", "regex", "(abc"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
  auto kind = CompileDataProtectionRule(rule("r", "wildcard", "x"));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "unsupported rule kind");
}

}  // namespace
}  // namespace halyx::domain

namespace halyx::domain {
namespace {

TEST(DataProtectionRecords, FindingAndStatusLeaveOutEmptyMembers) {
  DataProtectionFinding f{"email", "model", "", 0.5f, "redact", ""};
  EXPECT_EQ(jsonx::encode(f), R"({"category":"email","source":"model","confidence":0.5,"action":"redact"})");
  DataProtectionStatus s{std::string(DataProtectionStatusObject), "missing", 0, 0, 10, "m", "v", "r", ""};
  EXPECT_EQ(jsonx::encode(s),
            R"({"object":"quav.halyx.data_protection_status","state":"missing","progress":0,"totalBytes":10,)"
            R"("modelId":"m","variant":"v","revision":"r"})");
}

}  // namespace
}  // namespace halyx::domain
