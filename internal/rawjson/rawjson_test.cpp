#include "internal/rawjson/rawjson.h"
#include "internal/rawjson/prefix_end.h"

#include <gtest/gtest.h>

#include <string>

namespace halyx::rawjson {
namespace {

std::string error_text(std::string_view text) {
  auto st = validate(text);
  return st ? "" : st.error().message();
}

TEST(Validate, AcceptsOneValue) {
  for (std::string_view text : {"0", "-0", "1.5e+3", "-12.25E-7", "\"\"", "\"a\\u00e9\\n\\\"\"", " true ", "null",
                                "false", "[]", "{}", "[1,[2,{\"a\":[]}],\"x\"]", "\t\r\n{\"a\" : 1 , \"b\":{}}\n",
                                "\"\xff invalid utf-8 is kept\"", "\"\\ud800\""}) {
    EXPECT_TRUE(valid(text)) << text << ": " << error_text(text);
  }
}

TEST(Validate, RefusesWithDecoderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
    size_t offset;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"1 2", "invalid character '2' after top-level value", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {".5", "invalid character '.' looking for beginning of value", 0},
      {"1.", "unexpected end of JSON input", 2},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e", "unexpected end of JSON input", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"-", "unexpected end of JSON input", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"tru", "unexpected end of JSON input", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3},
      {"nul", "unexpected end of JSON input", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"\"abc", "unexpected end of JSON input", 4},
      {"[", "unexpected end of JSON input", 1},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    auto st = validate(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.message) << c.text;
    const auto* se = errs::as<SyntaxError>(st.error());
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->offset, c.offset) << c.text;
  }
}

TEST(Validate, TrimSpaceTakesOnlyJSONWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\r\n{\"a\": 1}\n "), "{\"a\": 1}");
  EXPECT_EQ(trim_space("\v{}\f"), "\v{}\f");
  EXPECT_EQ(trim_space(" \n "), "");
}

TEST(Validate, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(valid(nested(10000)));
  EXPECT_EQ(error_text(nested(10001)), "exceeded max depth");
  EXPECT_TRUE(valid(nested(3), {.max_depth = 3}));
  EXPECT_FALSE(valid("[{\"a\":[1]}]", {.max_depth = 2}));
}

TEST(Tree, KeepsNumberTextsOrderAndDuplicates) {
  auto v = parse(R"( {"z": 1.50, "a": [1E2, -0, 123456789012345678901234567890], "z": "<&>", "m": {"k": null}} )");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[0].key, "z");
  EXPECT_EQ(v->members()[0].value.text(), "1.50");
  EXPECT_EQ(v->find("z")->text(), "<&>");  // the last duplicate, as decoders keep it
  EXPECT_EQ(write(*v), R"({"z":1.50,"a":[1E2,-0,123456789012345678901234567890],"z":"\u003c\u0026\u003e","m":{"k":null}})");
  EXPECT_EQ(write(*v, {.escape_html = false, .sort_keys = true}),
            R"({"a":[1E2,-0,123456789012345678901234567890],"m":{"k":null},"z":1.50,"z":"<&>"})");
}

TEST(Tree, EditsAndComparisons) {
  auto v = *parse(R"({"a":1,"b":2,"a":3})");
  v.set("a", Value::string("x"));
  EXPECT_EQ(write(v), R"({"a":"x","b":2,"a":"x"})");
  v.set("c", *Value::number("2.0"));
  EXPECT_EQ(v.erase("a"), 2u);
  EXPECT_EQ(write(v), R"({"b":2,"c":2.0})");
  EXPECT_FALSE(Value::number("01"));
  EXPECT_FALSE(Value::number(" 1"));
  EXPECT_EQ(*parse("[1,{\"a\":true}]"), *parse(" [1, {\"a\": true}] "));
  EXPECT_FALSE(*parse("[1.0]") == *parse("[1]"));

  // Moving a child over its own ancestor keeps the child.
  auto tree = *parse(R"({"inner":{"keep":[1,2]}})");
  tree = std::move(*tree.find("inner"));
  EXPECT_EQ(write(tree), R"({"keep":[1,2]})");
}

TEST(Tree, NumbersAsDoublesAndIntegers) {
  struct Case {
    std::string_view text;
    std::optional<double> d;
    std::optional<int64_t> i;
  };
  const Case cases[] = {
      {"1", 1.0, 1},
      {"-0", -0.0, 0},
      {"1.5", 1.5, std::nullopt},
      {"1e2", 100.0, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"1e400", std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt},
      {"1e-400", 0.0, std::nullopt},
      {"0.000000000000000000000000000000000000000000000000000000000001e-300", 0.0, std::nullopt},
      {"1.7976931348623158e308", 1.7976931348623157e308, std::nullopt},
      {"1.7976931348623159e308", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = *Value::number(c.text);
    EXPECT_EQ(v.to_double(), c.d) << c.text;
    EXPECT_EQ(v.to_int64(), c.i) << c.text;
  }
}

TEST(Tree, DeepTreesDoNotExhaustTheStack) {
  std::string text = std::string(10000, '[') + "{\"a\":1}" + std::string(10000, ']');
  Options opts{.max_depth = 10001};
  auto v = parse(text, opts);
  ASSERT_TRUE(v) << v.error().message();
  Value copy = *v;
  EXPECT_TRUE(copy == *v);
  EXPECT_EQ(write(copy), text);
  Value moved = std::move(copy);
  moved = Value::null();
}

TEST(Tokens, DecodeString) {
  struct Case {
    std::string_view token;
    std::string_view text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},             // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},               // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},     // high surrogate then a plain escape
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},              // invalid UTF-8 byte
  };
  for (const auto& c : cases) {
    auto s = decode_string(c.token);
    ASSERT_TRUE(s) << c.token << ": " << s.error().message();
    EXPECT_EQ(*s, c.text) << c.token;
  }
  for (std::string_view bad : {"", "plain", "\"open", "\"a\" ", "\"a\"\"b\"", "1"}) EXPECT_FALSE(decode_string(bad)) << bad;
}

TEST(Compact, KeepsTokenBytes) {
  auto c = compact(" { \"a\" : [ 1.0 , 2E+3 ] ,\n \"s\" : \"x y\\u0041 <b>\" } ");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"({"a":[1.0,2E+3],"s":"x y\u0041 <b>"})");
  auto html = compact("[\"<a&b>\xE2\x80\xA8\", \"\\\"<\"]", {.escape_html = true});
  ASSERT_TRUE(html);
  EXPECT_EQ(*html, R"(["\u003ca\u0026b\u003e\u2028","\"\u003c"])");
  EXPECT_FALSE(compact("[1,]"));
}

TEST(Members, FindSetRemove) {
  const std::string body = "{ \"model\" : \"m1\",\n  \"messages\": [ {\"model\": 1} ],\t\"n\":1.0 }";
  auto found = find_member(body, "model");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->value.of(body), "\"m1\"");
  EXPECT_EQ((*found)->key_token.of(body), "\"model\"");
  auto missing = find_member(body, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto set = set_member(body, "model", "\"m2\"");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "{ \"model\" : \"m2\",\n  \"messages\": [ {\"model\": 1} ],\t\"n\":1.0 }");
  auto added = set_member(body, "stream", "true");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "{ \"model\" : \"m1\",\n  \"messages\": [ {\"model\": 1} ],\t\"n\":1.0,\"stream\":true }");
  EXPECT_EQ(*set_member(" {  } ", "a", "[1]"), " {\"a\":[1]  } ");
  EXPECT_FALSE(set_member(body, "model", "01"));
  EXPECT_FALSE(set_member("[1]", "model", "1"));
  EXPECT_FALSE(set_member("{\"a\":1} x", "model", "1"));

  EXPECT_EQ(*remove_member(body, "model"), "{ \"messages\": [ {\"model\": 1} ],\t\"n\":1.0 }");
  EXPECT_EQ(*remove_member(body, "n"), "{ \"model\" : \"m1\",\n  \"messages\": [ {\"model\": 1} ] }");
  EXPECT_EQ(*remove_member(body, "absent"), body);
  EXPECT_EQ(*remove_member("{\"a\":1}", "a"), "{}");
  EXPECT_EQ(*remove_member("{\"a\":1,\"b\":2,\"a\":3}", "a"), "{\"b\":2}");
  EXPECT_EQ(*remove_member("{\"b\":0,\"a\":1,\"a\":3}", "a"), "{\"b\":0}");
}

TEST(Members, DuplicatesAndEscapedKeys) {
  // A key spelled with escapes is the same key; every duplicate is replaced so
  // no reader sees the old value.
  const std::string body = R"({"mod\u0065l":"a","x":0,"model":"b"})";
  auto found = find_member(body, "model");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->value.of(body), "\"b\"");
  EXPECT_EQ(*set_member(body, "model", "\"c\""), R"({"mod\u0065l":"c","x":0,"model":"c"})");
  auto members = object_members(body);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "model");
}

TEST(Members, SplitInPlaceKeepsTheLastOfEqualKeys) {
  auto buffer = std::make_shared<const std::string>(R"({"mod\u0065l":"a", "x" : [1, 2] ,"model":"b"})");
  auto split = split_members(buffer, *buffer);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ(split->at("model"), "\"b\"");
  EXPECT_EQ(split->at("x"), "[1, 2]");
  EXPECT_EQ(split->at("x").data(), buffer->data() + buffer->find('['));  // a view, not a copy
  // A member set afterwards has a text of its own; copies share it.
  TopLevelMembers copy = *split;
  copy["x"] = std::string("true");
  TopLevelMembers again = copy;
  copy.clear();
  EXPECT_EQ(again.at("x"), "true");
  EXPECT_EQ(split->at("x"), "[1, 2]");
  for (std::string_view bad : {"[1]", R"({"a":})", ""}) {
    auto text = std::make_shared<const std::string>(bad);
    EXPECT_FALSE(split_members(text, *text)) << bad;
  }
}

TEST(ParsePrefix, StopsAfterFirstValue) {
  auto p = parse_prefix(" {\"messages\": [1.50]} trailing {");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(write(p->value), "{\"messages\":[1.50]}");
  EXPECT_EQ(p->end, 21u);
  EXPECT_EQ(*prefix_end(" {\"messages\": [1.50]} trailing {"), 21u);
  EXPECT_FALSE(prefix_end("{\"a\":"));
  EXPECT_FALSE(parse_prefix("{\"a\":"));
  EXPECT_FALSE(parse_prefix("  "));
}

TEST(Tree, CollapseKeepsTheLastOfRepeatedMembersAtEveryDepth) {
  auto v = parse(R"({"a":1,"b":[{"x":1,"x":2}],"a":3})");
  ASSERT_TRUE(v);
  collapse_duplicate_members(*v);
  EXPECT_EQ(write(*v), R"({"b":[{"x":2}],"a":3})");
}

}  // namespace
}  // namespace halyx::rawjson
