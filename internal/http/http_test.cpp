#include <gtest/gtest.h>

#include <thread>

#include "internal/http/fakes.h"
#include "internal/http/http.h"

namespace halyx::http {
namespace {

TEST(Header, CanonicalKey) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-md5", "Content-Md5"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"has space", "has space"},  // not a token: unchanged
      {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_key(c.in), c.want) << c.in;
}

TEST(Header, MultiValuesKeepOrderAndCompareWithoutCase) {
  Header h;
  h.add("accept", "a");
  h.add("X-One", "1");
  h.add("ACCEPT", "b");
  EXPECT_EQ(h.get("Accept"), "a");
  EXPECT_EQ(h.values("accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.has("x-one"));
  EXPECT_FALSE(h.has("x-two"));
  EXPECT_EQ(h.get("x-two"), "");

  h.set("accept", "c");  // replaces both, keeps the first position
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[0], (Header::Entry{"Accept", "c"}));
  EXPECT_EQ(h.entries()[1], (Header::Entry{"X-One", "1"}));

  h.del("X-ONE");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.keys(), (std::vector<std::string>{"Accept"}));
}

TEST(Header, HasToken) {
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(has_token("close", "Close"));
  EXPECT_FALSE(has_token("closed", "close"));
  EXPECT_FALSE(has_token("", "close"));
}

TEST(Query, ParseEscapeRoundTrip) {
  auto q = parse_query("a=1&b=x+y&a=%2F&empty=&flag&&c=%e2%82%ac");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.get("a"), "1");
  EXPECT_EQ(*q.values.find("a"), (std::vector<std::string>{"1", "/"}));
  EXPECT_EQ(q.values.get("b"), "x y");
  EXPECT_TRUE(q.values.has("empty"));
  EXPECT_TRUE(q.values.has("flag"));
  EXPECT_EQ(q.values.get("c"), "\xe2\x82\xac");

  Values v;
  v.add("q", "a b&c");
  v.add("a", "é/");
  EXPECT_EQ(v.encode(), "a=%C3%A9%2F&q=a+b%26c");
  EXPECT_EQ(parse_query(v.encode()).values, v);
}

TEST(Query, MalformedPairsAreSkippedAndReported) {
  auto q = parse_query("a=%zz&b=2&c;d=3");
  EXPECT_EQ(q.err.message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(q.values.has("a"));
  EXPECT_EQ(q.values.get("b"), "2");
  EXPECT_FALSE(q.values.has("c"));
}

TEST(Escape, PathAndQueryDiffer) {
  EXPECT_EQ(path_escape("a b/c+d@e"), "a%20b%2Fc+d@e");
  EXPECT_EQ(query_escape("a b/c+d@e"), "a+b%2Fc%2Bd%40e");
  EXPECT_EQ(*path_unescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*query_unescape("a+b%20c"), "a b c");
  EXPECT_EQ(path_unescape("%4").error().message(), "invalid URL escape \"%4\"");
}

TEST(Target, Forms) {
  auto t = parse_target("/v1/a%20b?x=1&y=%2F");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/v1/a b");
  EXPECT_EQ(t->raw_query, "x=1&y=%2F");
  EXPECT_EQ(t->host, "");

  t = parse_target("http://example.test:8080/p?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "example.test:8080");
  EXPECT_EQ(t->path, "/p");
  EXPECT_EQ(t->raw_query, "q");

  EXPECT_EQ(parse_target("*")->path, "*");
  EXPECT_FALSE(parse_target("/bad%zz"));
  EXPECT_FALSE(parse_target("relative/path"));
}

TEST(Request, PathAndQueryValues) {
  Request r = RequestBuilder("GET", "/models/abc?limit=5&limit=6").path_value("id", "abc").build();
  EXPECT_EQ(r.path_value("id"), "abc");
  EXPECT_EQ(r.path_value("missing"), "");
  r.set_path_value("id", "def");
  EXPECT_EQ(r.path_value("id"), "def");
  EXPECT_EQ(r.query_value("limit"), "5");
  EXPECT_EQ(r.query_value("none"), "");
}

TEST(Body, ReadAllHonoursLimit) {
  StringBody exact("12345");
  EXPECT_EQ(*read_all(exact, 5), "12345");

  StringBody over("123456");
  auto r = read_all(over, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrBodyTooLarge));
  EXPECT_EQ(r.error().message(), "http: request body too large");

  StringBody closed("x");
  ASSERT_TRUE(closed.close());
  EXPECT_TRUE(errs::is(read_all(closed).error(), ErrBodyReadAfterClose));
}

TEST(Body, LimitedBody) {
  LimitedBody fits(string_body("abc"), 3);
  EXPECT_EQ(*read_all(fits), "abc");
  LimitedBody over(string_body("abcd"), 3);
  EXPECT_TRUE(errs::is(read_all(over).error(), ErrBodyTooLarge));
}

TEST(Sniff, DetectContentType) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>x", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // not a known tag
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("ab\x00" "cd", 5), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_content_type(c.data), c.want) << c.data;
}

TEST(Date, FormatAndParse) {
  auto t = timex::Time::from_unix(1136214245);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(format_http_date(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  for (std::string_view form :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    auto p = parse_http_date(form);
    ASSERT_TRUE(p) << form;
    EXPECT_EQ(*p, t) << form;
  }
  EXPECT_FALSE(parse_http_date("2006-01-02T15:04:05Z"));
  EXPECT_FALSE(parse_http_date("Mon, 32 Jan 2006 15:04:05 GMT"));
}

TEST(Fakes, RecordingWriterAndWrapper) {
  RecordingWriter rec;
  struct Counting : WrappedWriter {
    using WrappedWriter::WrappedWriter;
    int writes = 0;
    errs::Status write(std::string_view d) override {
      ++writes;
      return WrappedWriter::write(d);
    }
  } w(rec);
  w.header().set("Content-Type", "text/event-stream");
  EXPECT_FALSE(w.header_written());
  ASSERT_TRUE(w.write("data: 1\n\n"));
  w.header().set("X-Late", "ignored");
  w.write_header(500);  // too late
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.written(), 9);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(rec.flushes(), 1);
  EXPECT_EQ(rec.sent_header().get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(rec.sent_header().has("X-Late"));
  EXPECT_EQ(w.unwrap(), &rec);
  EXPECT_TRUE(errs::is(w.hijack().error(), ErrNotSupported));

  RecordingWriter no_content;
  no_content.write_header(204);
  EXPECT_TRUE(errs::is(no_content.write("x").error(), ErrBodyNotAllowed));
}

TEST(Fakes, WriteError) {
  RecordingWriter rec;
  rec.header().set("Content-Length", "99");
  write_error(rec, "404 page not found", 404);
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "404 page not found\n");
  EXPECT_EQ(rec.sent_header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(rec.sent_header().has("Content-Length"));
}

}  // namespace
}  // namespace halyx::http
