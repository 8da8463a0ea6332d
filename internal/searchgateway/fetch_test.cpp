#include <gtest/gtest.h>

#include "internal/searchgateway/fetch.h"
#include "internal/searchgateway/rewriting_client_test.h"
#include "testing/loopback/loopback.h"

namespace halyx::searchgateway {
namespace {

TEST(PublicAddresses, RefusesLocalAndSpecialRanges) {
  for (const auto* a : {"127.0.0.1", "::1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "fc00::1", "0.0.0.0", "::",
                        "169.254.1.1", "fe80::1", "224.0.0.1", "ff02::1", "ff01::1", "239.1.1.1", "100.64.0.1",
                        "198.19.255.255", "240.0.0.1", "2001:db8::1", "64:ff9b::1.2.3.4", "192.0.0.8",
                        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "not-an-address"}) {
    EXPECT_FALSE(IsPublicAddress(a)) << a;
  }
  for (const auto* a : {"8.8.8.8", "192.0.2.1", "2606:4700::1111", "::ffff:8.8.8.8", "2001:db8::1%eth0"}) {
    EXPECT_TRUE(IsPublicAddress(a)) << a;
  }
  EXPECT_FALSE(public_only_dial_check("tcp4", "10.0.0.5:80").has_value());
  EXPECT_TRUE(errs::is(public_only_dial_check("tcp6", "[::1]:443").error(), ErrFetchBlockedAddress));
  EXPECT_TRUE(public_only_dial_check("tcp4", "93.184.216.34:443").has_value());
}

TEST(ValidateFetchURL, ChecksSchemeUserAndLiteralHosts) {
  struct Case {
    std::string url;
    const errs::Error* err;  // null: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"HTTPS://Example.com/a#frag", nullptr},
           {"http://example.com:8080/", nullptr},
           {"http://localhost./", nullptr},  // refused later, at the connection
           {"ftp://example.com/", &ErrFetchInvalidURL},
           {"not a url", &ErrFetchInvalidURL},
           {"https://user@example.com/", &ErrFetchInvalidURL},
           {"https://user:pw@example.com/", &ErrFetchInvalidURL},
           {"http://[::ffff:127.0.0.1]/", &ErrFetchBlockedAddress},
           {"http://127.0.0.1:3939/", &ErrFetchBlockedAddress},
           {"http://LOCALHOST/", &ErrFetchBlockedAddress},
           {"http://api.localhost/", &ErrFetchBlockedAddress},
       }) {
    auto got = ValidateFetchURL(c.url);
    if (!c.err) {
      EXPECT_TRUE(got.has_value()) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_TRUE(errs::is(got.error(), *c.err)) << c.url << ": " << got.error().message();
    }
  }
  EXPECT_EQ(std::string(ValidateFetchURL("https://example.com/a#frag")->buffer()), "https://example.com/a");
}

using testfakes::RewritingClient;

std::string png_bytes() { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'); }

struct PageServer {
  testing::LoopbackServer server{[](http::ResponseWriter& w, http::Request& r) {
    auto reply = [&](int status, std::string type, std::string body) {
      if (!type.empty()) w.header().set("Content-Type", type);
      w.write_header(status);
      (void)w.write(body);
    };
    if (r.path == "/html") return reply(203, "", "<title>T</title><p>Hi <b>there</b></p>");
    if (r.path == "/md") {
      return reply(200, "text/markdown; charset=utf-8", "---\ntitle: \"Quoted\"\n---\n# Body\n");
    }
    if (r.path == "/md-crlf") return reply(200, "text/markdown", "---\r\ntitle: x\r\n---\r\nbody");
    if (r.path == "/latin") return reply(200, "text/plain; charset=iso-8859-1", "caf\xe9\xe9 ok");
    if (r.path == "/ld") return reply(200, "application/ld+json", "{\"a\":1}");
    if (r.path == "/css") return reply(200, "text/css", "a{}");
    if (r.path == "/long") return reply(200, "text/plain", std::string(5u << 20, 'a'));
    if (r.path == "/missing") return reply(404, "text/html", "gone");
    if (r.path == "/redirect") {
      w.header().set("Location", "/html");
      return reply(302, "", "");
    }
    if (r.path == "/jpeg-as-png") return reply(200, "image/png", std::string("\xFF\xD8\xFF\xE0", 4) + "jfif");
    if (r.path == "/png") return reply(200, "image/png", png_bytes());
    if (r.path == "/svg") return reply(200, "image/svg+xml", "<svg></svg>");
    if (r.path == "/big") {
      w.header().set("Content-Length", std::to_string(9u << 20));
      w.write_header(200);
      return;
    }
    reply(500, "", "");
  }};
};

TEST(Fetcher, ReadsPagesByMediaType) {
  PageServer pages;
  auto client = std::make_shared<RewritingClient>();
  client->base = pages.server.base_url();
  Fetcher f(client);
  auto c = ctx::background();

  auto html = f.Fetch(c, "http://page.test/redirect#x", 0);
  ASSERT_TRUE(html.has_value()) << html.error().message();
  EXPECT_EQ(html->Title, "T");
  EXPECT_EQ(html->Content, "Hi **there**");
  EXPECT_EQ(html->ContentType, "text/html");
  EXPECT_TRUE(html->URL.ends_with("/html")) << html->URL;

  auto md = f.Fetch(c, "http://page.test/md", 0);
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->Title, "Quoted");
  EXPECT_EQ(md->Content, "---\ntitle: \"Quoted\"\n---\n# Body");
  EXPECT_EQ(f.Fetch(c, "http://page.test/md-crlf", 0)->Title, "");
  EXPECT_EQ(f.Fetch(c, "http://page.test/latin", 0)->Content, "caf\uFFFD ok");
  EXPECT_EQ(f.Fetch(c, "http://page.test/ld", 0)->Content, "{\"a\":1}");
  EXPECT_TRUE(errs::is(f.Fetch(c, "http://page.test/css", 0).error(), ErrFetchUnsupportedContent));
  auto missing = f.Fetch(c, "http://page.test/missing", 0);
  ASSERT_NE(errs::as<FetchStatusError>(missing.error()), nullptr);
  EXPECT_EQ(errs::as<FetchStatusError>(missing.error())->Status, 404);
  EXPECT_EQ(missing.error().message(), "the page answered with HTTP 404");

  // Bodies are read to 4 MiB, texts cut to the character limit.
  auto long_page = f.Fetch(c, "http://page.test/long", 500000);
  ASSERT_TRUE(long_page.has_value());
  EXPECT_EQ(long_page->Content.size(), 200000u);
  EXPECT_TRUE(long_page->Truncated);
  EXPECT_EQ(f.Fetch(c, "http://page.test/long", 0)->Content.size(), 20000u);
  EXPECT_FALSE(f.Fetch(c, "http://page.test/ld", 0)->Truncated);
}

TEST(Fetcher, ReadsOnlyRasterImages) {
  PageServer pages;
  auto client = std::make_shared<RewritingClient>();
  client->base = pages.server.base_url();
  Fetcher f(client);
  auto c = ctx::background();
  auto jpeg = f.Image(c, "http://page.test/jpeg-as-png");
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->ContentType, "image/jpeg");
  EXPECT_EQ(f.Image(c, "http://page.test/png")->ContentType, "image/png");
  EXPECT_TRUE(errs::is(f.Image(c, "http://page.test/svg").error(), ErrImageUnsupported));
  EXPECT_TRUE(errs::is(f.Image(c, "http://page.test/big").error(), ErrImageTooLarge));
  EXPECT_EQ(sniff_raster_image("GIF89a..."), "image/gif");
  EXPECT_EQ(sniff_raster_image(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
}

TEST(Fetcher, PublicOnlyClientRefusesLoopbackConnections) {
  PageServer pages;
  auto client = NewPublicOnlyClient();
  // The connection check runs on the resolved address, whatever the name.
  auto direct = httpclient::get(*client, ctx::background(), pages.server.base_url() + "/html");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(errs::is(direct.error(), ErrFetchBlockedAddress)) << direct.error().message();
}

}  // namespace
}  // namespace halyx::searchgateway
