#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/fileio/fileio.h"
#include "internal/searchgateway/markdown.h"

namespace halyx::searchgateway {
namespace {

std::string fixture(const std::string& name) {
  const char* src = std::getenv("HALYX_SOURCE_DIR");
  auto text = fileio::read_file(std::string(src ? src : ".") + "/internal/searchgateway/testdata/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : "";
}

TEST(ReadHTMLPage, GoldenArticle) {
  auto page = ReadHTMLPage(fixture("article.html"), "https://birds.example/articles/marsh");
  EXPECT_EQ(page.Markdown, fixture("article.md"));
  EXPECT_EQ(page.Title, "A Field Guide");
  EXPECT_EQ(page.Image, "https://birds.example/img/cover.jpg");
  EXPECT_EQ(page.Favicon, "https://birds.example/favicon.png");
  EXPECT_EQ(page.Images, (std::vector<WebPageImage>{{"https://birds.example/img/heron.jpg", "A heron", 640, 480},
                                                    {"https://birds.example/img/wide.jpg", "wide", 0, 0},
                                                    {"https://birds.example/img/plain.jpg", "", 0, 0}}));
}

TEST(ReadHTMLPage, MainContentTitleAndSkippedParts) {
  struct Case {
    std::string html;
    std::string markdown;
    std::string title;
  };
  std::string long_text(220, 'x');
  for (const auto& c : std::vector<Case>{
           // A short article loses to main; the longer of two articles wins.
           {"<main>in main</main><article>short</article>", "in main", ""},
           {"<article>" + long_text + "</article><article>" + long_text + "y</article>", long_text + "y", ""},
           {"<body><div id=cookie_banner>c</div><div class=nav-links>n</div><div class=navigation>kept</div>"
            "<div role=navigation>r</div></body>",
            "kept", ""},
           {"<head><title> </title><meta property=og:title content=' From  og '></head><p>x</p>", "x", "From og"},
           {"<ol start=0><li>a</li></ol><ul><li>b</li></ul>", "- a\n\n- b", ""},
           {"<p><a href='mailto:me@example.com'>mail</a> <a href='ftp://x.example/'>ftp</a> <a href='/rel'>r</a></p>",
            "[mail](mailto:me@example.com) ftp [r](https://site.example/rel)", ""},
           {"<p>a<br>b</p><hr><h2></h2><h3>Three</h3>", "a\nb\n\n---\n\n### Three", ""},
           {"<p>x <code>y</code> <i>z</i> <strong></strong></p>", "x `y` *z*", ""},
       }) {
    SCOPED_TRACE(c.html);
    auto page = ReadHTMLPage(c.html, "https://site.example/page");
    EXPECT_EQ(page.Markdown, c.markdown);
    EXPECT_EQ(page.Title, c.title);
  }
}

TEST(ResolveImageURL, KeepsOnlyAbsoluteWebAddresses) {
  EXPECT_EQ(resolve_image_url(" /a.png#x ", "https://h.example/p/q"), "https://h.example/a.png");
  EXPECT_EQ(resolve_image_url("https://u:p@h.example/a.png"), "");
  EXPECT_EQ(resolve_image_url("ftp://h.example/a.png"), "");
  EXPECT_EQ(resolve_image_url("/a.png"), "");
  EXPECT_EQ(resolve_image_url("https://h.example/" + std::string(2040, 'a')), "");
}

}  // namespace
}  // namespace halyx::searchgateway
