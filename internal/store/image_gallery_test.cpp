#include <gtest/gtest.h>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::image_gallery_tests {
namespace {

using testutil::at;
using testutil::TestStore;

const ctx::Context bg = ctx::background();

domain::ImageGalleryItem item(std::string id, std::string prompt, int64_t bytes = 100) {
  domain::ImageGalleryItem i;
  i.ID = id;
  i.CreatedAt = at("2026-03-01T10:00:00Z");
  i.Prompt = prompt;
  i.Model = "flux";
  i.Params.text = "{}";
  i.Width = i.Height = 512;
  i.Bytes = bytes;
  i.Format = "png";
  return i;
}

TEST(ImageGallery, ParametersAreAnObjectOrEmpty) {
  TestStore ts;
  struct Case {
    std::string given;
    std::string kept;
  } cases[] = {
      {" \n{\"steps\": 4}\t ", "{\"steps\": 4}"},
      {"[1,2]", "{}"},
      {"null", "{}"},
      {"", "{}"},
      {"{\"a\":", "{}"},
      {"{} {}", "{}"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    auto i = item(fmt::format("img-{}", n++), "p");
    i.Params.text = tc.given;
    ASSERT_TRUE(ts.store.InsertImageGalleryItem(bg, i));
    EXPECT_EQ(ts.raw().one("select params_json from image_gallery where id = '" + i.ID + "'"), tc.kept) << tc.given;
    EXPECT_EQ((*ts.store.FindImageGalleryItem(bg, i.ID))->Params.text, tc.kept);
  }
  // Text put behind the store's back still reads as an object.
  ts.raw().exec("update image_gallery set params_json = 'oops' where id = 'img-0'");
  EXPECT_EQ((*ts.store.FindImageGalleryItem(bg, "img-0"))->Params.text, "{}");
}

TEST(ImageGallery, SearchIgnoresCaseBeyondASCII) {
  TestStore ts;
  ASSERT_TRUE(ts.store.InsertImageGalleryItem(bg, item("a", "A café at dusk", 10)));
  ASSERT_TRUE(ts.store.InsertImageGalleryItem(bg, item("b", "ÉTÉ à Paris", 20)));
  ASSERT_TRUE(ts.store.InsertImageGalleryItem(bg, item("c", "Ωmega lake", 30)));
  EXPECT_EQ(ts.raw().one("select prompt_search from image_gallery where id = 'b'"), "été à paris");
  auto ids = [&](std::string search) {
    auto page = ts.store.ListImageGalleryItems(bg, {.Limit = 10, .Search = search});
    EXPECT_TRUE(page) << page.error().message();
    std::string out;
    for (const auto& i : page->Items) out += i.ID;
    return std::make_pair(out, page->TotalBytes);
  };
  EXPECT_EQ(ids("CAFÉ"), std::make_pair(std::string("a"), int64_t{60}));
  EXPECT_EQ(ids("été"), std::make_pair(std::string("b"), int64_t{60}));
  EXPECT_EQ(ids("ωMEGA"), std::make_pair(std::string("c"), int64_t{60}));
  EXPECT_EQ(ids(""), std::make_pair(std::string("cba"), int64_t{60}));
}

TEST(ImageGallery, PagesByIdWithTotalsOverAllPages) {
  TestStore ts;
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(
        ts.store.InsertImageGalleryItem(bg, item(fmt::format("img-{:03}", i), i % 2 ? "red fox" : "blue sky", 1000)));
  }
  auto first = ts.store.ListImageGalleryItems(bg, {.Limit = 30});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Items.size(), 30u);
  EXPECT_EQ(first->Items.front().ID, "img-030");
  EXPECT_EQ(first->NextBeforeID, "img-001");
  EXPECT_EQ(first->Total, 31);
  auto second = ts.store.ListImageGalleryItems(bg, {.Limit = 30, .BeforeID = first->NextBeforeID});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items.front().ID, "img-000");
  EXPECT_EQ(second->NextBeforeID, "");
  EXPECT_EQ(second->Total, 31);

  auto foxes = ts.store.ListImageGalleryItems(bg, {.Limit = 5, .BeforeID = "img-020", .Search = "FOX"});
  ASSERT_TRUE(foxes);
  EXPECT_EQ(foxes->Items.front().ID, "img-019");
  EXPECT_EQ(foxes->Total, 15);
  EXPECT_EQ(foxes->TotalBytes, 31000);
  EXPECT_EQ(ts.store.ListImageGalleryItems(bg, {.Limit = 0}).error().message(),
            "image gallery page limit must be positive");
}

TEST(ImageGallery, InsertFindDelete) {
  TestStore ts;
  EXPECT_EQ(ts.store.InsertImageGalleryItem(bg, item("", "p")).error().message(), "image gallery item id is empty");
  auto full = item("img-1", "a prompt");
  full.ParentID = "img-0";
  full.ReferenceCount = 2;
  full.ElapsedMS = 4200;
  full.TokenID = "tok";
  full.Seed = "42";
  full.Steps = 8;
  full.CreatedAt = at("2026-03-01T10:00:00.123Z");
  ASSERT_TRUE(ts.store.InsertImageGalleryItem(bg, full));
  auto dup = ts.store.InsertImageGalleryItem(bg, full);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("insert image gallery item: ")) << dup.error().message();
  EXPECT_TRUE(sqlite::is_constraint(dup.error()));
  EXPECT_EQ(**ts.store.FindImageGalleryItem(bg, "img-1"), full);
  EXPECT_FALSE(*ts.store.FindImageGalleryItem(bg, "nope"));

  ts.raw().exec("update image_gallery set created_at = 'later' where id = 'img-1'");
  auto bad = ts.store.FindImageGalleryItem(bg, "img-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("find image gallery item: parse image gallery created_at: "));
  EXPECT_TRUE(ts.store.ListImageGalleryItems(bg, {.Limit = 1})
                  .error()
                  .message()
                  .starts_with("scan image gallery item: parse image gallery created_at: "));

  EXPECT_EQ(*ts.store.DeleteImageGalleryItem(bg, "img-1"), true);
  EXPECT_EQ(*ts.store.DeleteImageGalleryItem(bg, "img-1"), false);
}

}  // namespace
}  // namespace halyx::store::image_gallery_tests
