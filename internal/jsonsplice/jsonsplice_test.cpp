#include "internal/jsonsplice/jsonsplice.h"

#include <gtest/gtest.h>

namespace halyx::jsonsplice {
namespace {

TEST(SetField, AddsOrReplacesWithoutTouchingOtherBytes) {
  struct Case {
    std::string_view in, key, value, want;
  } cases[] = {
      {R"({})", "model", R"("x")", R"({"model":"x"})"},
      {R"({ })", "model", R"("x")", R"({ "model":"x"})"},
      {R"({"a":1})", "model", R"("x")", R"({"a":1,"model":"x"})"},
      {R"({"a":1 })", "model", R"("x")", R"({"a":1 ,"model":"x"})"},
      {R"({"model" : "old" , "b":2})", "model", R"("new")", R"({"model" : "new" , "b":2})"},
      // The first of repeated keys is the one replaced.
      {R"({"model":"a","model":"b"})", "model", R"("x")", R"({"model":"x","model":"b"})"},
      // An escaped slash names the plain key; a \u escape names none.
      {R"({"a\/b":1})", "a/b", "2", R"({"a\/b":2})"},
      {R"({"mod\u0065l":1})", "model", "2", R"({"mod\u0065l":1,"model":2})"},
      // Leading white space is kept; a brace inside a string does not end the value.
      {" \n{\"a\":[1,{\"b\":\"}\"}]}", "a", "0", " \n{\"a\":0}"},
  };
  for (const auto& c : cases) {
    auto out = SetField(c.in, c.key, c.value);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

TEST(SetField, RefusesTextThatIsNoObject) {
  for (std::string_view in : {"", "[1]", R"("s")", "12", R"({"a":1)", R"({"a":"x)", R"({"a" 1})", R"({a:1})"}) {
    auto out = SetField(in, "model", "1");
    ASSERT_FALSE(out) << in;
    EXPECT_TRUE(errs::is(out.error(), ErrMalformed)) << in;
    EXPECT_EQ(out.error().message(), "jsonsplice: malformed JSON");
  }
}

TEST(Field, ScansStringsEscapesAndLooseCommas) {
  auto value_of = [](std::string_view in, std::string_view key) -> std::optional<std::string> {
    auto f = Field(in, key);
    if (!f) return std::nullopt;
    return f->found ? std::string(f->value(in)) : std::string("<absent>");
  };
  // Escaped quotes neither end the string nor let its brace end the object.
  EXPECT_EQ(value_of(R"({"a":"\"}\"","b":1})", "b"), "1");
  // Two backslashes before a quote end the string there.
  EXPECT_EQ(value_of(R"({"a":"x\\","b":true})", "b"), "true");
  EXPECT_EQ(value_of(R"({"a":1,,"b":2,})", "b"), "2");
  EXPECT_EQ(value_of(R"({"a":})", "a"), "");
  // Nested members are not searched.
  EXPECT_EQ(value_of(R"({"a":{"model":1}})", "model"), "<absent>");
  EXPECT_EQ(value_of(R"({"model":"a","model":"b"})", "model"), R"("a")");
  // A later member that does not scan spoils an earlier match.
  EXPECT_EQ(value_of(R"({"model":1,"b" 2})", "model"), std::nullopt);
  EXPECT_EQ(value_of(R"({"a":1)", "a"), std::nullopt);
  EXPECT_EQ(value_of(R"([{"a":1}])", "a"), std::nullopt);

  auto f = Field(R"(  {"k" : [1, 2]})", "k");
  ASSERT_TRUE(f && f->found);
  EXPECT_EQ(f->keyStart, 3u);
  EXPECT_EQ(f->valueStart, 9u);
  EXPECT_EQ(f->valueEnd, 15u);
}

TEST(SetFieldForObject, SplicesOnlyWhenTheDecoderSeesTheSameMembers) {
  struct Case {
    std::string_view in;
    size_t expected;
    bool applied;
    std::string_view want;
  } cases[] = {
      {R"({"model":"a","b":1})", 2, true, R"({"model":"x","b":1})"},
      {R"({"b":1})", 1, true, R"({"b":1,"model":"x"})"},
      {R"({ })", 0, true, R"({ "model":"x"})"},
      // Trailing bytes after the object stay after the inserted member's brace.
      {R"({"b":1} )", 1, true, R"({"b":1,"model":"x"} )"},
      // A repeated key makes the raw count larger than the decoded one.
      {R"({"model":"a","model":"b"})", 1, false, ""},
      // With the counts agreeing, the last occurrence is the one replaced.
      {R"({"model":"a","model":"b"})", 2, true, R"({"model":"a","model":"x"})"},
      // Any backslash in a key stops the splice, even a harmless one.
      {R"({"a\/b":1})", 1, false, ""},
      {R"({"a":1,"\u006dodel":2})", 2, false, ""},
  };
  for (const auto& c : cases) {
    auto out = SetFieldForObject(c.in, "model", R"("x")", c.expected);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(out->applied, c.applied) << c.in;
    EXPECT_EQ(out->text, c.want) << c.in;
  }
  // A member that already holds the value is left as it is, without a copy.
  for (std::string_view in : {R"({"model":"x","b":1})", R"({"b":1, "model" : "x" })"}) {
    auto out = SetFieldForObject(in, "model", R"("x")", 2);
    ASSERT_TRUE(out) << in;
    EXPECT_TRUE(out->applied && out->unchanged) << in;
    EXPECT_EQ(out->text, "") << in;
  }
  auto spaced = SetFieldForObject(R"({"model": "x" })", "model", R"("y")", 1);
  ASSERT_TRUE(spaced);
  EXPECT_FALSE(spaced->unchanged);
  for (std::string_view in : {"[1]", "", R"({"a":1)", R"({1:2})", R"({"a" 1})"}) {
    auto out = SetFieldForObject(in, "model", "1", 0);
    ASSERT_FALSE(out) << in;
    EXPECT_TRUE(errs::is(out.error(), ErrMalformed));
  }
}

TEST(Elements, SpansOfTopLevelElements) {
  std::string_view in = R"([1, "a,b", {"x":[2]}])";
  auto spans = Elements(in);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0].of(in), "1");
  EXPECT_EQ((*spans)[1].of(in), R"("a,b")");
  EXPECT_EQ((*spans)[2].of(in), R"({"x":[2]})");
  auto empty = Elements(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(Elements("[1,2"));
  EXPECT_FALSE(Elements(R"({"a":1})"));
  EXPECT_FALSE(Elements(R"(["unterminated])"));
}

TEST(SkipValue, NeverReadsPastTheText) {
  // Every prefix of a nested document either scans or fails; none overruns.
  std::string doc = R"({"a":[1,{"b":"c\"}"}],"d":"e\\"})";
  for (size_t n = 0; n <= doc.size(); ++n) {
    std::string_view prefix(doc.data(), n);
    for (size_t start = 0; start <= n; ++start) {
      auto end = SkipValue(prefix, start);
      if (end) EXPECT_LE(*end, n);
    }
    (void)Field(prefix, "d");
    (void)Elements(prefix);
  }
  EXPECT_EQ(SkipValue(doc, 0), doc.size());
  EXPECT_FALSE(SkipValue("  ", 0));
  EXPECT_EQ(SkipValue("nul]", 0), 3u);
}

}  // namespace
}  // namespace halyx::jsonsplice
