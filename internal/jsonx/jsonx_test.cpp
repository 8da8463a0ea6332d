#include "internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

namespace halyx::jsonx {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &Inner::Name), field("count", &Inner::Count, omitempty));
  }
};

struct Outer {
  std::string ID;
  bool Enabled = false;
  double Weight = 0;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Maybe;
  std::map<std::string, int> Counts;
  std::optional<Inner> Child;
  json::value Metadata;
  timex::Time CreatedAt;
  std::optional<timex::Time> DeletedAt;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &Outer::ID), field("enabled", &Outer::Enabled, omitempty),
                           field("weight", &Outer::Weight), field("tags", &Outer::Tags),
                           field("maybe", &Outer::Maybe), field("counts", &Outer::Counts, omitempty),
                           field("child", &Outer::Child, omitempty), field("metadata", &Outer::Metadata),
                           field("createdAt", &Outer::CreatedAt), field("deletedAt", &Outer::DeletedAt, omitempty));
  }
};

TEST(Encode, FieldOrderOmitEmptyAndNullVersusEmpty) {
  Outer o;
  o.ID = "a<b>&c";
  o.Weight = 1.0;
  o.CreatedAt = timex::Time::from_unix(1772360430, 500'000'000);
  EXPECT_EQ(encode(o),
            R"({"id":"a\u003cb\u003e\u0026c","weight":1,"tags":[],"maybe":null,"metadata":null,"createdAt":"2026-03-01T10:20:30.5Z"})");
  o.Enabled = true;
  o.Maybe = std::vector<std::string>{};
  o.Counts = {{"b", 2}, {"a", 1}};
  o.Child = Inner{"x", 0};
  o.Metadata = json::object{{"z", 1}, {"a", json::array{1.5, 2.0}}, {"m", "\xE2\x80\xA8"}};
  EXPECT_EQ(encode(o),
            R"({"id":"a\u003cb\u003e\u0026c","enabled":true,"weight":1,"tags":[],"maybe":[],"counts":{"a":1,"b":2},)"
            R"("child":{"name":"x"},"metadata":{"a":[1.5,2],"m":"\u2028","z":1},"createdAt":"2026-03-01T10:20:30.5Z"})");
}

TEST(Encode, NumbersAndStrings) {
  struct Case { double in; std::string_view want; };
  const Case cases[] = {{1.0, "1"}, {-0.0, "0"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                        {1e-7, "1e-07"}, {1e-6, "0.000001"}, {0.1, "0.1"}, {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.in), c.want) << c.in;
  std::string s;
  append_string(s, std::string_view("\x01\xff\"\\\n", 5));
  EXPECT_EQ(s, R"("\u0001\ufffd\"\\\n")");
  s.clear();
  append_string(s, "<&>", false);
  EXPECT_EQ(s, R"("<&>")");
}

TEST(Decode, RoundTripAndUnknownFields) {
  auto o = decode<Outer>(R"({"id":"x","weight":2.5,"tags":["a"],"counts":{"k":3},"child":{"name":"n","count":4},)"
                         R"("createdAt":"2026-03-01T12:20:30+02:00","metadata":{"q":[1]}})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->ID, "x");
  EXPECT_EQ(o->Weight, 2.5);
  EXPECT_EQ(o->Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(o->Counts.at("k"), 3);
  EXPECT_EQ(o->Child->Count, 4);
  EXPECT_EQ(o->CreatedAt, timex::Time::from_unix(1772360430));
  EXPECT_FALSE(o->Maybe.has_value());

  DecodeOptions strict{.refuse_unknown = true};
  EXPECT_TRUE(decode<Outer>(R"({"id":"x","extra":1})"));
  auto bad = decode<Outer>(R"({"id":"x","child":{"name":"n","extra":1}})", strict);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: unknown field \"extra\"");
}

TEST(Decode, RefusesWrongTypesAndTrailingData) {
  for (std::string_view bad : {R"({"id":1})", R"({"child":{"count":1.5}})", R"({"tags":"a"})", R"({"id":"x"} {})",
                               R"({"id":"x")", R"({"child":{"count":99999999999999999999}})"})
    EXPECT_FALSE(decode<Outer>(bad)) << bad;
  struct Small { int8_t V = 0; static constexpr auto json_fields() { return std::make_tuple(field("v", &Small::V)); } };
  EXPECT_FALSE(decode<Small>(R"({"v":300})"));
  EXPECT_EQ(decode<Small>(R"({"v":null})")->V, 0);
}

}  // namespace
}  // namespace halyx::jsonx

namespace halyx::jsonx {
namespace {

// A type that needs the exact text of its value.
struct Exact {
  std::string text;
  static errs::Status from_raw(const rawjson::Value& v, Exact& out, const DecodeOptions&) {
    out.text = rawjson::write(v);
    return {};
  }
  static errs::Status from_json(const json::value& v, Exact& out, const DecodeOptions&) {
    out.text = encode(v);
    return {};
  }
  void to_json(Writer& w) const { w.raw(text); }
};

struct Holder {
  Exact Value;
  double Weight = 0;
  int64_t Count = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(field("value", &Holder::Value), field("weight", &Holder::Weight), field("count", &Holder::Count));
  }
};

TEST(Decode, NumbersKeepTheirTextUntilTheTargetIsKnown) {
  auto h = decode<Holder>(R"({"value":{"b":1.50,"a":123456789012345678901234567890},"weight":1e2,"count":-9223372036854775808})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Value.text, R"({"b":1.50,"a":123456789012345678901234567890})");
  EXPECT_EQ(h->Weight, 100);
  EXPECT_EQ(h->Count, INT64_MIN);
  for (std::string_view bad : {R"({"count":1.0})", R"({"count":1e2})", R"({"weight":1e5000})", R"({"count":9223372036854775808})"})
    EXPECT_FALSE(decode<Holder>(bad)) << bad;
}

TEST(Decode, GenericTreesFromRawText) {
  auto v = decode<json::value>(R"({"a":[1,2.5,"x",null,true],"a":{"dup":1}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(encode(*v), R"({"a":{"dup":1}})");
}

}  // namespace
}  // namespace halyx::jsonx

namespace halyx::jsonx {
namespace {

struct Counters {
  int64_t Requests = 0;
  int64_t Failed = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(field("requests", &Counters::Requests), field("failed", &Counters::Failed, omitempty));
  }
};

// A record that keeps a shared block of fields as one member.
struct Row {
  std::string Day;
  Counters Usage;
  double Share = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(field("day", &Row::Day), embedded(&Row::Usage), field("share", &Row::Share));
  }
};
HALYX_JSON_CODEC(Row);
HALYX_JSON_CODEC_DEFINE(Row)

// The same block with a field of the holder between its members.
struct Interleaved {
  Counters Usage;
  int64_t Retries = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using I = Interleaved;
    return std::make_tuple(field("requests", &I::Usage, &Counters::Requests), field("retries", &I::Retries),
                           field("failed", &I::Usage, &Counters::Failed, omitempty));
  }
};

TEST(Embedded, FieldsStandAtTheLevelOfTheHolderBothWays) {
  Row r{.Day = "2026-03-01", .Usage = {.Requests = 3}, .Share = 0.5};
  EXPECT_EQ(encode(r), R"({"day":"2026-03-01","requests":3,"share":0.5})");
  r.Usage.Failed = 1;
  EXPECT_EQ(encode(std::vector<Row>{r}), R"([{"day":"2026-03-01","requests":3,"failed":1,"share":0.5}])");

  auto back = decode<Row>(R"({"share":0.25,"failed":2,"requests":7,"day":"d"})", DecodeOptions{.refuse_unknown = true});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Usage.Requests, 7);
  EXPECT_EQ(back->Usage.Failed, 2);
  EXPECT_EQ(back->Share, 0.25);
  // Errors name the member as the text has it, without the embedded record.
  auto bad = decode<std::vector<Row>>(R"([{"requests":"x"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field [0].requests of type integer");
  auto unknown = decode<Row>(R"({"usage":{}})", DecodeOptions{.refuse_unknown = true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "json: unknown field \"usage\"");

  Interleaved i{.Usage = {.Requests = 2, .Failed = 1}, .Retries = 5};
  EXPECT_EQ(encode(i), R"({"requests":2,"retries":5,"failed":1})");
  auto j = decode<Interleaved>(R"({"failed":3,"requests":4})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Usage.Requests, 4);
  EXPECT_EQ(j->Usage.Failed, 3);
}

}  // namespace
}  // namespace halyx::jsonx
